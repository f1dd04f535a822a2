// File operations confined to a project's working folder, for paths that the system did not
// choose (the platform over the bridge, local programs over the loopback server, the office
// worker, the indexing job, the model's tools). A path is resolved against the folder's
// canonical form, following symbolic links component by component and refusing whatever ends
// up outside; the file is then opened without following any link (fileops_io.hpp), so a link
// swapped in after the resolution is refused too.
//
// The folder is the one decided when the project opened (ProjectFolder): every call finds it
// again at its path, without a link on the way, as the same directory; a folder removed,
// replaced, or moved away with a link left in its place is refused with a French text that says
// so. Nothing else is kept between calls; any thread may call these functions at the same time.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "files/fileops_io.hpp"

namespace telva::files {

inline constexpr std::string_view kPathParamText = "path doit être une chaîne non vide";

// The failure of a confined resolution: an input/output error (the refusal of the folder
// itself among them), or a path that leaves the working folder.
struct FolderPathError {
  enum class Kind { io, outside_folder };
  Kind kind = Kind::outside_folder;
  IoError io;  // for Kind::io

  static FolderPathError outside() { return {Kind::outside_folder, {}}; }
  static FolderPathError from_io(IoError error) { return {Kind::io, std::move(error)}; }
  bool is_outside() const { return kind == Kind::outside_folder; }
  bool is_folder_refused() const { return kind == Kind::io && io.folder_refused; }

  bool operator==(const FolderPathError&) const = default;
};

template <class T>
using FolderResult = std::expected<T, FolderPathError>;

// The canonical form of a path (absolute, every link resolved, no "." or ".."), as realpath(3).
IoResult<std::string> canonical_path(std::string_view path);

// The names of a path, without empty and "." components (views into `path`).
using fs::path_names;

// Whether a path is a folder or lies under it, compared name by name.
using fs::starts_with_components;

// Joins `rel` to `base` lexically: "" and "." components skipped, ".." steps up. A leading "/"
// or a ".." that would climb above `base` gives outside_folder. No disk access.
FolderResult<std::string> normalize_under(std::string_view base, std::string_view rel);

// The absolute path of `rel` inside `folder`: the canonical form of the longest existing
// leading part (each existing component canonicalised and required inside the folder),
// followed by the missing components as written.
FolderResult<std::string> resolve_in_folder(const ProjectFolder& folder, std::string_view rel);

// The folder as it is now, when it is still the one pinned; else its refusal.
FolderResult<void> check_folder(const ProjectFolder& folder);

// The I/O error's own text, or "Chemin hors du dossier de travail autorisé".
std::string path_error_text(const FolderPathError& error);

// An absolute path that begins with the folder's canonical path (taken literally) becomes the
// rest of it; a relative path is returned unchanged; "" stays "".
Result<std::string> relative_to_folder(const ProjectFolder& folder, std::string_view path);

// The `path` member of a request's JSON arguments: a string with a character other than
// white space, returned untrimmed.
Result<std::string> required_path_param(const Json& args);

// The whole content of the file at `rel`, which must be valid UTF-8.
FolderResult<std::string> read_text(const ProjectFolder& folder, std::string_view rel);
// The same for a path already resolved in the folder.
IoResult<std::string> read_text_at(const ProjectFolder& folder, std::string_view resolved);

// The resolved path of `rel` once its parent directories exist (created when missing). The
// file itself is neither created nor opened.
FolderResult<std::string> prepare_write(const ProjectFolder& folder, std::string_view rel);

// Creates the file at `rel` (parents included) or empties it, then writes `content` into it.
FolderResult<void> write_text_in_folder(const ProjectFolder& folder, std::string_view rel,
                                        std::string_view content);

// The entry names of one directory level (hidden ones included, "." and ".." not), invalid
// UTF-8 replaced by U+FFFD, sorted by bytes.
FolderResult<std::vector<std::string>> list_folder(const ProjectFolder& folder,
                                                   std::string_view rel);

// The next entry name of an open listing as text (invalid UTF-8 replaced), or none at the end.
std::optional<std::string> next_entry_name(DirListing& listing);

// Writes a new Word document whose body holds one paragraph per text (line ends removed, so
// each text is one paragraph). The package is built whole before the file is created.
IoResult<void> write_docx_file(const ProjectFolder& folder, std::string_view path,
                               const std::vector<std::string>& paragraphs);

// The texts of the body's paragraphs, joined by "\n": the text elements of the runs that are
// direct children of each paragraph. Tables and every other body element are skipped.
IoResult<std::string> read_docx_text(const ProjectFolder& folder, std::string_view path);

}  // namespace telva::files
