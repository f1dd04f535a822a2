// Child processes: started with posix_spawn from a full program path, an explicit argument
// list and an explicit environment (never the process's own), with standard streams connected
// to pipes or to /dev/null. The child gets its three standard streams and the one descriptor
// passed to it, nothing else: the spawn closes every other one, close-on-exec or not (libraries
// open sockets without the flag). A `Child` that goes out of scope before it was reaped is
// killed and reaped: no zombie is left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/result.hpp"

namespace telva::process {

using Fd = fs::Fd;

// A pipe whose two ends are close-on-exec; the error is the system's text.
Status make_pipe(Fd& read_end, Fd& write_end);

// A handle on the process `pid` (it becomes readable once the process has ended), or an empty
// one where the system cannot give one.
Fd open_pidfd(pid_t pid);

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number

  bool success() const { return !signaled && value == 0; }
  // "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct SpawnOptions {
  std::filesystem::path program;       // used as given: no search through PATH
  std::vector<std::string> arguments;  // after argv[0], which is the program path
  std::vector<std::string> env;        // "NAME=value" entries, the child's whole environment
  bool pipe_stdin = false;             // otherwise /dev/null
  bool pipe_stdout = false;            // otherwise /dev/null
  bool pipe_stderr = false;            // otherwise /dev/null
  bool new_session = false;            // the child leads a session of its own (kill_session)
  int pass_fd = -1;                    // when set, given to the child as its descriptor 3
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes that were asked for (empty otherwise). Take them with
  // std::move to hand them to another thread.
  Fd in;
  Fd out;
  Fd err;

  // Whether the child has ended, without waiting. An error is the system's text.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end (reaps the child).
  ExitStatus wait();
  // Sends SIGKILL unless the child was already reaped.
  void kill();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the program. A failure (the program is missing, not executable...) is the system's
// error text, such as "Fichier ou dossier introuvable (os error 2)".
Result<Child> spawn(const SpawnOptions& options);

// Sends SIGKILL to every process of the session `sid` (that of a child started with
// `new_session`): its leader, and what it started, in other process groups too, unless that
// left the session. Returns once each has ended; processes started meanwhile are found by the
// next look. Zombies waiting for their parent count as ended.
void kill_session(pid_t sid);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the program to its end with standard input on /dev/null and both outputs captured.
Result<Output> run_captured(SpawnOptions options);

// The first executable regular file named `name` in the directories of the store's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name, const Env& env);

// The running program's binary as the system names it (/proc/self/exe), or why it cannot be
// read.
Result<std::filesystem::path> running_program();

// Blocks SIGPIPE in the calling thread while it lives, so that writing into a pipe whose
// reader went away fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile
// is taken back before the thread's signal mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// Writes all of `data` to a pipe or file (blocking), under a SigpipeGuard.
Status write_all(int fd, std::string_view data);

}  // namespace telva::process
