// The websocket bridge: the application dials out to the platform's endpoint (GATEWAY_URL),
// proves its identity with a client certificate, and answers the JSON requests that arrive on
// that connection with the folder-confined file operations of fileops.hpp: report the working
// folder, list a directory, read or write a text file or a Word document. It never sends
// anything that was not asked for.
//
// One thread runs everything: connection attempts one after another, 3 s apart, without limit;
// on a connection, requests one at a time, each reply written and flushed before the next
// message is read, so replies come back in arrival order. The working-folder slot is the only
// state shared with the rest of the application; it is read afresh for every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

struct ssl_ctx_st;

namespace telva::shell {
class WorkingFolderSlot;
}

namespace telva::files {

// The bridge's settings, read once from the environment and kept for the thread's life.
struct GatewayConfig {
  std::string url;   // "wss://…" (websocket over TLS) or "ws://…" (plain TCP)
  std::string cert;  // PEM file: the client's certificate chain, its own certificate first
  std::string key;   // PEM file: the client's PKCS #8 private key
  std::string ca;    // PEM file: the only roots trusted for the server's certificate
  // How long the gateway may take over the TLS handshake, and again over the websocket's
  // opening handshake, before the attempt ends: a gateway that stays silent is tried again.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
};

inline constexpr std::chrono::milliseconds kGatewayRetryDelay{3000};

// --- Requests --------------------------------------------------------------------------------

// The reply to one request: exactly one of `result` and `error` is set.
struct GatewayResponse {
  std::string id;  // the request's id, or "?" when the message was not a valid request
  std::optional<Json> result;
  std::optional<std::string> error;
};

// Compact JSON with the members in the order id, then result or error.
std::string gateway_response_text(const GatewayResponse& response);

// The longest message the bridge takes: a longer one is read to its end without being kept and
// answered with kMessageTooLongText (id "?"). The message is then read within the bounds of
// the platform's replies (platform::kReplyLimits), so that its memory stays a small multiple
// of its size.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{16} << 20;
inline constexpr std::string_view kMessageTooLongText =
    "requête invalide : message de plus de 16 Mio";

// Answers one text message: {id, method, params} (or the same three as an array).
GatewayResponse handle_gateway_request(std::string_view text,
                                       const shell::WorkingFolderSlot& working_dir);

// The `path` member of `params` when it is a string (untrimmed), else `fallback`.
std::string param_path(const Json& params, std::string_view fallback = "");
// {"ok": true}
Json ok_result();
// {"content": text}
Json content_result(std::string text);
// "aucune clé privée trouvée dans le fichier fourni"
std::string no_private_key_error();

// --- Connection ------------------------------------------------------------------------------

// The TLS client settings of one attempt: the roots of the CA file only, the client's chain and
// key, the server verified against those roots. Owns an OpenSSL context.
class GatewayTls {
 public:
  explicit GatewayTls(ssl_ctx_st* ctx) : ctx_(ctx) {}
  GatewayTls(GatewayTls&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  GatewayTls& operator=(GatewayTls&&) = delete;
  GatewayTls(const GatewayTls&) = delete;
  ~GatewayTls();

  // Hands the context over; this object no longer frees it.
  ssl_ctx_st* release();

 private:
  ssl_ctx_st* ctx_;
};

// Reads the three PEM files (again on every attempt, so a corrected file counts at once) and
// builds the TLS client settings. Errors: the file's I/O error (the file is not named), a
// malformed PEM block, a certificate or key that the TLS library refuses, or
// no_private_key_error() when the key file holds no PKCS #8 key.
Result<GatewayTls> load_gateway_tls(const GatewayConfig& config);

// Where one attempt connects, from the configured URL.
struct GatewayEndpoint {
  bool tls = true;         // "wss"
  std::string host;        // for name resolution and the TLS server name (IPv6 without [])
  std::string port;        // the explicit port, else 443 (wss) or 80 (ws)
  std::string host_field;  // the Host header: the authority without user information
  std::string target;      // path and query, "/" for an empty path
};
// A "ws" URL is refused unless its host is this computer (as http:// for the platform): the
// folder's files would otherwise cross the network in clear.
inline constexpr std::string_view kPlainRemoteRefused =
    "connexion en clair refusée : une adresse « ws:// » n'est admise que vers cet ordinateur "
    "(localhost, 127.0.0.1, ::1) ; utilisez « wss:// »";

// The URL as configured, less any user information (it may hold a password): how the log
// names the endpoint.
std::string gateway_url_for_log(std::string_view url);
Result<GatewayEndpoint> parse_gateway_url(std::string_view url);

// One connection: TLS settings, TCP, TLS handshake (wss), websocket handshake, then requests
// until the connection ends. Success means the platform closed the connection; an error's
// text is what the log line shows. Never throws.
Status gateway_serve(const GatewayConfig& config, const shell::WorkingFolderSlot& working_dir);

struct GatewayLoopOptions {
  Sleeper* sleeper = nullptr;  // default: the real one
  // 0: without limit, as in the application. Tests stop the loop after this many attempts.
  std::size_t max_attempts = 0;
};

// Serves, logs how the connection ended, waits 3 s, logs the new attempt, and again.
void gateway_reconnect_loop(const GatewayConfig& config, const shell::WorkingFolderSlot& working_dir,
                            const GatewayLoopOptions& options = {});

// The bridge thread's body: the reconnect loop for the life of the process.
void gateway_thread_main(GatewayConfig config,
                         std::shared_ptr<shell::WorkingFolderSlot> working_dir);

}  // namespace telva::files
