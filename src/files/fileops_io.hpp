// Opening paths that were resolved inside a working folder, without following any symbolic
// link. A resolved path is absolute and canonical up to its missing tail, so it holds no link
// when it is resolved; these operations walk it from the root one component at a time with
// O_NOFOLLOW, so a link put in its place afterwards is refused (ELOOP) instead of being
// followed out of the folder. Only regular files are read or written: a directory answers
// EISDIR, a pipe, socket or device is refused before it is opened for reading or writing (a
// pipe would block the caller). Every descriptor is close-on-exec.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"

namespace telva::files {

// An input/output failure: the system's error number (0 when the failure is not a system
// error) and its text, "Fichier ou dossier introuvable (os error 2)" for a system error.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError other(std::string text);

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Whole-file reads stop here: a larger file is refused rather than loaded.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
inline constexpr std::string_view kNotRegularText = "ce n'est pas un fichier ordinaire";
inline constexpr std::string_view kNulInPathText = "le chemin contient un caractère nul";
// The text of a file that is not valid UTF-8 where text is required.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
std::string too_large_text(std::size_t max_bytes);

// A descriptor that closes itself.
using Fd = fs::Fd;

// The directory holding the last component of `path`, opened without following links, and
// that component's name. The root itself has no parent: EINVAL.
struct ParentDir {
  Fd dir;
  std::string name;
};
IoResult<ParentDir> open_parent(std::string_view path);

// Opens a regular file for reading.
IoResult<Fd> open_regular_file(std::string_view path);

// Reads a whole regular file; `max_bytes` bounds what is loaded.
IoResult<std::string> read_regular_file(std::string_view path,
                                        std::size_t max_bytes = kMaxReadBytes);

enum class WriteMode { truncate, append };
// Writes `data` into a regular file, created with permissions 0666 before the umask when it
// is missing. `truncate` replaces the whole file in one step (a new file written beside it,
// flushed, then renamed over it with the old one's permissions), so that a failure leaves the
// old content whole; `append` writes at its end.
IoResult<void> write_regular_file(std::string_view path, std::string_view data, WriteMode mode);

// Creates the directory and every missing ancestor (0777 before the umask); an existing
// directory is fine, an existing file in its way gives EEXIST.
IoResult<void> create_dirs(std::string_view path);

// The metadata of the path itself; a link in its place gives ELOOP.
IoResult<struct stat> stat_path(std::string_view path);

// One rename(2) from one path to the other, no parent created.
IoResult<void> rename_path(std::string_view from, std::string_view to);

// One level of a directory, opened without following links.
class DirListing {
 public:
  struct Entry {
    std::string name;  // the raw bytes of the name
    bool is_dir = false;  // the entry's own type: a link to a directory is not one
  };

  // Opens the directory at `path`.
  static IoResult<DirListing> open(std::string_view path);
  // Opens the subdirectory `name` of this listing's directory.
  IoResult<DirListing> open_child(const std::string& name) const;

  DirListing(DirListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirListing& operator=(DirListing&&) = delete;
  DirListing(const DirListing&) = delete;
  ~DirListing();

  // The next entry other than "." and "..", or none at the end (or when reading fails).
  std::optional<Entry> next();

 private:
  explicit DirListing(DIR* dir) : dir_(dir) {}
  static IoResult<DirListing> from_fd(int fd);
  DIR* dir_ = nullptr;
};

}  // namespace telva::files
