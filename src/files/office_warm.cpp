#include "files/office_warm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace telva::embedded {
extern const char office_worker_parent_py[];
extern const std::size_t office_worker_parent_py_size;
}  // namespace telva::embedded

namespace telva::files::warm {

namespace stdfs = std::filesystem;
using process::Fd;
using std::chrono::milliseconds;

namespace {

// How long a new parent may take to import the libraries before its requests start cold.
constexpr milliseconds kReadyLimit{30'000};
// How long the parent may take to fork a child, or to tell how one ended.
constexpr milliseconds kAnswerLimit{10'000};

// Whether `fd` becomes readable within `limit` (-1: no limit).
bool readable_within(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, limit_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

// One packet from a socket of the parent, waiting at most `limit`; empty at its end, on an
// error or when nothing came.
std::string receive(int fd, milliseconds limit) {
  if (!readable_within(fd, static_cast<int>(limit.count()))) return {};
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    if (errno != EINTR) return {};
  }
}

bool send_text(int fd, std::string_view text) {
  for (;;) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The number after `prefix` in `text` ("pid 42", "exit 1").
std::optional<int> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<process::ExitStatus> parse_status(std::string_view text) {
  if (auto code = number_after(text, "exit ")) return process::ExitStatus{false, *code};
  if (auto signal = number_after(text, "signal ")) return process::ExitStatus{true, *signal};
  return std::nullopt;
}

struct Parent {
  StartKey key;
  process::Child process;
  Fd control;  // closing it tells the parent to end once its requests are done
};

struct Registry {
  std::mutex mu;
  std::unique_ptr<Parent> current;
  std::vector<process::Child> retired;  // parents finishing their last requests
  std::optional<StartKey> refused;      // a key whose parent could not start
  std::atomic<std::uint64_t> tickets{0};
  std::uint64_t served_ticket = 0;      // the latest ticket of a start or end made

  // Who waits for `mu` to start a worker or a parent soon needed, and the socket of a parent
  // importing at low priority meanwhile, which is told to hurry while anyone waits.
  std::mutex low_mu;
  int waiting = 0;
  int low_control = -1;
};

// Whether a later ticket than `ticket` was served already; otherwise `ticket` is served now.
bool outdated(Registry& r, std::uint64_t ticket) {
  if (ticket == 0) return false;
  if (ticket < r.served_ticket) return true;
  r.served_ticket = ticket;
  return false;
}

// For as long as it lives, a parent importing at low priority imports at normal priority.
class Hurry {
 public:
  explicit Hurry(Registry& r) : r_(r) {
    std::lock_guard lock(r_.low_mu);
    ++r_.waiting;
    if (r_.low_control >= 0) (void)send_text(r_.low_control, "hurry");  // gone: nothing to hurry
  }
  ~Hurry() {
    std::lock_guard lock(r_.low_mu);
    --r_.waiting;
  }
  Hurry(const Hurry&) = delete;
  Hurry& operator=(const Hurry&) = delete;

 private:
  Registry& r_;
};

// Whether the current parent serves `key` and still runs.
bool current_serves(Registry& r, const StartKey& key) {
  if (!r.current || r.current->key != key) return false;
  auto ended = r.current->process.try_wait();
  return ended && !ended->has_value();
}

// Never destroyed: a request may still run on another thread while the program ends, and the
// system closes the parents' sockets then, which ends them.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string_view parent_program() {
  return {embedded::office_worker_parent_py, embedded::office_worker_parent_py_size};
}

std::unique_ptr<Parent> start_parent(Registry& r, const StartKey& key, Priority priority) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  Fd mine(pair[0]);
  Fd theirs(pair[1]);
  process::SpawnOptions spawn;
  spawn.program = key.python;
  spawn.arguments = {"-u", "-c", std::string(parent_program()), key.program.string()};
  if (priority == Priority::low) spawn.arguments.push_back("low");
  spawn.env = key.env;
  // Pipes, as a worker's own streams are: the interpreter sets its streams up from them, and
  // each child inherits that set-up with the request's pipes in their place.
  spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = true;
  spawn.pass_fd = theirs.get();
  auto child = process::spawn(spawn);
  theirs.reset();
  if (!child) return nullptr;
  child->in.reset();
  child->out.reset();
  child->err.reset();
  if (priority == Priority::low) {
    std::lock_guard lock(r.low_mu);
    r.low_control = mine.get();
    if (r.waiting > 0) (void)send_text(mine.get(), "hurry");  // gone: "ready" never comes
  }
  const bool ready = receive(mine.get(), kReadyLimit) == "ready";
  if (priority == Priority::low) {
    std::lock_guard lock(r.low_mu);
    r.low_control = -1;
  }
  if (!ready) return nullptr;  // the child is killed
  auto parent = std::make_unique<Parent>();
  parent->key = key;
  parent->process = std::move(*child);
  parent->control = std::move(mine);
  return parent;
}

// Lets the current parent end on its own once its requests are done.
void retire_current(Registry& r) {
  if (!r.current) return;
  r.current->control.reset();
  r.retired.push_back(std::move(r.current->process));
  r.current.reset();
}

void reap_retired(Registry& r) {
  std::erase_if(r.retired, [](process::Child& c) {
    auto ended = c.try_wait();
    return !ended || ended->has_value();
  });
}

enum class Forked { worker, cold, broken_parent };

}  // namespace

bool can_warm(const stdfs::path& python) {
  const Fd fd(::open(python.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char head[4];
  return ::read(fd.get(), head, sizeof head) == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0 &&
         ::access(python.c_str(), X_OK) == 0;
}

// --- One worker ---------------------------------------------------------------------------------

namespace {

// Asks the parent to fork one child on fresh pipes.
Forked fork_worker(Parent& parent, Worker& worker, pid_t& pid, Fd& pidfd, Fd& reply) {
  // The application's ends and the worker's.
  Fd in, child_in, out, child_out, err, child_err;
  if (!process::make_pipe(child_in, in) || !process::make_pipe(out, child_out) ||
      !process::make_pipe(err, child_err)) {
    return Forked::cold;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Forked::cold;
  Fd mine(pair[0]);
  Fd theirs(pair[1]);

  const std::array<int, 4> fds = {child_in.get(), child_out.get(), child_err.get(), theirs.get()};
  char payload[] = "run";
  iovec iov{payload, 3};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(parent.control.get(), &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Forked::broken_parent;
  child_in.reset();
  child_out.reset();
  child_err.reset();
  theirs.reset();

  const std::string answer = receive(mine.get(), kAnswerLimit);
  if (answer == "nofork") return Forked::cold;
  const auto number = number_after(answer, "pid ");
  if (!number || *number <= 1) return Forked::broken_parent;
  // The child stays unreaped until `mine` closes, so its number still names it here.
  Fd handle = process::open_pidfd(*number);
  if (!handle) {
    process::kill_session(*number);
    return Forked::cold;
  }
  pid = *number;
  pidfd = std::move(handle);
  reply = std::move(mine);
  worker.in = std::move(in);
  worker.out = std::move(out);
  worker.err = std::move(err);
  return Forked::worker;
}

}  // namespace

Worker::Worker(Worker&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reply_(std::move(other.reply_)),
      end_(std::exchange(other.end_, std::nullopt)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    stop();
    in = std::move(other.in);
    out = std::move(other.out);
    err = std::move(other.err);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reply_ = std::move(other.reply_);
    end_ = std::exchange(other.end_, std::nullopt);
  }
  return *this;
}

Worker::~Worker() { stop(); }

void Worker::stop() {
  if (pid_ > 0 && !end_) {
    process::kill_session(pid_);
    wait();
  }
  reply_.reset();  // the parent reaps the child now
  pidfd_.reset();
  pid_ = -1;
}

std::optional<End> Worker::end_if_ended(int timeout_ms) {
  if (!readable_within(pidfd_.get(), timeout_ms)) return std::nullopt;
  if (!send_text(reply_.get(), "status")) return End{};
  const std::string answer = receive(reply_.get(), kAnswerLimit);
  if (answer == "running") return std::nullopt;  // not yet seen as ended by the parent
  return End{parse_status(answer)};
}

std::optional<End> Worker::try_wait() {
  if (!end_ && pid_ > 0) end_ = end_if_ended(0);
  return end_;
}

End Worker::wait() {
  while (!end_ && pid_ > 0) {
    end_ = end_if_ended(-1);
    if (!end_) std::this_thread::sleep_for(milliseconds(1));
  }
  return end_.value_or(End{});
}

// --- The parent -------------------------------------------------------------------------------

std::optional<Worker> start_worker(const StartKey& key) {
  if (!can_warm(key.python)) return std::nullopt;
  Registry& r = registry();
  const Hurry hurry(r);
  std::lock_guard lock(r.mu);
  reap_retired(r);
  if (r.refused == key) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (r.current && !current_serves(r, key)) retire_current(r);
    if (!r.current) {
      r.current = start_parent(r, key, Priority::normal);
      if (!r.current) {
        r.refused = key;
        return std::nullopt;
      }
    }
    Worker worker;
    switch (fork_worker(*r.current, worker, worker.pid_, worker.pidfd_, worker.reply_)) {
      case Forked::worker:
        return worker;
      case Forked::cold:
        return std::nullopt;
      case Forked::broken_parent:
        r.current->process.kill();
        retire_current(r);
        break;
    }
  }
  return std::nullopt;
}

void start_parent_ahead(const StartKey& key, Priority priority, std::uint64_t ticket) {
  if (!can_warm(key.python)) return;
  Registry& r = registry();
  std::optional<Hurry> hurry;
  if (priority == Priority::normal) hurry.emplace(r);
  std::lock_guard lock(r.mu);
  reap_retired(r);
  if (outdated(r, ticket) || r.refused == key || current_serves(r, key)) return;
  retire_current(r);
  r.current = start_parent(r, key, priority);
  // One at low priority may only have been slow: a request tries again at normal priority.
  if (!r.current && priority == Priority::normal) r.refused = key;
}

void end_parent(std::uint64_t ticket) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (outdated(r, ticket)) return;
  retire_current(r);
  reap_retired(r);
}

std::uint64_t take_ticket() { return ++registry().tickets; }

}  // namespace telva::files::warm
