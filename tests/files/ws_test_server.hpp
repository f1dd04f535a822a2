// A websocket server for the bridge's tests, in the role of the platform: listens on a free
// loopback port, with TLS and a required client certificate from the test PKI (or plain TCP),
// records each upgrade request, and hands every accepted connection to the test, which then
// sends requests and reads replies with a time limit (a missing reply fails, never hangs).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telva::testing {

struct WsServerOptions {
  bool tls = true;
  bool require_client_cert = true;
  std::string address = "127.0.0.1";
  // The server's certificate and key, and the CA its clients must come from (file names in
  // the test PKI).
  std::string cert = "server.pem";
  std::string key = "server.key";
  std::string client_ca = "ca.pem";
  // Answer the upgrade with 403 instead of switching to the websocket.
  bool refuse_upgrade = false;
};

struct UpgradeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::optional<std::string> header(const std::string& name) const;
};

// One accepted websocket connection, driven by the test thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual const UpgradeRequest& request() const = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void ping() = 0;
  virtual void pong() = 0;
  // The next text message; nullopt on an error, a close or after `limit` (the connection is
  // then unusable).
  virtual std::optional<std::string> read_text(
      std::chrono::seconds limit = std::chrono::seconds(20)) = 0;
  // Sends a close frame and waits for the peer's answer.
  virtual void close() = 0;
};

class WsTestServer {
 public:
  explicit WsTestServer(WsServerOptions options = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "{wss|ws}://{address}:{port}{path}"
  std::string url(const std::string& path = "/") const;

  // The next connection whose websocket handshake succeeded; nullptr after `limit`.
  std::unique_ptr<WsPeer> accept(std::chrono::seconds limit = std::chrono::seconds(20));
  // Connections whose TLS handshake failed on this side, and the last reason.
  int failed_handshakes() const;
  std::string last_failure() const;
  // Shuts every live connection down at once (any thread): a client blocked on one of them
  // sees it fail.
  void cut_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace telva::testing
