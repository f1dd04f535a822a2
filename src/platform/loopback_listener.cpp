/*
 * Runs a small HTTP/1.1 endpoint on the IPv4 loopback address, reading request heads on its own
 * thread and leaving the answers to the caller. open() binds a port and starts the thread, whose
 * poll loop accepts connections and collects bytes until a head is complete. The request then
 * becomes an Incoming in a queue, from which next() takes it, and respond() answers and closes the
 * socket. The list of unfinished connections belongs to the thread alone; the queue, the failure
 * text and the closed flag are shared under one mutex. Closing wakes the thread through an eventfd
 * and joins it before its descriptors are closed.
 */
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "platform/request.hpp"

namespace telva::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a repeated call harmless. Without it a second close could hit an unrelated
// descriptor that has since received the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `data` within the deadline; false when the peer is gone or too slow.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds deadline) {
  // One deadline covers the whole text, not each send, so a peer that reads a few bytes at a time
  // cannot renew it whenever the socket is full.
  const auto end = Clock::now() + deadline;
  while (!data.empty()) {
    // With MSG_NOSIGNAL a vanished peer gives an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // The outcome of the wait is not examined: after a timeout the next send fails with EAGAIN
      // again and the check of the time left ends the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string response_text(const LoopbackResponse& r) {
  std::string out = "HTTP/1.1 " + status_text(r.status) + "\r\n";
  for (const auto& h : r.headers) {
    // Our own constants; a header that could split the head is left out.
    if (!http::is_token(h.name) || !http::is_valid_header_value(h.value)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  // The length comes from the body itself, and the connection is announced as closing because it
  // carries a single exchange.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

// Takes the descriptor by reference and leaves it at -1, so a second answer on it does nothing.
// The socket is closed whether or not the write succeeded.
void answer_and_close(int& fd, const LoopbackResponse& r, std::chrono::milliseconds deadline) {
  if (fd < 0) return;
  write_all(fd, response_text(r), deadline);
  ::shutdown(fd, SHUT_WR);
  close_fd(fd);
}

LoopbackResponse plain(int status) {
  return {status, {{"Content-Type", "text/plain; charset=UTF-8"}}, {}};
}

}  // namespace

// "GET /cb?x=1 HTTP/1.1" gives "GET" and "/cb?x=1". The outputs are assigned only on success. A
// further space inside the target is refused, because the text after the second space must begin
// with "HTTP/".
bool parse_request_line(std::string_view head, std::string& method, std::string& target) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const auto m = line.substr(0, sp1);
  const auto t = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto v = line.substr(sp2 + 1);
  if (!http::is_token(m) || t.empty() || v.substr(0, 5) != "HTTP/") return false;
  // The unsigned type matters: as negative chars, bytes from 0x80 up would count as control
  // characters and be refused.
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  method.assign(m);
  target.assign(t);
  return true;
}

namespace {

// A client whose head is still incomplete. It has no destructor that closes `fd`, so the code that
// drops a connection must close the descriptor or hand it over first.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string head;
};

}  // namespace

// --- Incoming ---------------------------------------------------------------------------------

LoopbackListener::Incoming::Incoming(int fd, std::string method, std::string target,
                                     std::chrono::milliseconds write_deadline)
    : fd_(fd), method_(std::move(method)), target_(std::move(target)),
      write_deadline_(write_deadline) {}

// The source is left with -1, so exactly one object closes the socket.
LoopbackListener::Incoming::Incoming(Incoming&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), method_(std::move(other.method_)),
      target_(std::move(other.target_)), write_deadline_(other.write_deadline_) {}

// The socket held so far is closed first, unanswered; the self-assignment test keeps that from
// closing the very one to be kept.
LoopbackListener::Incoming& LoopbackListener::Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
    write_deadline_ = other.write_deadline_;
  }
  return *this;
}

// A request dropped without respond() has its connection closed with no answer.
LoopbackListener::Incoming::~Incoming() { close_fd(fd_); }

