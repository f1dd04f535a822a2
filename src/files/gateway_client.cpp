// The bridge's connection: URL, TCP, TLS, websocket handshake and the serving loop, on
// Boost.Beast. The only translation unit of the bridge that sees Beast or Asio.
#include "files/gateway_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "core/diag.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "files/fileops_io.hpp"
#include "files/net_error.hpp"
#include "shell/app_state.hpp"

namespace telva::files {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A connection that has gone silent (a sleeping laptop, a dropped network) is noticed by the
// kernel's keep-alive probes, so that the bridge reconnects instead of waiting forever.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 4;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(u, what, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

// The TLS layer's error, with the reason the server's certificate was refused when it was.
std::string handshake_error(const beast::error_code& ec, SSL* ssl) {
  std::string out = error_text(ec);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    out += " : ";
    out += X509_verify_cert_error_string(verify);
  }
  ERR_clear_error();
  return out;
}

void keep_alive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
}

// The addresses of the endpoint's host. "localhost" is this computer's own loopback addresses,
// never the resolver's answer: a hosts file or a name server could put another machine behind
// the name, and a clear connection is only allowed to this computer.
Result<std::vector<tcp::endpoint>> addresses_of(asio::io_context& io,
                                                const GatewayEndpoint& endpoint) {
  tcp::resolver resolver(io);
  beast::error_code ec;
  std::vector<tcp::endpoint> out;
  if (text::ascii_iequals(endpoint.host, "localhost")) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      auto found = resolver.resolve(loopback, endpoint.port, tcp::resolver::numeric_host, ec);
      if (ec) continue;
      for (const auto& entry : found) out.push_back(entry.endpoint());
    }
  } else {
    auto found = resolver.resolve(endpoint.host, endpoint.port, ec);
    for (const auto& entry : found) out.push_back(entry.endpoint());
  }
  if (out.empty() && ec) {
    return fail("résolution de « " + endpoint.host + " » impossible : " + error_text(ec));
  }
  if (out.empty()) return fail("aucune adresse pour « " + endpoint.host + " »");
  return out;
}

// Connects to the first address of the endpoint's host that accepts.
Status connect_tcp(asio::io_context& io, tcp::socket& socket, const GatewayEndpoint& endpoint) {
  auto addresses = addresses_of(io, endpoint);
  if (!addresses) return fail(addresses.error());
  beast::error_code ec;
  for (const tcp::endpoint& address : *addresses) {
    // Made here with SOCK_CLOEXEC: a child process must not inherit the connection.
    const int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, asio::error::get_system_category());
      continue;
    }
    socket.assign(address.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.connect(address, ec);
    if (!ec) {
      keep_alive(socket);
      return {};
    }
    beast::error_code ignored;
    socket.close(ignored);
  }
  return fail(error_text(ec));
}

// "200 ms", "30 s"
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Runs one asynchronous step (`start` is given the completion handler) on the bridge's runtime
// and waits for it; past `limit` the socket is closed, which ends the step, and the error says
// that the gateway did not answer during `step`.
template <class Start>
Status with_deadline(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit,
                     std::string_view step, Start start,
                     const std::function<std::string(const beast::error_code&)>& describe) {
  beast::error_code result;
  bool done = false;
  bool expired = false;
  asio::steady_timer timer(io);
  timer.expires_after(limit);
  timer.async_wait([&](const beast::error_code& ec) {
    if (ec || done) return;
    expired = true;
    beast::error_code ignored;
    socket.close(ignored);
  });
  start([&](const beast::error_code& ec) {
    result = ec;
    done = true;
    timer.cancel();
  });
  io.restart();
  io.run();
  if (expired) {
    return fail("la gateway n'a pas répondu dans le délai de " + duration_text(limit) + " (" +
                std::string(step) + ")");
  }
  if (result) return fail(describe(result));
  return {};
}

// One message, read a part at a time: its text, or nothing once it has passed
// kMaxBridgeMessageBytes (it is still read to its end, without being kept).
struct Message {
  std::optional<std::string> text;
  bool is_text = false;
};

template <class Stream>
beast::error_code read_message(websocket::stream<Stream>& ws, Message& message) {
  constexpr std::size_t kPart = 64 * 1024;
  message = {std::string(), false};
  beast::flat_buffer buffer;
  beast::error_code ec;
  do {
    ws.read_some(buffer, kPart, ec);
    if (ec) return ec;
    if (message.text) {
      if (message.text->size() + buffer.size() > kMaxBridgeMessageBytes) {
        message.text.reset();
      } else {
        message.text->append(beast::buffers_to_string(buffer.data()));
      }
    }
    buffer.consume(buffer.size());
  } while (!ws.is_message_done());
  message.is_text = ws.got_text();
  return ec;
}

