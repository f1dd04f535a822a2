/*
 * Runs a websocket server on one background thread and queues each finished connection for the
 * test thread. The server thread polls the listener, accepts a socket, does the TLS handshake if
 * asked and reads the upgrade request, one client at a time, then wraps the stream in a peer
 * object that carries its own io_context. From there, whoever holds the peer drives its I/O by
 * running that context. The mutex in the shared state guards the queue, the set of open
 * descriptors and the failure record; peers keep that state alive through a shared pointer.
 */
#include "ws_test_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace telva::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string pki(const std::string& name) { return std::string(TELVA_PKI_DIR) + "/" + name; }

}  // namespace

// Field names compare without regard to ASCII case, so "authorization" finds "Authorization"; when
// a name was sent twice, the first value wins.
std::optional<std::string> UpgradeRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct WsTestServer::State : std::enable_shared_from_this<WsTestServer::State> {
  explicit State(WsServerOptions o) : options(std::move(o)), tls(asio::ssl::context::tls_server) {}

  WsServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<WsPeer>> ready;
  std::set<int> live;  // descriptors of connections not yet closed
  // Counts failed TLS handshakes, upgrade requests that could not be read and websocket accepts
  // that failed; a deliberately refused upgrade is not counted.
  int failed = 0;
  std::string last_failure;

  void track(int fd) {
    std::lock_guard lock(mu);
    live.insert(fd);
  }
  void untrack(int fd) {
    std::lock_guard lock(mu);
    live.erase(fd);
  }
  void failure(const std::string& why) {
    std::lock_guard lock(mu);
    ++failed;
    last_failure = why;
  }
  // shutdown makes a blocked read or write on the socket return but leaves the descriptor open for
  // its own stream to close.
  void cut_all() {
    std::lock_guard lock(mu);
    for (int fd : live) ::shutdown(fd, SHUT_RDWR);
  }

  void loop();
  template <class Stream>
  void finish_upgrade(std::unique_ptr<asio::io_context>& io, websocket::stream<Stream>& ws, int fd);
};

namespace {

template <class Stream>
class PeerImpl : public WsPeer {
 public:
  PeerImpl(std::unique_ptr<asio::io_context> io, websocket::stream<Stream> ws, UpgradeRequest req,
           std::shared_ptr<WsTestServer::State> state, int fd)
      : io_(std::move(io)), ws_(std::move(ws)), request_(std::move(req)), state_(state), fd_(fd) {}

  // The destructor body runs before ws_ is destroyed, so destroying the stream cannot free a
  // descriptor number that is still in the live set; cut_all would otherwise shut down whatever
  // had reused it.
  ~PeerImpl() override { state_->untrack(fd_); }

  const UpgradeRequest& request() const override { return request_; }

  void send_text(const std::string& text) override { write(text, true); }
  void send_binary(const std::string& bytes) override { write(bytes, false); }

  void ping() override {
    run([&](auto done) { ws_.async_ping({}, [done](beast::error_code ec) { done(ec); }); },
        std::chrono::seconds(20));
  }

  void pong() override {
    run([&](auto done) { ws_.async_pong({}, [done](beast::error_code ec) { done(ec); }); },
        std::chrono::seconds(20));
  }

  // Skips binary messages and waits again, each time with an empty buffer and the full limit.
  std::optional<std::string> read_text(std::chrono::seconds limit) override {
    for (;;) {
      beast::flat_buffer buffer;
      auto ec = run(
          [&](auto done) {
            ws_.async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); });
          },
          limit);
      if (ec) return std::nullopt;
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }

  void close() override {
    run(
        [&](auto done) {
          ws_.async_close(websocket::close_code::normal,
                          [done](beast::error_code ec) { done(ec); });
        },
        std::chrono::seconds(20));
  }

 private:
  void write(const std::string& data, bool text) {
    ws_.text(text);
    auto ec = run(
        [&](auto done) {
          ws_.async_write(asio::buffer(data), [done](beast::error_code e, std::size_t) { done(e); });
        },
        std::chrono::seconds(20));
    if (ec) throw std::runtime_error("websocket write failed: " + ec.message());
  }

  // Runs one asynchronous operation on this connection's own context, for at most `limit`.
  template <class Start>
  beast::error_code run(Start start, std::chrono::seconds limit) {
    // The completion handler writes into this local and the operation may use the caller's buffer,
    // so run must not return while the operation is pending. On a timeout the socket's operations
    // are cancelled and the context runs until the aborted handler has been called; only then is
    // timed_out returned.
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec) { result = ec; });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this reset.
    io_->restart();
    io_->run_for(limit);
    if (result) return *result;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    io_->restart();
    io_->run();
    return asio::error::timed_out;
  }

  // Declared before ws_ so that it is destroyed after it: the stream's socket is registered with
  // this context.
  std::unique_ptr<asio::io_context> io_;
  websocket::stream<Stream> ws_;
  UpgradeRequest request_;
  std::shared_ptr<WsTestServer::State> state_;
  int fd_;
};

}  // namespace

