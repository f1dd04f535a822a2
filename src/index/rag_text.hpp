// Plain-text files cut into passages in this process, exactly as the office worker's
// "index_chunks" cuts them, so that indexing a folder of notes does not start one Python
// process per file: the bytes decoded as UTF-8 (a leading byte-order mark dropped), else as
// Windows-1252; the lines of Python's `splitlines`; groups of 60 lines joined by "\n", each
// group that is not blank a passage labelled "lignes {first}-{last}".
//
// Whatever this cut cannot reproduce byte for byte is left to the worker: a name whose suffix
// is not one of the plain-text ones, content that the worker recognises as another format
// (ZIP, OLE, PDF signatures), bytes that decode only with replacement characters, a file that
// cannot be read or is larger than kInProcessTextLimit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "index/rag_job.hpp"

namespace telva::index {

inline constexpr std::size_t TEXT_CHUNK_LINES = 60;
inline constexpr std::size_t kInProcessTextLimit = 64u << 20;

// Whether the worker cuts a file of this name as plain text (when its content is no other
// format): its suffix, as Python's os.path.splitext gives it, is one of the plain-text ones.
bool has_text_suffix(std::string_view file_name);

// The passages of a plain-text file's bytes, or none when the worker must decide.
std::optional<std::vector<Passage>> text_passages(std::string_view bytes);

// The passages of the file at this path of the project's folder (read without following a
// link), or none when the worker must decide.
std::optional<std::vector<Passage>> plain_text_passages(const files::ProjectFolder& folder,
                                                        const std::filesystem::path& path);

}  // namespace telva::index
