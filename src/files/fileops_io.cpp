#include "files/fileops_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs.hpp"

namespace telva::files {

IoError IoError::from_errno(int err) { return {err, fs::errno_text(err)}; }
IoError IoError::other(std::string text) { return {0, std::move(text)}; }
IoError IoError::refused_folder(std::string text) { return {0, std::move(text), true}; }

std::string too_large_text(std::size_t max_bytes) {
  return "fichier trop volumineux (plus de " + std::to_string(max_bytes >> 20) + " Mio)";
}

std::string folder_replaced_text(std::string_view folder) {
  return "Dossier du projet refusé : « " + std::string(folder) +
         " » n'est plus le dossier ouvert avec le projet (remplacé, déplacé ou relié ailleurs "
         "depuis) ; rien n'y est lu ni écrit : remets le dossier en place, puis rouvre le projet.";
}

std::string folder_gone_text(std::string_view folder) {
  return "Dossier du projet introuvable : « " + std::string(folder) +
         " » n'existe plus à cet emplacement ; rien n'y est lu ni écrit : remets le dossier en "
         "place, puis rouvre le projet.";
}

namespace {

std::unexpected<IoError> sys_error(int err) { return std::unexpected(IoError::from_errno(err)); }
std::unexpected<IoError> last_error() { return sys_error(errno); }

// The names of an absolute path. "." and ".." never occur in a resolved path: they are
// refused rather than interpreted.
IoResult<std::vector<std::string>> components(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::other(std::string(kNulInPathText)));
  }
  if (!path.starts_with('/')) return sys_error(EINVAL);
  std::vector<std::string> out;
  for (const std::string_view part : fs::path_parts(path)) {
    if (part == "." || part == "..") return sys_error(EINVAL);
    out.emplace_back(part);
  }
  return out;
}

IoResult<Fd> open_root() {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return Fd(fd);
}

