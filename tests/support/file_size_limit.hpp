// A full disk, as this process sees it: while a FileSizeLimit lives, no file this process
// writes may grow past the given size, and a write past it fails with EFBIG, as a write to a
// full disk fails with ENOSPC (SIGXFSZ is ignored meanwhile, so the process is not killed).
// Both settings are put back as they were at the end.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace telva::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_ {};
  struct sigaction old_action_ {};
};

}  // namespace telva::testing