// The websocket on an established stream: handshake, then one request at a time until the
// connection ends.
template <class Stream>
Status serve_websocket(asio::io_context& io, websocket::stream<Stream>& ws,
                       const GatewayConfig& config, const GatewayEndpoint& endpoint,
                       const shell::WorkingFolderSlot& working_dir) {
  beast::error_code ec;
  // Only the handshake's own fields: Host, Upgrade, Connection, Sec-WebSocket-Key and
  // Sec-WebSocket-Version. The client certificate is the only credential.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  auto opened = with_deadline(
      io, beast::get_lowest_layer(ws), config.handshake_timeout, "ouverture du websocket",
      [&](auto handler) { ws.async_handshake(endpoint.host_field, endpoint.target, handler); },
      error_text);
  if (!opened) return opened;
  diag::write(diag::kGateway, "connecté à " + gateway_url_for_log(config.url));

  // The size of a message is bounded here, part by part, so that a longer one can be answered.
  ws.read_message_max(0);
  Message message;
  for (;;) {
    ec = read_message(ws, message);
    if (ec == websocket::error::closed) return {};
    if (ec) return fail(error_text(ec));
    if (!message.is_text) continue;
    const std::string reply = gateway_response_text(
        message.text ? handle_gateway_request(*message.text, working_dir)
                     : GatewayResponse{"?", std::nullopt, std::string(kMessageTooLongText)});
    ws.text(true);
    ws.write(asio::buffer(reply), ec);
    if (ec) return fail(error_text(ec));
  }
}

Status serve_tls(asio::io_context& io, GatewayTls tls, const GatewayConfig& config,
                 const GatewayEndpoint& endpoint, const shell::WorkingFolderSlot& working_dir) {
  asio::ssl::context context(tls.release());
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, context);
  SSL* ssl = ws.next_layer().native_handle();

  // The server's name: verified against its certificate, and sent as SNI when it is a name.
  beast::error_code not_ip;
  asio::ip::make_address(endpoint.host, not_ip);
  if (not_ip) {
    if (SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1 ||
        SSL_set1_host(ssl, endpoint.host.c_str()) != 1) {
      ERR_clear_error();
      return fail("nom de serveur invalide : « " + endpoint.host + " »");
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str()) != 1) {
    ERR_clear_error();
    return fail("adresse de serveur invalide : « " + endpoint.host + " »");
  }

  if (auto connected = connect_tcp(io, beast::get_lowest_layer(ws), endpoint); !connected) {
    return connected;
  }
  auto secured = with_deadline(
      io, beast::get_lowest_layer(ws), config.handshake_timeout, "poignée de main TLS",
      [&](auto handler) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, handler); },
      [ssl](const beast::error_code& ec) { return handshake_error(ec, ssl); });
  if (!secured) return secured;
  return serve_websocket(io, ws, config, endpoint, working_dir);
}

Status serve_plain(asio::io_context& io, const GatewayConfig& config,
                   const GatewayEndpoint& endpoint, const shell::WorkingFolderSlot& working_dir) {
  websocket::stream<tcp::socket> ws(io);
  if (auto connected = connect_tcp(io, ws.next_layer(), endpoint); !connected) return connected;
  return serve_websocket(io, ws, config, endpoint, working_dir);
}

}  // namespace

std::string gateway_url_for_log(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<GatewayEndpoint> parse_gateway_url(std::string_view url) {
  // The URL is never repeated in these errors: it may carry user information.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("mémoire insuffisante");
  const std::string owned(url);
  if (owned.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return fail("adresse de la gateway illisible");
  }
  GatewayEndpoint out;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme == "ws") {
    out.tls = false;
  } else {
    return fail("schéma d'adresse non pris en charge : « " + scheme + " »");
  }
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("adresse de la gateway sans hôte");
  if (!out.tls && !http::is_loopback_host(*host)) return fail(std::string(kPlainRemoteRefused));
  const auto port = url_part(u.get(), CURLUPART_PORT);
  out.host_field = *host;
  if (port) out.host_field += ":" + *port;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  out.host = std::move(*host);
  out.port = port.value_or(out.tls ? "443" : "80");
  out.target = url_part(u.get(), CURLUPART_PATH).value_or("");
  if (out.target.empty()) out.target = "/";
  if (auto query = url_part(u.get(), CURLUPART_QUERY)) out.target += "?" + *query;
  return out;
}

Status gateway_serve(const GatewayConfig& config, const shell::WorkingFolderSlot& working_dir) {
  try {
    // Also for "ws": the three files must be there and hold what a TLS connection needs.
    auto tls = load_gateway_tls(config);
    if (!tls) return fail(tls.error());
    auto endpoint = parse_gateway_url(config.url);
    if (!endpoint) return fail(endpoint.error());
    asio::io_context io(1);
    if (endpoint->tls) return serve_tls(io, std::move(*tls), config, *endpoint, working_dir);
    return serve_plain(io, config, *endpoint, working_dir);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void gateway_reconnect_loop(const GatewayConfig& config, const shell::WorkingFolderSlot& working_dir,
                            const GatewayLoopOptions& options) {
  Sleeper& sleeper = options.sleeper ? *options.sleeper : Sleeper::real();
  for (std::size_t attempt = 1;; ++attempt) {
    auto served = gateway_serve(config, working_dir);
    if (served) {
      diag::write(diag::kGateway, "connexion fermée par la gateway");
    } else {
      diag::write(diag::kGateway, "erreur de connexion : " + served.error());
    }
    if (options.max_attempts != 0 && attempt >= options.max_attempts) return;
    sleeper.sleep(kGatewayRetryDelay);
    diag::write(diag::kGateway, "nouvelle tentative de connexion…");
  }
}

void gateway_thread_main(GatewayConfig config,
                         std::shared_ptr<shell::WorkingFolderSlot> working_dir) {
  if (!working_dir) return;
  gateway_reconnect_loop(config, *working_dir);
}

}  // namespace telva::files
