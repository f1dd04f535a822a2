// The HTTPS transport (libcurl). One `Client` is shared by every thread that talks to the
// platform; it keeps its open connections for reuse. A request is formed with `Request`, sent
// with `Client::send`, and answered with the complete reply (head and whole body) or with an
// `Error` that says, from what the transport itself observed, how the exchange failed:
// no connection could be made, an established connection broke, the request's own deadline
// passed, or something else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace telva::http {

struct Header {
  std::string name;
  std::string value;
};

// --- Errors ---------------------------------------------------------------------------------

// Kinds of input/output failure on an established connection.
enum class IoKind {
  connection_reset,
  connection_aborted,
  not_connected,
  broken_pipe,
  timed_out,
  unexpected_eof,
  other,
};

enum class CauseKind {
  message,         // a plain explanation
  connect,         // no connection could be established (name, TCP, TLS handshake, connect time-out)
  io,              // an established connection failed; `io` says how
  client_timeout,  // the request's own deadline passed (waiting for the head, or for the body)
  // The server refused the TLS connection over this computer's certificate: it asked for one
  // that was not presented, or did not accept the one presented (a TLS alert that says so, or
  // the connection ended after this computer answered the server's request for a certificate
  // and before the server said anything more).
  client_certificate,
  // This computer could not verify the server's certificate (an authority it does not trust,
  // a name that does not match): no request was sent.
  server_certificate,
};

// How the user names the settings that give a client its TLS material, for the texts that say
// which one to mend when a certificate is at fault (empty: the caller's own words).
struct TlsSettingNames {
  std::string certificate;  // this computer's certificate
  std::string key;          // its private key
  std::string authority;    // the authority trusted for the server's certificate
};

struct Cause {
  CauseKind kind = CauseKind::message;
  std::string text;
  IoKind io = IoKind::other;  // meaningful for CauseKind::io
};

struct Error {
  std::string text;           // the error's own text
  std::vector<Cause> causes;  // from the outermost to the root cause; `text` is not repeated
  bool unbuildable = false;   // the request could not be formed and never left
  TlsSettingNames settings;   // the client's, for the texts of certificate failures

  bool has(CauseKind kind) const;
  bool has_io(IoKind kind) const;
  bool is_connect() const { return has(CauseKind::connect); }
  bool is_client_certificate() const { return has(CauseKind::client_certificate); }
  bool is_server_certificate() const { return has(CauseKind::server_certificate); }
  // The client's deadline, or an input/output time-out.
  bool is_timeout() const { return has(CauseKind::client_timeout) || has_io(IoKind::timed_out); }
  // "{text} (cause : a ; b)" with empty and repeated cause texts left out.
  std::string full_text() const;
};

// --- Requests -------------------------------------------------------------------------------

// A request being formed. Forming never fails on the spot: a URL that does not parse, a method
// that is not an HTTP token or a header with forbidden bytes makes the request unbuildable,
// and `Client::send` then answers that error without sending anything.
class Request {
 public:
  Request(std::string_view method, std::string_view url);
  // A request that could not be formed, for `cause` (an identifier that cannot go into a path,
  // for example).
  static Request unbuildable(std::string_view method, std::string cause);

  // Header values may not hold control characters other than tab (nor DEL); names must be
  // HTTP tokens. The value never appears in an error text.
  Request& header(std::string_view name, std::string_view value);
  Request& bearer_auth(std::string_view token);
  // The body as bytes; no Content-Type is added.
  Request& body(std::string bytes);
  // The value written compactly (object keys in ascending byte order), with Content-Type
  // "application/json" unless the request already has one.
  Request& json(const Json& value);
  // In place of the client's time-out, for this request.
  Request& timeout(std::chrono::milliseconds t);
  // The time-out bounds the whole exchange, from the start of the request to the end of the
  // body, instead of bounding the wait for the head and then the reading of the body.
  Request& whole_exchange_timeout();
  // Follows up to `max` redirects (3xx replies with a Location), to https addresses only; a
  // redirect elsewhere, or one more, fails the request. By default a redirect is the reply.
  Request& follow_redirects(int max);
  // Refuses a reply whose body grows past `bytes` (the transfer stops there).
  Request& max_body(std::size_t bytes);
  // Marks the request unbuildable for a reason found while forming it (an identifier that
  // cannot go into a path, for example). The first reason is the one reported.
  Request& refuse(std::string cause);

