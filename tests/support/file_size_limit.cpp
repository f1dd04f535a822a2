/*
 * The constructor saves the old action and limit as it replaces them; the destructor restores the
 * limit first, while the signal is still ignored.
 */
#include "support/file_size_limit.hpp"

#include <gtest/gtest.h>

namespace telva::testing {

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action_), 0);
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
  // Only the soft limit drops: an unprivileged process could not raise a lowered hard limit again.
  struct rlimit limit = old_limit_;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace telva::testing