// Works once: the first call leaves fd_ at -1 and later ones return at once. The write happens on
// the calling thread, which may wait up to write_deadline_ for a slow peer.
void LoopbackListener::Incoming::respond(const LoopbackResponse& response) {
  answer_and_close(fd_, response, write_deadline_);
}

// --- Listener ---------------------------------------------------------------------------------

struct LoopbackListener::Impl {
  // Set before the thread starts and not changed afterwards, so it is read without the mutex.
  Limits limits;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> queue;  // under mu
  std::optional<std::string> failure;  // under mu
  bool closed = false;  // under mu

  ~Impl() { stop(); }

  // The order matters: the flag makes later calls return, the eventfd wakes the thread, and the
  // descriptors are closed only after the join, since the thread polls them until then. The tests
  // on wake_fd and the thread let this also tidy up an Impl that open() gave up on halfway. It
  // must not run on the listener's own thread, which cannot join itself.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    close_fd(listen_fd);
    close_fd(wake_fd);
    // Requests nobody took are destroyed outside the lock, and their destructors close the
    // sockets.
    std::deque<Incoming> dropped;
    {
      std::lock_guard lock(mu);
      dropped.swap(queue);
    }
    cv.notify_all();
  }

  void fail_with(std::string text) {
    {
      std::lock_guard lock(mu);
      // The first failure is kept, and next() goes on reporting it once the queue is empty.
      if (!failure) failure = std::move(text);
    }
    cv.notify_all();
  }

  // Hands a complete request over to next(); answers 503 itself when too many wait.
  void enqueue(Connection& c, std::string method, std::string target) {
    std::unique_lock lock(mu);
    if (queue.size() >= limits.max_queued) {
      // The lock is released before answering, so a slow client does not hold up next().
      lock.unlock();
      answer_and_close(c.fd, plain(503), limits.write_deadline);
      return;
    }
    // The exchange leaves c.fd at -1. Without it, run() would close the socket that the Incoming
    // now owns.
    queue.push_back(Incoming(std::exchange(c.fd, -1), std::move(method), std::move(target),
                             limits.write_deadline));
    lock.unlock();
    cv.notify_all();
  }

  // Reads what the connection has; false once it is finished with (answered, queued or closed).
  bool read_from(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // The peer closed its side before completing the head, so there is nobody to answer.
      if (n == 0) {
        close_fd(c.fd);
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        close_fd(c.fd);
        return false;
      }
      c.head.append(buf, static_cast<std::size_t>(n));
      const auto end = c.head.find("\r\n\r\n");
      // The 4 counts the blank line: with a limit of 8192, a head whose "\r\n\r\n" starts at 8188
      // still passes. This test comes before the size test, so body bytes that arrived with a
      // valid head do not cause a 431.
      if (end != std::string::npos && end + 4 <= limits.max_head_bytes) {
        std::string method, target;
        if (!parse_request_line(c.head, method, target)) {
          answer_and_close(c.fd, plain(400), limits.write_deadline);
          return false;
        }
        enqueue(c, std::move(method), std::move(target));
        return false;
      }
      if (c.head.size() > limits.max_head_bytes) {
        answer_and_close(c.fd, plain(431), limits.write_deadline);
        return false;
      }
    }
  }

  // False when the listener itself failed.
  bool accept_all(std::vector<Connection>& conns) {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        switch (errno) {
          case EAGAIN:
#if EAGAIN != EWOULDBLOCK
          // Compiled only where the two values differ, as equal case labels would not compile.
          case EWOULDBLOCK:
#endif
            return true;
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case EPERM:
          case ENETDOWN:
          case ENOPROTOOPT:
          case EHOSTDOWN:
          case ENONET:
          case EHOSTUNREACH:
          case EOPNOTSUPP:
          case ENETUNREACH:
            // These errors concern one incoming connection or a passing network condition, so the
            // loop tries the next one. Other errors, such as running out of descriptors, end the
            // listener.
            continue;
          default:
            fail_with(fs::errno_text(errno));
            return false;
        }
      }
      // A connection too many is accepted and closed without an answer; left pending, it would
      // keep listen_fd readable and poll would return at once each time.
      if (conns.size() >= limits.max_connections) {
        ::close(fd);
        continue;
      }
      // The time for the head runs from here and is not extended by the bytes that arrive.
      conns.push_back(Connection{fd, Clock::now() + limits.head_deadline, {}});
    }
  }

  void run() {
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      // Slots 0 and 1 are fixed, so connection i sits in slot i + 2.
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      auto soonest = Clock::now() + std::chrono::seconds(1);
      for (const auto& c : conns) {
        fds.push_back({c.fd, POLLIN, 0});
        soonest = std::min(soonest, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
      // Truncation to milliseconds would turn the last 0.4 ms into 0 and make the loop spin; the
      // added 1 carries the wait past the deadline. A deadline already passed is raised to 0
      // first, because a negative timeout would make poll wait without end.
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0) + 1));
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail_with(fs::errno_text(errno));
        break;
      }
      if (fds[0].revents != 0) break;  // close()
      if (fds[1].revents & (POLLERR | POLLNVAL)) {
        fail_with("le port d'écoute ne répond plus");
        break;
      }
      // Connections first (their indexes in `fds` follow `conns` as it was).
      std::vector<Connection> kept;
      kept.reserve(conns.size());
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Connection& c = conns[i];
        const short ev = fds[i + 2].revents;
        bool keep = true;
        if (ev != 0) keep = read_from(c);
        // Checked after the read, so a head completed in this same round is still accepted even if
        // its time has just run out.
        if (keep && now >= c.deadline) {
          answer_and_close(c.fd, plain(408), limits.write_deadline);
          keep = false;
        }
        if (keep) {
          kept.push_back(std::move(c));
        } else {
          // Has no effect on a connection already answered or queued, whose descriptor is -1 by
          // now.
          close_fd(c.fd);
        }
      }
      conns.swap(kept);
      // Accepting comes last because new connections have no slot in `fds` until the next round.
      if ((fds[1].revents & POLLIN) && !accept_all(conns)) break;
    }
    for (auto& c : conns) close_fd(c.fd);
  }
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackListener::~LoopbackListener() { close(); }

