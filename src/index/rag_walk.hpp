// The list of a project folder's indexable documents, shared by the indexing job and the
// index commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "files/fileops_io.hpp"

namespace telva::index {

inline constexpr std::size_t kWalkEntryLimit = 20'000;

struct WalkedFile {
  std::string path;        // relative to the canonical folder, "/"-separated, valid UTF-8
  std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown or before it
  std::uint64_t size = 0;  // bytes; 0 when unknown

  bool operator==(const WalkedFile&) const = default;
};

// Whether a file name has one of the indexable extensions (compared in ASCII lower case). The
// extension follows the last "."; a name whose only "." is its first character has none.
bool is_indexable_name(std::string_view name);

// Walks the folder, last directory found first: directories whose name begins with "." and
// "node_modules" and "__pycache__" are not entered; links are followed only to targets inside
// the folder, and listed under the target's own path. Each directory is listed once (known by
// its device and inode, however it is reached) and each file path appears once, so a link to a
// folder above or beside it adds nothing. Stops after 20,000 directory entries with the files
// found so far. Fails only when the folder is not the one the project opened (the
// refusal's text then).
Result<std::vector<WalkedFile>> walk_project_files(const files::ProjectFolder& folder);

}  // namespace telva::index