// Steps from a directory into its subdirectory `name`, which must not be a link.
IoResult<Fd> step_into(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  Fd child(fd);
  struct stat st {};
  if (::fstat(child.get(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return sys_error(ELOOP);
  if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
  return child;
}

// The names of a path of the folder, and how many of them are the folder's own.
struct FolderNames {
  std::vector<std::string> names;
  std::size_t depth = 0;
};

IoResult<FolderNames> folder_names(const ProjectFolder& folder, std::string_view path) {
  auto own = components(folder.path);
  if (!own) return std::unexpected(own.error());
  auto names = components(path);
  if (!names) return std::unexpected(names.error());
  if (names->size() < own->size() || !std::equal(own->begin(), own->end(), names->begin())) {
    return std::unexpected(IoError::other(std::string(kOutsideFolderText)));
  }
  return FolderNames{std::move(*names), own->size()};
}

std::unexpected<IoError> folder_failure(const ProjectFolder& folder, const IoError& error) {
  if (error.code == ENOENT) {
    return std::unexpected(IoError::refused_folder(folder_gone_text(folder.path)));
  }
  if (error.code == ELOOP || error.code == ENOTDIR) {
    return std::unexpected(IoError::refused_folder(folder_replaced_text(folder.path)));
  }
  return std::unexpected(error);
}

// Whether the directory open at `dir` is the folder as it was pinned.
IoResult<void> is_pinned_folder(const ProjectFolder& folder, int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return last_error();
  if (folder.inode == 0 || st.st_dev != folder.device || st.st_ino != folder.inode) {
    return std::unexpected(IoError::refused_folder(folder_replaced_text(folder.path)));
  }
  return {};
}

// The directory reached through the first `count` names, walked from the root; passing the
// folder's depth, the directory there must be the folder pinned.
IoResult<Fd> walk(const ProjectFolder& folder, const FolderNames& path, std::size_t count) {
  auto dir = open_root();
  if (!dir) return dir;
  for (std::size_t k = 0;; ++k) {
    if (k == path.depth) {
      if (auto same = is_pinned_folder(folder, dir->get()); !same) {
        return std::unexpected(same.error());
      }
    }
    if (k == count) return dir;
    auto next = step_into(dir->get(), path.names[k]);
    if (!next) {
      if (k < path.depth) return folder_failure(folder, next.error());
      return next;
    }
    dir = std::move(next);
  }
}

// Why a file of this type cannot be read or written as a regular file, if it cannot.
std::optional<IoError> not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return IoError::from_errno(ELOOP);
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  return IoError::other(std::string(kNotRegularText));
}

IoResult<void> write_all(int fd, std::string_view data) {
  if (const int err = fs::write_all_errno(fd, data)) return sys_error(err);
  return {};
}

// The folder that holds the last of the names (below the project's folder), opened, and that
// name.
IoResult<ParentDir> parent_of(const ProjectFolder& folder, FolderNames path) {
  auto dir = walk(folder, path, path.names.size() - 1);
  if (!dir) return std::unexpected(dir.error());
  return ParentDir{std::move(*dir), std::move(path.names.back())};
}

// The same for the path of a file: the folder itself is a directory.
IoResult<ParentDir> open_file_parent(const ProjectFolder& folder, std::string_view path) {
  auto names = folder_names(folder, path);
  if (!names) return std::unexpected(names.error());
  if (names->names.size() == names->depth) {
    auto dir = walk(folder, *names, names->depth);
    if (!dir) return std::unexpected(dir.error());
    return sys_error(EISDIR);
  }
  return parent_of(folder, std::move(*names));
}

}  // namespace

IoResult<ProjectFolder> pin_folder(std::string_view path) {
  auto names = components(path);
  if (!names) return std::unexpected(names.error());
  auto dir = open_root();
  if (!dir) return std::unexpected(dir.error());
  for (const auto& name : *names) {
    auto next = step_into(dir->get(), name);
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
  }
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return last_error();
  return ProjectFolder{std::string(path), st.st_dev, st.st_ino};
}

ProjectFolder pinned_now(std::string_view path) {
  auto pinned = pin_folder(path);
  if (pinned) return std::move(*pinned);
  return ProjectFolder{std::string(path)};
}

IoResult<Fd> open_project_folder(const ProjectFolder& folder) {
  auto names = folder_names(folder, folder.path);
  if (!names) return std::unexpected(names.error());
  return walk(folder, *names, names->depth);
}

IoResult<ParentDir> open_parent(const ProjectFolder& folder, std::string_view path) {
  auto names = folder_names(folder, path);
  if (!names) return std::unexpected(names.error());
  if (names->names.size() == names->depth) return sys_error(EINVAL);
  return parent_of(folder, std::move(*names));
}

IoResult<Fd> open_regular_file(const ProjectFolder& folder, std::string_view path) {
  auto parent = open_file_parent(folder, path);
  if (!parent) return std::unexpected(parent.error());
  const char* name = parent->name.c_str();

  struct stat st {};
  if (::fstatat(parent->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (auto why = not_regular(st)) return std::unexpected(*why);
  const int raw = ::openat(parent->dir.get(), name,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return last_error();
  Fd fd(raw);
  // What was checked above may have been replaced in between.
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (auto why = not_regular(st)) return std::unexpected(*why);
  return fd;
}

IoResult<std::string> read_regular_file(const ProjectFolder& folder, std::string_view path,
                                        std::size_t max_bytes) {
  auto fd = open_regular_file(folder, path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return last_error();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(IoError::other(too_large_text(max_bytes)));
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(IoError::other(too_large_text(max_bytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<void> write_regular_file(const ProjectFolder& folder, std::string_view path,
                                  std::string_view data, WriteMode mode) {
  auto parent = open_file_parent(folder, path);
  if (!parent) return std::unexpected(parent.error());
  const char* name = parent->name.c_str();

  struct stat st {};
  bool exists = false;
  if (::fstatat(parent->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto why = not_regular(st)) return std::unexpected(*why);
    exists = true;
  } else if (errno != ENOENT) {
    return last_error();
  }
  if (mode == WriteMode::truncate) {
    // A new file takes the place of the old one in one rename, with the old one's permissions:
    // a failure half-way (a full disk, the process killed) leaves the old content whole. Only
    // the permission bits are kept: a rewritten program loses set-user-ID and set-group-ID, as
    // a write in place would.
    const unsigned perms = exists ? static_cast<unsigned>(st.st_mode & 0777) : 0666u;
    if (const int err = fs::replace_file_at(parent->dir.get(), parent->name, data, perms, exists)) {
      return sys_error(err);
    }
    return {};
  }
  const int raw = ::openat(parent->dir.get(), name,
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                               O_CLOEXEC,
                           0666);
  if (raw < 0) return last_error();
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (auto why = not_regular(st)) return std::unexpected(*why);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return write_all(fd.get(), data);
}

IoResult<void> create_dirs(const ProjectFolder& folder, std::string_view path) {
  auto names = folder_names(folder, path);
  if (!names) return std::unexpected(names.error());
  // Only what lies below the folder is made: the folder itself must be there.
  auto dir = walk(folder, *names, names->depth);
  if (!dir) return std::unexpected(dir.error());
  for (std::size_t k = names->depth; k < names->names.size(); ++k) {
    const std::string& name = names->names[k];
    auto next = step_into(dir->get(), name);
    if (!next && next.error().code == ENOENT) {
      if (::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
      next = step_into(dir->get(), name);
    }
    if (!next) {
      // Something other than a directory is in the way.
      if (next.error().code == ENOTDIR) return sys_error(EEXIST);
      return std::unexpected(next.error());
    }
    dir = std::move(next);
  }
  return {};
}

IoResult<struct stat> stat_path(const ProjectFolder& folder, std::string_view path) {
  auto names = folder_names(folder, path);
  if (!names) return std::unexpected(names.error());
  struct stat st {};
  if (names->names.size() == names->depth) {
    auto dir = walk(folder, *names, names->depth);
    if (!dir) return std::unexpected(dir.error());
    if (::fstat(dir->get(), &st) != 0) return last_error();
    return st;
  }
  auto parent = parent_of(folder, std::move(*names));
  if (!parent) return std::unexpected(parent.error());
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  if (S_ISLNK(st.st_mode)) return sys_error(ELOOP);
  return st;
}

IoResult<void> rename_path(const ProjectFolder& folder, std::string_view from,
                           std::string_view to) {
  auto source = open_parent(folder, from);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(folder, to);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(),
                 target->name.c_str()) != 0) {
    return last_error();
  }
  return {};
}

// --- DirListing -------------------------------------------------------------------------------

// Opens the directory `name` under `dir` without following a link; a link in its place
// answers ELOOP (O_DIRECTORY alone would say ENOTDIR).
static int open_dir_at(int dir, const char* name) {
  const int fd =
      ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

IoResult<DirListing> DirListing::from_fd(int raw) {
  DIR* dir = ::fdopendir(raw);
  if (!dir) {
    const int err = errno;
    ::close(raw);
    return sys_error(err);
  }
  return DirListing(dir);
}

IoResult<DirListing> DirListing::open(const ProjectFolder& folder, std::string_view path) {
  auto names = folder_names(folder, path);
  if (!names) return std::unexpected(names.error());
  // Every name walked without following a link, the folder's own checked on the way; the
  // directory reached is then opened for reading through its own descriptor.
  auto dir = walk(folder, *names, names->names.size());
  if (!dir) return std::unexpected(dir.error());
  const int raw = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return last_error();
  return from_fd(raw);
}

IoResult<DirListing> DirListing::open_child(const std::string& name) const {
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    return sys_error(EINVAL);
  }
  const int raw = open_dir_at(::dirfd(dir_), name.c_str());
  if (raw < 0) return last_error();
  return from_fd(raw);
}

DirListing::~DirListing() {
  if (dir_) ::closedir(dir_);
}

std::optional<DirListing::Entry> DirListing::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir_);
    if (!d) return std::nullopt;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), d->d_type == DT_DIR};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.is_dir = ::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
    }
    return entry;
  }
}

}  // namespace telva::files
