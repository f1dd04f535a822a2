// Unpacking gzip-compressed tar archives that come from outside into a folder, so that
// nothing is written anywhere else: names are placed under the folder after they were
// checked, nothing is written through a link, hard links name entries of the folder, and
// owners, set-id and sticky bits are never restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace telva::tar {

// Bounds on what one archive may unpack to.
struct Limits {
  std::size_t max_entries = 100'000;
  std::uint64_t max_bytes = 4ull << 30;  // of file content
};

// What becomes of an entry that may not be unpacked: an absolute name or one that climbs
// with "..", a hard link to such a name or to the folder itself, a symbolic link leading out
// of the folder (see `confine_symlinks`), a device, a FIFO or a socket.
enum class OnUnsafe {
  refuse,  // the whole unpacking fails
  skip,    // the entry is left out, the others are unpacked
};

struct ExtractOptions {
  Limits limits;
  OnUnsafe on_unsafe = OnUnsafe::refuse;
  // A symbolic link must lead to a place inside the folder: its target is relative and climbs
  // with leading ".." only, never above the folder. When false a link may lead anywhere;
  // nothing is written through it either way.
  bool confine_symlinks = true;
  // Permission bits as the archive gives them; when false they are filtered through the
  // process's umask.
  bool exact_permissions = true;
};

// Unpacks the archive held in memory into `dest`, an existing folder.
Status extract_tar_gz(std::string_view bytes, const std::filesystem::path& dest,
                      const ExtractOptions& options = {});

// The same for an archive file.
Status extract_tar_gz_file(const std::filesystem::path& archive,
                           const std::filesystem::path& dest, const ExtractOptions& options = {});

}  // namespace telva::tar
