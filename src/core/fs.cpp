/*
 * Reads, replaces and prepares files through POSIX calls, and turns their failures into French
 * text built from errno. Replacement goes through replace_file_at, which fills a temporary
 * sibling, syncs it and renames it; write_atomic opens the folder for it, and
 * remove_atomic_leftovers finds strays by the same name prefix. The path helpers work on text
 * alone and never touch the disk. No state is shared between calls, but errno has to be saved
 * before a later call such as close can overwrite it.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"

namespace telva::fs {

const char* french_cause(int err) {
  switch (err) {
    case ENOSPC: return "Plus d’espace libre sur le disque";
    case EACCES: return "Permission refusée";
    case EPERM: return "Opération non permise";
    case ENOENT: return "Fichier ou dossier introuvable";
    case ENAMETOOLONG: return "Nom de fichier trop long";
    default: return nullptr;
  }
}

std::string errno_text(int err) {
  const char* msg = french_cause(err);
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so the result is used and
  // not the buffer.
  if (!msg) msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

void Fd::reset(int fd) {
  // -1 marks an empty Fd; 0 is a valid descriptor and is closed too.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty()) out.push_back(part);
    // Steps over the separator. At the last part j equals the size, so i goes past the end and the
    // loop stops: "/a//b/" yields "a" and "b".
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out = path_parts(path);
  std::erase(out, std::string_view("."));
  return out;
}

namespace {

// The next name of `path` from `pos` on, empty and "." names passed over; "" at the end.
std::string_view next_name(std::string_view path, std::size_t& pos) {
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(pos, end - pos);
    pos = end + 1;
    if (!name.empty() && name != ".") return name;
  }
  return {};
}

}  // namespace

bool starts_with_components(std::string_view path, std::string_view folder) {
  if (path.starts_with('/') != folder.starts_with('/')) return false;
  std::size_t p = 0;
  std::size_t f = 0;
  // The folder's names set the pace: "/a/./proj" against "/a/proj/x" matches "a" and "proj", then
  // runs out and gives true. A path that ends first yields "", which differs from the wanted name.
  for (auto want = next_name(folder, f); !want.empty(); want = next_name(folder, f)) {
    if (next_name(path, p) != want) return false;
  }
  return true;
}

int write_all_errno(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before any byte was taken, so p and left still hold.
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_all(int fd, std::string_view data) {
  if (const int err = write_all_errno(fd, data)) return fail(errno_text(err));
  return {};
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare file name has an empty parent, which cannot be opened as a folder.
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// The start of the names of the temporary files made to replace the entry `name`:
// ".{name}.tmp-", within the length a name may have.
std::string temporary_prefix(const std::string& name) {
  // With the dot, ".tmp-" and 12 hex digits, the longest name is 1 + 200 + 5 + 12 = 218 bytes,
  // below the usual limit of 255.
  constexpr std::size_t kKeep = 200;
  return "." + name.substr(0, kKeep) + ".tmp-";
}

// A fresh temporary name for replacing `name`.
std::string temporary_name(const std::string& name) {
  return temporary_prefix(name) + hex::encode(crypto::random_bytes(6));
}

}  // namespace

int replace_file_at(int dir, const std::string& name, std::string_view data, unsigned mode,
                    bool exact_mode) {
  const std::string tmp = temporary_name(name);
  // O_EXCL refuses a name already taken. The file sits in the target's own folder because a rename
  // cannot cross file systems. With exact_mode it stays 0600 until fchmod, which the umask does
  // not affect.
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          exact_mode ? 0600 : mode);
  if (fd < 0) return errno;
  int err = 0;
  if (exact_mode && ::fchmod(fd, mode) != 0) err = errno;
  if (!err) err = write_all_errno(fd, data);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (!err && ::fsync(fd) != 0) err = errno;
  // close can report a late write failure; an earlier error keeps precedence.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  }
  // The rename itself is made lasting by syncing the folder.
  const int dfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // "." is opened anew because fsync does not work on an O_PATH descriptor. A failure here is not
  // reported, since the new content is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

Status write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  const auto dir = folder_of(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno_text(errno));
  const int err = replace_file_at(dfd, path.filename().string(), data, mode, false);
  ::close(dfd);
  if (err) return fail(errno_text(err));
  return {};
}

void remove_atomic_leftovers(const std::filesystem::path& path) {
  const std::string prefix = temporary_prefix(path.filename().string());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_of(path), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // unlink removes files and links (not what they point to) and refuses folders.
    if (name.starts_with(prefix)) (void)::unlink(it->path().c_str());
  }
}

Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path,
                                                  std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; a refused permission, for example, is an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("ce n'est pas un fichier ordinaire");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past max_bytes; a file of exactly that size is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail("fichier trop volumineux");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status ensure_private_file(const std::filesystem::path& path) {
  // Without O_TRUNC existing content is kept. O_NOFOLLOW makes a link in the last place fail, and
  // O_NONBLOCK keeps the open from waiting on a special file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  Status out;
  if (::fstat(fd, &st) != 0) {
    out = fail(errno_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = fail("ce n'est pas un fichier ordinaire");
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    out = fail(errno_text(errno));
  }
  ::close(fd);
  return out;
}

Status ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that already exists is accepted with the mode it has.
  if (std::filesystem::is_directory(path, ec)) return {};
  if (!path.parent_path().empty()) {
    // Parents get the default permissions; only the last folder is made with 0700.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(error_code_text(ec));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail(errno_text(err));
    // Made meanwhile by someone else, or something that is not a folder.
    if (!std::filesystem::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
  }
  return {};
}

}  // namespace telva::fs
