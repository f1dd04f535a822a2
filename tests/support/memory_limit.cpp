/*
 * Runs a piece of work in a forked child and carries its result back through a pipe. The child
 * reads its own memory figures, caps its address space, runs the work and writes a header line
 * with the growth and a 0 or 1 for the limit, followed by the answer. The parent reads the pipe to
 * its end, then collects the exit status and rebuilds a LimitedRun from both.
 */
#include "support/memory_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace telva::testing {
namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM", "VmSize"), read without allocating.
std::size_t status_bytes(const char* field) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8192];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[used] = '\0';
  const std::size_t len = std::strlen(field);
  for (const char* line = buf; line && *line; line = std::strchr(line, '\n')) {
    // From the second pass on, `line` points at the newline that ended the previous line.
    if (*line == '\n') ++line;
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      // The kernel gives these fields in kB: "VmRSS:  2048 kB" yields 2048 * 1024 = 2097152 bytes.
      return static_cast<std::size_t>(std::strtoull(line + len + 1, nullptr, 10)) * 1024;
    }
  }
  return 0;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LimitedRun run_with_memory_limit(std::size_t budget, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.answer = "pipe impossible"};
  // Output still buffered at the fork would be copied into the child, which could then write it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {.answer = "fork impossible"};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::size_t rss_start = status_bytes("VmRSS");
    bool limited = false;
    if (!kAddressSanitizer) {
      // The cap includes what is already mapped: 300 MiB mapped and a budget of 64 MiB give a cap
      // of 364 MiB.
      const rlim_t cap = static_cast<rlim_t>(status_bytes("VmSize") + budget);
      const struct rlimit limit {cap, cap};
      limited = ::setrlimit(RLIMIT_AS, &limit) == 0;
    }
    std::string answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("exception : ") + e.what();
    } catch (...) {
      answer = "exception";
    }
    const std::size_t peak = status_bytes("VmHWM");
    // The sizes are unsigned, so a peak below the start, or one read as 0, must not be subtracted.
    const std::size_t growth = peak > rss_start ? peak - rss_start : 0;
    write_all(fds[1], std::to_string(growth) + " " + (limited ? "1" : "0") + "\n" + answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid: a child whose answer exceeds the pipe's capacity would
  // otherwise block in write while the parent waited for its exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  LimitedRun run;
  run.limited = !kAddressSanitizer;
  // The header line is written even for an empty answer, so empty output means that the child
  // reported nothing.
  run.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (run.returned) {
    const auto eol = out.find('\n');
    const std::string head = out.substr(0, eol);
    // For "1048576 1\nok", strtoull stops at the space and gives 1048576, and the answer is "ok".
    run.peak_growth = static_cast<std::size_t>(std::strtoull(head.c_str(), nullptr, 10));
    run.limited = head.ends_with(" 1");  // the child could set its limit
    run.answer = eol == std::string::npos ? std::string() : out.substr(eol + 1);
  }
  return run;
}

std::string describe(const LimitedRun& run) {
  std::string out = run.returned ? "fin normale"
                    : run.signal ? "signal " + std::to_string(run.signal)
                                 : "fin anormale";
  out += ", mémoire résidente +" + std::to_string(run.peak_growth >> 20) + " Mio";
  if (!run.limited) out += " (sans limite d'espace d'adressage)";
  return out;
}

}  // namespace telva::testing
