/*
 * Starts child processes with posix_spawn, captures their output, waits for them and ends them,
 * either singly or as a whole session. A spawn yields a Child that owns the pid and this process's
 * pipe ends; the exit status is stored once the child is reaped, and from then on the pid is not
 * used again, since the system may give it to another process. Capturing builds on spawning: it
 * reads both pipes to their end, then reaps. Ending a session works from /proc and pidfds instead,
 * and needs no Child. The rest looks up programs and keeps SIGPIPE from ending the process during
 * a write.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fs.hpp"

namespace telva::process {

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(value);
  std::string out = "signal: " + std::to_string(value);
  // sigabbrev_np gives the name without its prefix, or null for a number it does not know: 9 reads
  // "signal: 9 (SIGKILL)", an unnamed signal its number alone.
  if (const char* abbrev = sigabbrev_np(value)) out += " (SIG" + std::string(abbrev) + ")";
  return out;
}

namespace {

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{true, WTERMSIG(st)};
  return ExitStatus{false, WIFEXITED(st) ? WEXITSTATUS(st) : 0};
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

// The child's end of a spawn's pipe is duplicated onto its standard stream by the spawn, which
// clears the flag on the copy only.
Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // The flag is set in the call that creates the pipe, so a spawn on another thread cannot inherit
  // these ends in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fs::errno_text(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A child still unreaped is killed before the wait, which could otherwise block for as long as it
// runs. A moved-from Child holds pid -1 and is skipped.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
}

Child::Child(Child&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(other.pid_),
      status_(other.status_) {
  other.pid_ = -1;
  other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its pid would leave nobody to reap it.
    if (pid_ > 0 && !status_) {
      kill();
      wait();
    }
    in = std::move(other.in);
    out = std::move(other.out);
    err = std::move(other.err);
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // Once reaped, the stored status answers; a second waitpid on the same pid would fail.
  if (status_) return status_;
  if (pid_ <= 0) return fail("processus inexistant");
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // With WNOHANG, 0 means still running: a success holding no status, distinct from an error.
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = from_wait_status(st);
      return status_;
    }
    if (errno == EINTR) continue;
    return fail(fs::errno_text(errno));
  }
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  // A pid of -1 must not reach waitpid, which would then reap any child of this process.
  if (pid_ <= 0) return ExitStatus{};
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = from_wait_status(st);
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    // ECHILD: somebody else reaped it; nothing more can be learnt.
    status_ = ExitStatus{};
    // The default status is stored as well, so later calls return at once and kill() sends nothing
    // more to this pid.
    return *status_;
  }
}

void Child::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// The child's pipe ends are locals, gone from this process on return. That matters for reading: a
// write end kept open here would stop child.out and child.err from ever reaching end of file.
Result<Child> spawn(const SpawnOptions& options) {
  Child child;
  Fd child_in, child_out, child_err;
  if (options.pipe_stdin) {
    if (auto st = make_pipe(child_in, child.in); !st) return fail(st.error());
  }
  if (options.pipe_stdout) {
    if (auto st = make_pipe(child.out, child_out); !st) return fail(st.error());
  }
  if (options.pipe_stderr) {
    if (auto st = make_pipe(child.err, child_err); !st) return fail(st.error());
  }

  FileActions actions;
  // A stream without a pipe goes to /dev/null: the child reads end of file at once on stdin, and
  // its unpiped output is dropped.
  const auto connect = [&](const Fd& fd, int target, int null_flags) {
    if (fd) {
      posix_spawn_file_actions_adddup2(&actions.fa, fd.get(), target);
    } else {
      posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", null_flags, 0);
    }
  };
  connect(child_in, STDIN_FILENO, O_RDONLY);
  connect(child_out, STDOUT_FILENO, O_WRONLY);
  connect(child_err, STDERR_FILENO, O_WRONLY);
  // The passed descriptor becomes number 3 in the child, so the closing below starts at 4 instead
  // of 3. Actions run in the order they were added: the duplications must come before the closing,
  // which takes their sources away.
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions.fa, options.pass_fd, 3);
  // Nothing else reaches the child, whatever a library opened without close-on-exec (the HTTP
  // client's sockets and socket pairs, for one).
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, options.pass_fd >= 0 ? 4 : 3);

  // The child starts with no blocked signal and with SIGPIPE at its default, whatever this
  // process does with them.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  // The mask and the default set above take effect only if these flags name them.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The child then leads a new session whose id is its own pid, the number kill_session() takes.
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> args;
  args.reserve(options.arguments.size() + 1);
  args.push_back(options.program.string());
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken once args is complete; adding a string afterwards could move the others and
  // leave argv dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args.front().c_str(), &actions.fa, &attr.attr, argv.data(),
                               envp.data());
  // posix_spawn returns the error number itself, so errno is not read here.
  if (rc != 0) return fail(fs::errno_text(rc));
  child.pid_ = pid;
  return child;
}

// Both pipes are polled together: reading one to its end first could block forever, with the child
// stuck writing to the other, full one.
Result<Output> run_captured(SpawnOptions options) {
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = spawn(options);
  if (!child) return fail(child.error());
  Output result;
  std::array<Fd*, 2> fds = {&child->out, &child->err};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  char buf[8192];
  while (child->out || child->err) {
    std::array<pollfd, 2> polls{};
    nfds_t n = 0;
    // Maps a poll slot back to its stream: with stdout already closed, stderr sits in slot 0 and
    // which[0] is 1.
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        polls[n] = pollfd{fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (::poll(polls.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));  // the child is killed and reaped on return
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Any event leads to a read, POLLHUP included: when the writers are gone and the pipe is
      // empty, read returns 0 and the stream is closed below.
      if (polls[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  // A child may close both streams and go on running, so this can still block.
  result.status = child->wait();
  return result;
}

namespace {

// The session of a process that has not ended, from /proc/{pid}/stat ("pid (comm) state ppid
// pgrp session ..."; the command name may hold blanks and parentheses).
std::optional<pid_t> live_session_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The last parenthesis ends the name: in "12 (a) b) S 1 12 12" the fields start after "b)",
  // giving state S and session 12.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) {
    return std::nullopt;
  }
  // A zombie has ended and only awaits its parent; counted as live, it would make kill_session()
  // look again for nothing.
  if (state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(session);
}

std::vector<pid_t> live_members_of_session(pid_t sid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not wholly a positive number, such as "self".
    if (pid <= 0 || *end != '\0') continue;
    if (live_session_of(static_cast<pid_t>(pid)) == sid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

void kill_session(pid_t sid) {
  // Negated below, 0 would signal the caller's own group and 1 would signal every process it may
  // signal.
  if (sid <= 1) return;
  ::kill(-sid, SIGKILL);  // the leader's own group at once, so that it starts nothing more
  constexpr int kLooks = 8;
  constexpr std::chrono::milliseconds kEndWait{2000};  // for the processes of one look
  // A member may fork between the listing and its signal, so the session is listed again until it
  // is empty. The waits are bounded: 8 looks of at most 2 seconds, 16 seconds in all.
  for (int look = 0; look < kLooks; ++look) {
    const std::vector<pid_t> members = live_members_of_session(sid);
    if (members.empty()) return;
    std::vector<Fd> handles;
    for (const pid_t pid : members) {
      // A handle first, then the session again: the signal cannot reach a process that took
      // the number of one that ended meanwhile.
      Fd handle = open_pidfd(pid);
      if (!handle || live_session_of(pid) != sid) continue;
      ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
      handles.push_back(std::move(handle));
    }
    // A handle becomes readable once its process has ended.
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    // One deadline serves all handles: if the first takes 1.5 seconds to end, 0.5 is left for the
    // others together.
    for (const Fd& handle : handles) {
      for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and stop before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ended{handle.get(), POLLIN, 0};
        const int r = ::poll(&ended, 1, static_cast<int>(left.count()));
        if (r >= 0 || errno != EINTR) break;
      }
    }
  }
}

Result<std::filesystem::path> running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fs::error_code_text(ec));
  return p;
}

// Takes bare names only: one with a slash is a path and gives nullopt. The first directory holding
// an executable regular file of that name wins.
std::optional<std::filesystem::path> find_program(std::string_view name, const Env& env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry means the current directory. The loop's <= also reaches a trailing one: for
    // "/a:" the second round starts at 3, the length, and looks in ".".
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {
sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t pipe_only = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Remembered so that the destructor leaves alone a SIGPIPE that was already waiting before the
  // guard.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

// A SIGPIPE raised under the guard is taken off the queue before the old mask returns; unblocking
// first would deliver it. The zero timeout keeps sigtimedwait from blocking if the signal is no
// longer there.
SigpipeGuard::~SigpipeGuard() {
  const sigset_t pipe_only = sigpipe_only();
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Status write_all(int fd, std::string_view data) {
  // Must live through the write: with SIGPIPE blocked, writing to a pipe whose reader is gone
  // fails with EPIPE instead of ending the process.
  SigpipeGuard guard;
  return fs::write_all(fd, data);
}

}  // namespace telva::process