template <class Stream>
void WsTestServer::State::finish_upgrade(std::unique_ptr<asio::io_context>& io,
                                         websocket::stream<Stream>& ws, int fd) {
  // io is a reference because ownership moves only on success. On each early return the caller
  // still owns the context and the stream, and the descriptor is untracked before they go.
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(ws.next_layer(), buffer, req, ec);
  if (ec) {
    untrack(fd);
    return failure("upgrade request: " + ec.message());
  }
  UpgradeRequest recorded;
  recorded.method = std::string(req.method_string());
  recorded.target = std::string(req.target());
  for (const auto& field : req) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // A refused client gets a complete 403 response and no peer is queued for it, so a test waiting
  // in accept for that client gets nullptr at its limit.
  if (options.refuse_upgrade) {
    http::response<http::string_body> res{http::status::forbidden, 11};
    res.body() = "no";
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    untrack(fd);
    return;
  }
  ws.accept(req, ec);
  if (ec) {
    untrack(fd);
    return failure("websocket accept: " + ec.message());
  }
  auto peer = std::make_unique<PeerImpl<Stream>>(std::move(io), std::move(ws), std::move(recorded),
                                                 shared_from_this(), fd);
  std::lock_guard lock(mu);
  ready.push_back(std::move(peer));
  cv.notify_all();
}

void WsTestServer::State::loop() {
  while (!stopping) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed while no client connects; a
    // bare accept would block.
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    auto peer_io = std::make_unique<asio::io_context>();
    tcp::socket socket(*peer_io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    const int fd = socket.native_handle();
    track(fd);
    if (options.tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        failure("tls: " + ec.message());
        untrack(fd);
        continue;
      }
      finish_upgrade(peer_io, ws, fd);
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      finish_upgrade(peer_io, ws, fd);
    }
  }
}

WsTestServer::WsTestServer(WsServerOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  State& s = *state_;
  if (s.options.tls) {
    s.tls.use_certificate_chain_file(pki(s.options.cert));
    s.tls.use_private_key_file(pki(s.options.key), asio::ssl::context::pem);
    if (s.options.require_client_cert) {
      s.tls.load_verify_file(pki(s.options.client_ca));
      s.tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Port 0 lets the system pick a free port, read back after bind. Listening starts before the
  // thread does, so a client may connect as soon as the constructor returns.
  const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.thread = std::thread([state = state_] { state->loop(); });
}

WsTestServer::~WsTestServer() {
  // The flag ends the loop at its next test, and cutting the sockets wakes it from a handshake or
  // read on a silent client, which would otherwise hold up the join.
  state_->stopping = true;
  state_->cut_all();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mu);
  state_->ready.clear();
}

std::uint16_t WsTestServer::port() const { return state_->port; }

std::string WsTestServer::url(const std::string& path) const {
  return std::string(state_->options.tls ? "wss" : "ws") + "://" + state_->options.address + ":" +
         std::to_string(state_->port) + path;
}

std::unique_ptr<WsPeer> WsTestServer::accept(std::chrono::seconds limit) {
  std::unique_lock lock(state_->mu);
  // The predicate lets a connection queued before the call count at once and ignores spurious
  // wake-ups; peers come out in the order their handshakes finished.
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->ready.empty(); })) return nullptr;
  auto peer = std::move(state_->ready.front());
  state_->ready.pop_front();
  return peer;
}

int WsTestServer::failed_handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->failed;
}

std::string WsTestServer::last_failure() const {
  std::lock_guard lock(state_->mu);
  return state_->last_failure;
}

void WsTestServer::cut_all() { state_->cut_all(); }

}  // namespace telva::testing
