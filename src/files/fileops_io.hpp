// Opening paths that were resolved inside a project's folder, without following any symbolic
// link. A resolved path is absolute and canonical up to its missing tail, so it holds no link
// when it is resolved; these operations walk it from the root one component at a time with
// O_NOFOLLOW, so a link put in its place afterwards is refused (ELOOP) instead of being
// followed out of the folder. On the way the walk passes the project's folder, which must be
// the very directory found there when the project opened (same device and inode): a folder
// removed, replaced, or moved away with a link left in its place is refused, and everything
// below it is reached from that directory only. Only regular files are read or written: a
// directory answers EISDIR, a pipe, socket or device is refused before it is opened for
// reading or writing (a pipe would block the caller). Every descriptor is close-on-exec.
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
  bool folder_refused = false;  // the project's folder itself can no longer be used

  static IoError from_errno(int err);
  static IoError other(std::string text);
  static IoError refused_folder(std::string text);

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
inline constexpr std::string_view kOutsideFolderText =
    "Chemin hors du dossier de travail autorisé";

// A descriptor that closes itself.
using Fd = fs::Fd;

// A project's folder as it was decided when the project opened: its canonical path, and the
// device and inode of the directory found there then. A folder whose identity is unknown (both
// zero, as none is on disk) is never found again: every use of it is refused.
struct ProjectFolder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const ProjectFolder&) const = default;
};

// The folder at `path` (absolute, without "." or ".." and without a link on the way) as it is
// now; the system's error when it cannot be walked to or is no directory.
IoResult<ProjectFolder> pin_folder(std::string_view path);
// The same, or a folder of unknown identity when `path` cannot be pinned now.
ProjectFolder pinned_now(std::string_view path);

// "Dossier du projet refusé : « {folder} » n'est plus le dossier ouvert avec le projet …"
std::string folder_replaced_text(std::string_view folder);
// "Dossier du projet introuvable : « {folder} » n'existe plus à cet emplacement …"
std::string folder_gone_text(std::string_view folder);

// The folder itself, walked to again: its descriptor when it is still the folder pinned, else
// the refusal (folder_refused set) or the system's error.
IoResult<Fd> open_project_folder(const ProjectFolder& folder);

// Every path below is absolute and lies in `folder` (the folder itself or under it, compared
// name by name); any other path is refused with kOutsideFolderText.

// The directory holding the last component of `path`, opened without following links, and
// that component's name. The folder itself has no parent here: EINVAL.
struct ParentDir {
  Fd dir;
  std::string name;
};
IoResult<ParentDir> open_parent(const ProjectFolder& folder, std::string_view path);

// Opens a regular file for reading.
IoResult<Fd> open_regular_file(const ProjectFolder& folder, std::string_view path);

// Reads a whole regular file; `max_bytes` bounds what is loaded.
IoResult<std::string> read_regular_file(const ProjectFolder& folder, std::string_view path,
                                        std::size_t max_bytes = kMaxReadBytes);

enum class WriteMode { truncate, append };
// Writes `data` into a regular file, created with permissions 0666 before the umask when it
// is missing. `truncate` replaces the whole file in one step (a new file written beside it,
// flushed, then renamed over it with the old one's permissions), so that a failure leaves the
// old content whole; `append` writes at its end.
IoResult<void> write_regular_file(const ProjectFolder& folder, std::string_view path,
                                  std::string_view data, WriteMode mode);

// Creates the directory and every missing ancestor below the folder (0777 before the umask);
// an existing directory is fine, an existing file in its way gives EEXIST.
IoResult<void> create_dirs(const ProjectFolder& folder, std::string_view path);

// The metadata of the path itself; a link in its place gives ELOOP.
IoResult<struct stat> stat_path(const ProjectFolder& folder, std::string_view path);

// One rename(2) from one path to the other, no parent created.
IoResult<void> rename_path(const ProjectFolder& folder, std::string_view from,
                           std::string_view to);

// One level of a directory, opened without following links.
class DirListing {
 public:
  struct Entry {
    std::string name;  // the raw bytes of the name
    bool is_dir = false;  // the entry's own type: a link to a directory is not one
  };

  // Opens the directory at `path`.
  static IoResult<DirListing> open(const ProjectFolder& folder, std::string_view path);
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