  bool buildable() const { return !error_.has_value(); }
  const std::optional<Error>& build_error() const { return error_; }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // The URL's path, followed by "?" and the query when it has one (no scheme, host or
  // fragment). Empty for an unbuildable URL.
  const std::string& path_and_query() const { return path_and_query_; }
  // scheme://host[:port]/path, for error texts (the query may carry user text).
  const std::string& display_url() const { return display_url_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> header_value(std::string_view name) const;
  const std::optional<std::string>& body() const { return body_; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  std::optional<std::size_t> max_body() const { return max_body_; }
  bool timeout_covers_body() const { return whole_exchange_timeout_; }
  int max_redirects() const { return max_redirects_; }

 private:
  Request() = default;

  std::string method_;
  std::string url_;
  std::string path_and_query_;
  std::string display_url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::size_t> max_body_;
  bool whole_exchange_timeout_ = false;
  int max_redirects_ = 0;
  std::optional<Error> error_;
};

// Whether a header value may be sent: no byte below 0x20 but tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);
// Whether a text is an HTTP token (header names, methods).
bool is_token(std::string_view s);

// An absolute http or https address as the transport reads it: the scheme in lower case and
// the host (an IPv6 address in brackets). None for anything else: another scheme, a relative
// address, no host, spaces or control characters.
struct WebAddress {
  std::string scheme;
  std::string host;
};
std::optional<WebAddress> parse_web_address(std::string_view url);

// Whether a host of parse_web_address names this computer: the name "localhost" (in any
// case, without a final dot), an address of 127.0.0.0/8, ::1, or an IPv4-mapped loopback
// address. Who connects to "localhost" connects to a loopback address without asking the
// resolver.
bool is_loopback_host(std::string_view host);

// --- Replies --------------------------------------------------------------------------------

struct Response {
  int status = 0;
  std::string version;          // "HTTP/1.1", "HTTP/2", ...
  std::vector<Header> headers;  // in the order received
  std::string url;              // the final URL
  std::string body;             // every byte of the body

  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// --- TLS material ---------------------------------------------------------------------------

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its decoded bytes, wiped on
// destruction since a block may hold a key.
struct PemSection {
  std::string name;
  bool has_header = false;  // "Proc-Type"/"DEK-Info" lines: an encrypted legacy key
  std::string der;
  PemSection() = default;
  PemSection(PemSection&&) = default;
  PemSection& operator=(PemSection&&) = default;
  ~PemSection();
};

// Every PEM block of `text`, in order; text between blocks is skipped. A block without its end
// line or with bad Base64 is refused with the reader's reason.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text);


struct IdentityData;
struct CertificateData;

// A client identity: a certificate chain (the client's own certificate first) and its
// private key.
class Identity {
 public:
  // Reads a PEM bundle: every CERTIFICATE section joins the chain in order; PRIVATE KEY
  // (PKCS #8), RSA PRIVATE KEY (PKCS #1) and EC PRIVATE KEY (SEC 1) sections are keys. Any other
  // section, a malformed or encrypted section, no certificate, no key, or no key that belongs
  // to the first certificate is refused with the reason. When several keys are given, the
  // first one that belongs to the certificate is used.
  static Result<Identity> from_pem(std::string_view bundle);

  std::shared_ptr<const IdentityData> data() const { return data_; }

 private:
  std::shared_ptr<const IdentityData> data_;
};

// Certificates to trust in addition to the system's roots.
class Certificates {
 public:
  // Every section must be a CERTIFICATE; at least one is required.
  static Result<Certificates> from_pem(std::string_view pem);
  std::size_t size() const;
  std::shared_ptr<const CertificateData> data() const { return data_; }

 private:
  std::shared_ptr<const CertificateData> data_;
};

// --- Streamed replies -----------------------------------------------------------------------

// Receives a reply's body piece by piece, in place of holding it whole in memory (downloads).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final reply head has arrived (status, version, headers; no body), before any byte of
  // the body. Returning false stops the exchange.
  virtual bool on_head(const Response& head) = 0;
  // The next piece of the body. Returning false stops the exchange.
  virtual bool on_data(std::string_view chunk) = 0;
};

// --- Client ---------------------------------------------------------------------------------

// The bound of a reply whose request names none.
inline constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{256} << 20;

struct ClientOptions {
  std::vector<Header> default_headers;  // on every request (a request's own header wins)
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::seconds idle_timeout = std::chrono::seconds(30);  // pooled connections
  std::chrono::seconds tcp_keepalive = std::chrono::seconds(15);
  std::optional<Identity> identity;
  std::optional<Certificates> extra_roots;
  // Handed to every failure's Error (see TlsSettingNames).
  TlsSettingNames setting_names;
  // A reply body past this is refused, unless the request sets its own bound (streamed replies
  // are the sink's affair).
  std::size_t max_body = kDefaultMaxReplyBytes;
};

class Client {
 public:
  // Fails only when the transport cannot be set up (the reason is returned).
  static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply. The time-out (the request's own, else the
  // client's) bounds the wait for the reply head; reading the body then gets the same bound
  // again, counted from the end of the head, unless the request asks for one bound in all.
  // The body is bounded the same way (the request's max_body, else the client's). Redirects are
  // followed only when the request asks for it. Blocks the calling thread only; any number of
  // threads may send at once. Never throws.
  std::expected<Response, Error> send(const Request& request) const;

  // The same exchange with the body handed to `sink` as it arrives, in pieces of at most
  // `chunk_size` bytes (16 KiB to 512 KiB); the answered Response has an empty body. When the
  // sink stops the exchange, the answer is an Error whose cause says so; the sink keeps its
  // own reason. A sink that throws stops the exchange too, with the exception's text as the
  // cause ("mémoire insuffisante" for std::bad_alloc).
  std::expected<Response, Error> send(const Request& request, BodySink& sink,
                                      std::size_t chunk_size = 256 * 1024) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::expected<Response, Error> perform(const Request& request, BodySink* sink,
                                         std::size_t chunk_size) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telva::http
