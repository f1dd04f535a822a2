// Files the application owns: atomic writes (temporary file, fsync, rename, fsync of the
// folder), private folders, bounded reads. Paths that come from outside go through the
// folder-confined operations of the file services, not through these.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace telva::fs {

// Replaces `path` with `data` so that a crash leaves either the old or the new content.
// The file is created with `mode` (the existing file's mode is not kept).
Status write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// The same in an open folder `dir` (which may be an O_PATH descriptor), for its entry `name`,
// which is never followed: a link there is replaced, not its target. The file gets `mode` less
// the process umask, or exactly `mode` when `exact_mode` is set. Answers 0, or the errno of the
// step that failed; the temporary file is then removed and `name` is as it was.
int replace_file_at(int dir, const std::string& name, std::string_view data, unsigned mode,
                    bool exact_mode);

// Removes the temporary files that write_atomic(path, ...) leaves behind when the process dies
// half-way (".{name}.tmp-*" beside `path`). Folders of that name and failures are left alone.
void remove_atomic_leftovers(const std::filesystem::path& path);

// Reads a whole regular file, refusing more than `max_bytes`. An absent file gives nullopt.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path,
                                                  std::size_t max_bytes = 64u << 20);

// Makes sure the regular file exists (created empty when missing) and can be read and written
// by its owner only (0600), before a library that creates files with wider permissions opens it.
Status ensure_private_file(const std::filesystem::path& path);

// Creates the folder (and its parents) and sets it to 0700 when it is created here.
Status ensure_private_dir(const std::filesystem::path& path);

// The components of a "/"-separated path, without the empty ones that leading, trailing or
// repeated separators leave; "." and ".." are kept (views into `path`).
std::vector<std::string_view> path_parts(std::string_view path);

// The names of a "/"-separated path, without empty and "." components (views into `path`).
std::vector<std::string_view> path_names(std::string_view path);

// Whether `path` is `folder` or lies under it, compared name by name (/a/proj2 does not lie
// under /a/proj; empty and "." names are passed over). The texts are taken literally, ".."
// included, and an absolute path is never under a relative folder or the other way round: to
// decide about what is on disk, give canonical paths (or reject ".." first).
bool starts_with_components(std::string_view path, std::string_view folder);

// The French for the causes a user meets and can act on (a full disk, a refused permission, a
// missing file, a name too long), or nothing for any other errno value.
const char* french_cause(int err);
// The text of an errno value: its French where there is one, the system's words otherwise,
// then " (os error N)".
std::string errno_text(int err);
// The same for an error code of the system's categories; the code's own message otherwise.
std::string error_code_text(const std::error_code& ec);

// Writes all of `data` to `fd` (blocking), going on after short writes and interrupted
// calls: 0 once every byte is written, else the errno of the write that failed.
int write_all_errno(int fd, std::string_view data);

// The same, failing with the system's text.
Status write_all(int fd, std::string_view data);

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace telva::fs