// On an early return `impl` is destroyed, and its destructor closes whatever was opened so far.
Result<std::unique_ptr<LoopbackListener>> LoopbackListener::open(Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return fail(fs::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which port() reads back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 16) != 0) {
    return fail(fs::errno_text(errno));
  }
  // Must exist before the thread starts, since run() polls it from its first round.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(fs::errno_text(errno));
  try {
    // The raw pointer stays valid when the unique_ptr is moved below, and stop() joins the thread
    // before the Impl goes away.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

// None once the listener is closed, because stop() resets listen_fd to -1.
std::optional<std::uint16_t> LoopbackListener::port() const {
  if (impl_->listen_fd < 0) return std::nullopt;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET || addr.sin_port == 0) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

Result<std::optional<LoopbackListener::Incoming>> LoopbackListener::next(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] {
    return !impl_->queue.empty() || impl_->failure.has_value() || impl_->closed;
  });
  // The queue is looked at before the failure, so requests received before the listener broke down
  // are still delivered. An empty optional means that the wait ran out with nothing to report.
  if (!impl_->queue.empty()) {
    Incoming in = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return std::optional<Incoming>(std::move(in));
  }
  if (impl_->failure) return fail(*impl_->failure);
  if (impl_->closed) return fail("écoute fermée");
  return std::optional<Incoming>();
}

// Repeating the call does nothing, so the destructor can follow an explicit close.
void LoopbackListener::close() {
  if (impl_) impl_->stop();
}

}  // namespace telva::platform
