// The loopback server's network side on Boost.Beast: the listener, connections read side by
// side on one thread, each request handled in turn. The only translation unit of the server
// that sees Beast or Asio.
#include "files/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "core/diag.hpp"
#include "files/net_error.hpp"
#include "shell/app_state.hpp"

namespace telva::files {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The body of a refused request is read (so the connection can go on) only up to this size.
constexpr std::uint64_t kMaxRefusedBodyBytes = std::uint64_t{64} << 10;
constexpr std::uint32_t kMaxHeadBytes = 16 << 10;
// A connection that sends nothing for this long is closed, so no client can hold a slot.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kTransferTimeout = std::chrono::minutes(5);
// After a failure to accept for lack of descriptors or memory, the listener waits this long.
constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

struct LocalServer::Impl {
  explicit Impl(LocalServerSettings s) : settings(std::move(s)) {}

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  LocalServerSettings settings;
  std::uint16_t port = 0;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, LocalServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() { read_head(); }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // An announced length past the limit stops the head's reading; such a request is still
    // judged on its head (route, token) before it is refused as too large.
    parser_->body_limit(server_.settings.max_body_bytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  std::vector<LocalHeader> headers() const {
    std::vector<LocalHeader> out;
    for (const auto& field : parser_->get()) {
      out.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return out;
  }

  std::optional<LocalResponse> refusal() const {
    const auto& request = parser_->get();
    return refuse_local_request(sv(request.method_string()), sv(request.target()), headers(),
                                server_.settings.write_token);
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      auto refused = refusal();
      return send(refused ? std::move(*refused) : too_large(), false);
    }
    if (ec) return close();
    const auto& request = parser_->get();
    const bool expects_continue = beast::iequals(request[http::field::expect], "100-continue");
    const auto length = parser_->content_length();
    if (auto refused = refusal()) {
      // The body of a refused request is not wanted; a small one is read so that the
      // connection can serve the next request, a large one ends the connection.
      // A reply to HEAD would carry a body its client does not read: the connection ends.
      if (expects_continue || request.method() == http::verb::head ||
          (length && *length > kMaxRefusedBodyBytes)) {
        return send(std::move(*refused), false);
      }
      parser_->body_limit(kMaxRefusedBodyBytes);
      return read_body(std::move(*refused));
    }
    if (expects_continue) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(kTransferTimeout);
      http::async_write(stream_, *go_on,
                        [self = shared_from_this(), go_on](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_body(std::nullopt);
                        });
      return;
    }
    read_body(std::nullopt);
  }

  static LocalResponse too_large() {
    return json_error_response(400, "lecture du corps impossible : corps de requête trop volumineux");
  }

  // Reads the rest of the request, then answers it (or answers `refused`).
  void read_body(std::optional<LocalResponse> refused) {
    stream_.expires_after(kTransferTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), refused = std::move(refused)](
                         beast::error_code ec, std::size_t) mutable {
                       self->on_body(ec, std::move(refused));
                     });
  }

  void on_body(beast::error_code ec, std::optional<LocalResponse> refused) {
    if (refused) return send(std::move(*refused), !ec && parser_->get().keep_alive());
    if (ec == http::error::body_limit) return send(too_large(), false);
    if (ec) return close();
    auto message = parser_->release();
    LocalRequest request{std::string(message.method_string()), std::string(message.target()), {},
                         std::move(message.body())};
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // Handled right here, on the server's one thread: requests are carried out one at a time.
    LocalResponse response;
    try {
      response = route_local_request(request, *server_.settings.working_dir,
                                     server_.settings.write_token, server_.port);
    } catch (const std::exception& e) {
      response = json_error_response(400, e.what());
    }
    send(std::move(response), message.keep_alive());
  }

  void send(LocalResponse response, bool keep_alive) {
    auto reply = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), 11);
    reply->set(http::field::content_type,
               beast::string_view(kContentTypeJson.data(), kContentTypeJson.size()));
    for (const auto& header : response.headers) reply->insert(header.name, header.value);
    reply->body() = std::move(response.body);
    reply->keep_alive(keep_alive);
    reply->prepare_payload();
    stream_.expires_after(kTransferTimeout);
    http::async_write(stream_, *reply,
                      [self = shared_from_this(), reply, keep_alive](beast::error_code ec,
                                                                     std::size_t) {
                        // A reply that cannot be sent is dropped with its connection.
                        if (ec || !keep_alive) return self->close();
                        self->read_head();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  LocalServer::Impl& server_;
};

}  // namespace

void LocalServer::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      diag::write(diag::kApp, "serveur local arrêté : " + error_text(ec));
      return;
    }
    // accept4 so the connection is not inherited by child processes.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        return accept();
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      diag::write(diag::kApp, "serveur local arrêté : " + IoError::from_errno(err).text);
      return;
    }
    tcp::socket socket(io);
    beast::error_code assign_ec;
    socket.assign(tcp::v4(), fd, assign_ec);
    if (assign_ec) {
      ::close(fd);
    } else {
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalServer::~LocalServer() = default;

std::expected<std::unique_ptr<LocalServer>, BindFailure> LocalServer::bind(
    LocalServerSettings settings) {
  try {
    if (!settings.working_dir) settings.working_dir = std::make_shared<shell::WorkingFolderSlot>();
    auto impl = std::make_unique<Impl>(std::move(settings));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl->settings.port);
    // Made here with SOCK_CLOEXEC: a child process must not keep the port bound.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(BindFailure{false, IoError::from_errno(errno).text});
    beast::error_code ec;
    impl->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(BindFailure{false, error_text(ec)});
    }
    // Connections of an earlier run that linger in TIME_WAIT must not look like a second
    // instance; a listener that is really there still refuses the bind.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl->acceptor.native_non_blocking(true, ec);
    if (ec) {
      return std::unexpected(BindFailure{ec == asio::error::address_in_use, error_text(ec)});
    }
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return std::unexpected(BindFailure{false, error_text(ec)});
    impl->accept();
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(BindFailure{false, e.what()});
  }
}

std::uint16_t LocalServer::port() const { return impl_->port; }

void LocalServer::run() {
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    diag::write(diag::kApp, std::string("serveur local arrêté : ") + e.what());
  }
}

void LocalServer::stop() { impl_->io.stop(); }

std::string bind_failure_message(const BindFailure& failure, std::uint16_t port) {
  if (failure.address_in_use) {
    return "Une autre instance de l'application est déjà lancée.\n\nCette fenêtre va se fermer : "
           "utilisez l'instance déjà ouverte.";
  }
  return "Impossible de démarrer le serveur local de l'application (port " + std::to_string(port) +
         ") : " + failure.text + "\n\nL'application va se fermer.";
}

void local_server_main(LocalServerSettings settings, Dialogs& dialogs, AppControl& app) {
  const std::uint16_t port = settings.port;
  auto server = LocalServer::bind(std::move(settings));
  if (!server) {
    diag::write(diag::kApp, "impossible de démarrer le serveur local (port " +
                                std::to_string(port) + ") : " + server.error().text);
    dialogs.message("Impossible de démarrer", bind_failure_message(server.error(), port),
                    DialogLevel::warning);
    app.exit(1);
    return;
  }
  (*server)->run();
}

}  // namespace telva::files
