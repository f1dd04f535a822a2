#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace telva::fs {
namespace {

void on_signal(int) {}

// Reads everything from `fd` until the writer closes it. A few times while the pipe is full
// (the writer blocked), the writer is interrupted by signals: the first cuts its write short,
// the next ones find it blocked before it wrote anything.
std::string read_interrupting(int fd, pthread_t writer) {
  std::string got;
  char buf[4096];
  int rounds = 0;
  for (;;) {
    int queued = 0;
    if (rounds < 5 && ::ioctl(fd, FIONREAD, &queued) == 0 &&
        queued >= ::fcntl(fd, F_GETPIPE_SZ)) {
      for (int k = 0; k < 10; ++k) {
        pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ++rounds;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_signal;  // without SA_RESTART: a blocked write is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  for (bool as_status : {false, true}) {
    SCOPED_TRACE(as_status ? "Status" : "errno");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd r(fds[0]);
    Fd w(fds[1]);
    int err = -1;
    bool ok = false;
    std::thread writer([&] {
      if (as_status) {
        ok = write_all(w.get(), data).has_value();
      } else {
        err = write_all_errno(w.get(), data);
      }
      w.reset();
    });
    const std::string got = read_interrupting(r.get(), writer.native_handle());
    writer.join();
    if (as_status) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteAll, AFailedWriteGivesItsError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd r(fds[0]);
  Fd w(fds[1]);
  EXPECT_EQ(write_all_errno(r.get(), "x"), EBADF) << "a pipe's reading end";
  auto st = write_all(r.get(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errno_text(EBADF));
  EXPECT_EQ(write_all_errno(-1, ""), 0) << "nothing to write, nothing written";
}

TEST(StartsWithComponents, WholeNamesOnly) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/a/proj", "/a/proj", true},
      {"/a/proj/x/y.txt", "/a/proj", true},
      {"/a/proj/", "/a/proj", true},
      {"/a//proj/./x", "/a/proj/", true},
      {"/a/proj2", "/a/proj", false},
      {"/a/proj2/x", "/a/proj", false},
      {"/a/pro", "/a/proj", false},
      {"/a", "/a/proj", false},
      {"/b/proj/x", "/a/proj", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"a/proj/x", "a/proj", true},
      // Taken literally: resolving ".." is the caller's part.
      {"/a/proj/../secret", "/a/proj", true},
      {"/a/../proj/x", "/a/proj", false},
      // An absolute path is never under a relative folder, nor the other way round.
      {"a/proj/x", "/a/proj", false},
      {"/a/proj/x", "a/proj", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_with_components(c.path, c.folder), c.under) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace telva::fs
