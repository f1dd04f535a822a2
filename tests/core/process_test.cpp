/*
 * Checks how child processes are started, watched, killed and collected, how a write to a closed
 * pipe fails, and how a program is found through PATH. The tests use real programs and ask the
 * system itself, through waitpid, getsid and /proc, whether the expected state was reached. A
 * child is tied to its handle: leaving the scope ends and reaps it, and later tests count on that
 * for their cleanup.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace telva::process {
namespace {

using testing::TempDir;
using testing::write_file;

void make_executable(const std::filesystem::path& p, const std::string& content) {
  write_file(p, content);
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

TEST(Process, ExitStatusWording) {
  struct Case {
    ExitStatus status;
    const char* text;
    bool success;
  };
  // The first field tells whether a signal ended the process; the second is then the signal
  // number, and otherwise the exit code.
  const Case cases[] = {
      {{false, 0}, "exit status: 0", true},
      {{false, 2}, "exit status: 2", false},
      {{true, 9}, "signal: 9 (SIGKILL)", false},
      {{true, 15}, "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.describe(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

TEST(Process, RunsWithTheGivenEnvironmentOnly) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.arguments = {"-c", "echo \"[$ONLY_HERE][$HOME]\"; echo oops >&2; exit 3"};
  // HOME is not listed, so the shell prints empty brackets for it even if the test itself has one.
  o.env = {"ONLY_HERE=oui"};
  auto out = run_captured(o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "[oui][]\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.describe(), "exit status: 3");

  o.program = "/nonexistent/program";
  // A program that cannot be started makes the call itself fail with the system's error, instead
  // of yielding an exit status.
  auto missing = run_captured(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Fichier ou dossier introuvable (os error 2)");
}

TEST(Process, AnAbandonedChildIsKilledAndReaped) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // exec replaces the shell, so the pid watched below is that of sleep and no second process is
  // left behind.
  o.arguments = {"-c", "exec sleep 30"};
  pid_t pid = -1;
  {
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error();
    // Copied because the handle is gone by the time the pid is checked.
    pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    // The outer result says that the question could be asked; the empty inner one says that the
    // child has not ended.
    EXPECT_FALSE(*running);
  }
  errno = 0;
  // A child still running would give 0 and a zombie would give its pid. Failure with ECHILD means
  // it has been collected.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was reaped";
}

// Whether a process runs still (a zombie has ended; only its parent has not collected it).
bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter comes two characters after the parenthesis that closes the program name. The
  // search runs from the end because the name may itself contain parentheses or spaces.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Process, KillingASessionEndsItsProcessesInEveryGroupAndNothingElse) {
  SpawnOptions leader;
  leader.program = "/bin/sh";
  // One helper in the leader's group, one in a group of its own; both print their number.
  leader.arguments = {"-c",
                      "sleep 300 & echo $!; perl -e 'setpgrp(0, 0); exec q(sleep), 300' & "
                      "echo $!; wait"};
  leader.pipe_stdout = true;
  // setpgrp moves the second helper to another group but leaves it in this session, so killing the
  // leader's group alone would miss it.
  leader.new_session = true;
  SpawnOptions outsider;
  outsider.program = "/bin/sleep";
  outsider.arguments = {"300"};

  auto session = spawn(leader);
  ASSERT_TRUE(session) << session.error();
  auto other = spawn(outsider);
  ASSERT_TRUE(other) << other.error();
  std::vector<pid_t> helpers;
  std::string out;
  char buf[256];
  // One read may bring a single line or part of one, so reading goes on until both numbers are
  // complete.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    const ssize_t n = ::read(session->out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the leader ended early";
    out.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream numbers(out);
  for (pid_t pid; numbers >> pid;) helpers.push_back(pid);
  ASSERT_EQ(helpers.size(), 2u);
  // A process that leads its session has its own pid as session number, which makes that pid the
  // right argument for kill_session.
  EXPECT_EQ(::getsid(session->pid()), session->pid());

  kill_session(session->pid());
  EXPECT_TRUE(session->wait().signaled);
  for (pid_t pid : helpers) {
    EXPECT_FALSE(still_running(pid)) << pid;
    // Keeps a failed test from leaving a helper asleep for five minutes.
    if (still_running(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(still_running(other->pid())) << "a process outside the session is left alone";
}

TEST(Process, WritingToAGoneReaderFailsWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Fd w(fds[1]);
  // With the reading end closed, the default action of SIGPIPE would end the test process here;
  // the write must come back with EPIPE instead.
  auto st = write_all(w.get(), "données");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Broken pipe (os error 32)");
  // The process is still here, and no SIGPIPE is left pending for a later unblock.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, FindsProgramsThroughTheStoresPath) {
  TempDir dir;
  make_executable(dir / "b/tool", "#!/bin/sh\n");
  write_file(dir / "a/tool", "not executable");
  // A directory usually has execute permission too, so looking at permission alone would pick this
  // one.
  std::filesystem::create_directories(dir / "c/tool");
  const std::string path =
      (dir / "a").string() + ":" + (dir / "c").string() + ":" + (dir / "b").string();
  Env env({{"PATH", path}});
  EXPECT_EQ(find_program("tool", env), dir / "b/tool");
  EXPECT_EQ(find_program("absent", env), std::nullopt);
  EXPECT_EQ(find_program("b/tool", env), std::nullopt) << "names only, never paths";
  EXPECT_EQ(find_program("", env), std::nullopt);
}

}  // namespace
}  // namespace telva::process
