/*
 * Builds HTTP requests, runs them over libcurl and turns the outcome into a Response or a
 * classified Error. A Request records its first fault while it is built; perform refuses a faulty
 * one, borrows a Slot from the client's pool, lets the callbacks fill a Transfer while it drives
 * the multi handle, and hands the slot back. Failures go to transport_error, which reads the
 * Transfer together with the HandshakeWatch filled by OpenSSL's message callback. PEM parsing
 * supplies the client identity and the extra roots. A mutex guards the pool, and one exchange owns
 * its slot until it gives it back.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telva::http {

// --- Errors ---------------------------------------------------------------------------------

bool Error::has(CauseKind kind) const {
  return std::any_of(causes.begin(), causes.end(), [&](const Cause& c) { return c.kind == kind; });
}

bool Error::has_io(IoKind kind) const {
  return std::any_of(causes.begin(), causes.end(), [&](const Cause& c) {
    return c.kind == CauseKind::io && c.io == kind;
  });
}

std::string Error::full_text() const {
  // Causes with the same text are shown once: "a", "b", "a" after the text "T" give "T (cause : a
  // ; b)". The views point into causes, which does not change meanwhile.
  std::vector<std::string_view> seen;
  for (const auto& c : causes) {
    if (c.text.empty()) continue;
    if (std::find(seen.begin(), seen.end(), c.text) != seen.end()) continue;
    seen.push_back(c.text);
  }
  std::string out = text;
  if (!seen.empty()) {
    out += " (cause : ";
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i) out += " ; ";
      out += seen[i];
    }
    out += ")";
  }
  return out;
}

// --- Requests -------------------------------------------------------------------------------

namespace {

using text::ascii_iequals;

// Compares names without regard to ASCII case and returns the first match, so a later duplicate
// stays hidden. The view points into `headers` and is valid only as long as that entry is.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Owns a libcurl URL handle. u is null when it could not be allocated, which callers check before
// use.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> part(CURLUPart which) const {
    char* s = nullptr;
    // A part that the URL lacks comes back as an error code, so it becomes nullopt. The text
    // belongs to libcurl and is freed after copying.
    if (curl_url_get(u, which, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::string out(s);
    curl_free(s);
    return out;
  }
};

}  // namespace

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a NUL byte would pass as an allowed
    // character without the separate test.
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the one control character let through. CR and LF are refused because they would end
    // the header line and start another; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<WebAddress> parse_web_address(std::string_view url) {
  UrlHandle h;
  if (!h.u) return std::nullopt;
  const std::string owned(url);
  // c_str() ends at an embedded NUL, so only the front of such a text would be parsed; it is
  // refused first. CURLU_PATH_AS_IS keeps "/../" as written.
  if (owned.find('\0') != std::string::npos ||
      curl_url_set(h.u, CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = h.part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = h.part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return WebAddress{std::move(*scheme), std::move(*host)};
}

bool is_loopback_host(std::string_view host) {
  // Only the name itself: "localhost." is not in the hosts file and goes to the name servers.
  if (ascii_iequals(host, "localhost")) return true;
  std::string bare(host);
  // IPv6 counts only in brackets, as in a URL: "[::1]" gives true, while a bare "::1" falls
  // through to the IPv4 parser and gives false.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    // inet_pton takes no zone, so "::1%lo" is cut to "::1" before parsing.
    const auto zone = bare.find('%');
    if (zone != std::string::npos) bare.resize(zone);
    in6_addr a6{};
    if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, bare.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

// Checks the method, then the URL, and leaves the first fault in error_ instead of throwing, so
// that builder calls can still be chained; perform returns that fault before anything is sent.
// url_ keeps the text as given, while the parsed parts feed path_and_query_ and display_url_.
Request::Request(std::string_view method, std::string_view url)
    : method_(method), url_(url) {
  if (!is_token(method_)) {
    refuse("méthode HTTP invalide");
    return;
  }
  UrlHandle h;
  if (!h.u) {
    refuse("mémoire insuffisante");
    return;
  }
  const std::string owned(url);
  if (owned.find('\0') != std::string::npos ||
      curl_url_set(h.u, CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    refuse("adresse invalide « " + owned + " »");
    return;
  }
  auto scheme = h.part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    refuse("adresse invalide « " + owned + " » : seuls http et https sont pris en charge");
    return;
  }
  auto host = h.part(CURLUPART_HOST);
  if (!host || host->empty()) {
    refuse("adresse invalide « " + owned + " » : hôte manquant");
    return;
  }
  auto path = h.part(CURLUPART_PATH).value_or("/");
  auto query = h.part(CURLUPART_QUERY);
  path_and_query_ = path;
  if (query) path_and_query_ += "?" + *query;
  display_url_ = *scheme + "://" + *host;
  // Called without flags, libcurl gives a port only when the URL names one, so no default port is
  // added.
  if (auto port = h.part(CURLUPART_PORT)) display_url_ += ":" + *port;
  display_url_ += path;
}

// Makes a Request that holds only a method and a fault, with no URL parsed; sending it returns
// that fault.
Request Request::unbuildable(std::string_view method, std::string cause) {
  Request r;
  r.method_ = std::string(method);
  r.refuse(std::move(cause));
  return r;
}

Request& Request::refuse(std::string cause) {
  if (error_) return *this;  // the first fault is the one reported
  Error e;
  e.text = "requête impossible à construire";
  e.causes.push_back(Cause{CauseKind::message, std::move(cause)});
  // Tells this error apart from those of an exchange: neither perform nor transport_error sets the
  // flag.
  e.unbuildable = true;
  error_ = std::move(e);
  return *this;
}

// Appends without replacing, so a name given twice is sent twice. The message for a refused value
// names the header but does not show the value.
Request& Request::header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    refuse("nom d'en-tête invalide");
  } else if (!is_valid_header_value(value)) {
    refuse("valeur invalide pour l'en-tête « " + std::string(name) +
           " » (caractère de contrôle)");
  } else {
    headers_.push_back(Header{std::string(name), std::string(value)});
  }
  return *this;
}

Request& Request::bearer_auth(std::string_view token) {
  std::string v = "Bearer ";
  v.append(token);
  header("Authorization", v);
  // headers_ holds its own copy by now; this clears the token from the temporary string before its
  // memory is released.
  crypto::wipe(v);
  return *this;
}

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::json(const Json& value) {
  body_ = json::dump(value);
  // A Content-Type set earlier is kept. One set through header() afterwards is added beside this
  // one, not in its place.
  if (!find_header(headers_, "Content-Type")) {
    headers_.push_back(Header{"Content-Type", "application/json"});
  }
  return *this;
}

Request& Request::timeout(std::chrono::milliseconds t) {
  timeout_ = t;
  return *this;
}

Request& Request::whole_exchange_timeout() {
  whole_exchange_timeout_ = true;
  return *this;
}

Request& Request::follow_redirects(int max) {
  // A negative count becomes 0, which perform takes as not following redirects.
  max_redirects_ = std::max(max, 0);
  return *this;
}

Request& Request::max_body(std::size_t bytes) {
  max_body_ = bytes;
  return *this;
}

std::optional<std::string_view> Request::header_value(std::string_view name) const {
  return find_header(headers_, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

// --- TLS material ---------------------------------------------------------------------------

struct IdentityData {
  // The leaf comes first: Identity::from_pem matches the key against the front, and to_pem writes
  // the certificates in this order.
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  ~IdentityData() {
    for (X509* x : chain) X509_free(x);
    // key is still null when parsing gave up early; EVP_PKEY_free ignores null.
    EVP_PKEY_free(key);
  }
};

// Owns the parsed roots. Certificates and Client::Impl share it by pointer, and it is freed with
// the last of them.
struct CertificateData {
  std::vector<X509*> certs;
  ~CertificateData() {
    for (X509* x : certs) X509_free(x);
  }
};

namespace {

std::string openssl_reason(unsigned long e) {
  const char* r = ERR_reason_error_string(e);
  // Codes without a known text give null, from which a std::string must not be built.
  return r ? std::string(r) : std::string("erreur inconnue");
}

// d2i_X509 moves the pointer it is given, hence the local p. The caller owns the result, which is
// null when the DER cannot be read.
X509* parse_certificate(const PemSection& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
}

// The section name picks the decoder: "PRIVATE KEY" is PKCS#8, which states its own algorithm,
// while the RSA and EC forms need the type passed in. The caller owns the key; null means an
// unknown name or unreadable data.
EVP_PKEY* parse_key(const PemSection& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
  const long n = static_cast<long>(s.der.size());
  if (s.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (!info) return nullptr;
    // The key is built separately from info, so info is freed whether or not this succeeds.
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return k;
  }
  if (s.name == "RSA PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  if (s.name == "EC PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  return nullptr;
}

bool is_key_section(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

}  // namespace

// der may hold a private key, so it is wiped whatever the section's name.
PemSection::~PemSection() { crypto::wipe(der); }

// Reads sections until PEM_read_bio fails, then uses the reason of the failure to tell a normal
// end from malformed input. Text without any section therefore succeeds with an empty vector, and
// the from_pem methods refuse that themselves. The BIO reads `text` in place rather than copying
// it.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return fail("mémoire insuffisante");
  // OpenSSL's error queue belongs to the thread and may hold older entries; once cleared, the code
  // peeked at below comes from this read.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 0) {
      const unsigned long e = ERR_peek_last_error();
      // This reason means that no further BEGIN line was found, which is how the loop normally
      // ends.
      const bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      BIO_free(bio);
      if (at_end) return out;
      return fail("PEM mal formé (" + openssl_reason(e) + ")");
    }
    PemSection s;
    s.name = name;
    // Keys encrypted in the traditional PEM style carry header lines such as Proc-Type and
    // DEK-Info; Identity::from_pem refuses a key that has any.
    s.has_header = header && header[0] != '\0';
    s.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    // s.der has its own copy; this one is zeroed as it is freed because it may be a private key.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    out.push_back(std::move(s));
  }
}

// Sorts the sections into certificates and keys, then keeps the first key that fits the first
// certificate. Keys may stand before or after the certificates, but the leaf has to be the first
// certificate. On an early return `data` frees the chain and the guard frees the keys.
Result<Identity> Identity::from_pem(std::string_view bundle) {
  auto sections = read_pem_sections(bundle);
  if (!sections) return fail(sections.error());
  auto data = std::make_shared<IdentityData>();
  std::vector<EVP_PKEY*> keys;
  // Frees the keys still listed on every way out. It refers to `keys`, so it is declared after
  // that vector and destroyed before it.
  struct KeysGuard {
    std::vector<EVP_PKEY*>& keys;
    ~KeysGuard() {
      for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    }
  } guard{keys};
  for (const auto& s : *sections) {
    if (s.name == "CERTIFICATE") {
      X509* x = parse_certificate(s);
      // Decoding may leave entries in the thread's error queue, which a later OpenSSL call in the
      // same thread, libcurl's included, could take for its own.
      ERR_clear_error();
      if (!x) return fail("certificat illisible dans le PEM");
      data->chain.push_back(x);
    } else if (is_key_section(s.name)) {
      if (s.has_header) return fail("clé privée chiffrée non prise en charge");
      EVP_PKEY* k = parse_key(s);
      ERR_clear_error();
      if (!k) return fail("clé privée illisible (section « " + s.name + " »)");
      keys.push_back(k);
    } else {
      return fail("section PEM « " + s.name + " » non prise en charge");
    }
  }
  if (data->chain.empty()) return fail("aucun certificat dans le PEM");
  if (keys.empty()) return fail("aucune clé privée dans le PEM");
  for (auto& k : keys) {
    if (X509_check_private_key(data->chain.front(), k) == 1) {
      data->key = k;
      // Ownership has passed to `data`. The null left in the list makes the guard's free do
      // nothing; the pointer itself would be freed twice.
      k = nullptr;
      break;
    }
  }
  // Each key tried without a match queues an error, even when a later one fits.
  ERR_clear_error();
  if (!data->key) return fail("la clé privée ne correspond pas au certificat");
  Identity id;
  id.data_ = std::move(data);
  return id;
}

Result<Certificates> Certificates::from_pem(std::string_view pem) {
  auto sections = read_pem_sections(pem);
  if (!sections) return fail(sections.error());
  auto data = std::make_shared<CertificateData>();
  for (const auto& s : *sections) {
    // A single section of another kind refuses the whole text, so a private key among the roots is
    // reported and not skipped.
    if (s.name != "CERTIFICATE") {
      return fail("section PEM « " + s.name + " » inattendue : un certificat est attendu");
    }
    X509* x = parse_certificate(s);
    ERR_clear_error();
    if (!x) return fail("certificat illisible dans le PEM");
    data->certs.push_back(x);
  }
  if (data->certs.empty()) return fail("aucun certificat dans le PEM");
  Certificates c;
  c.data_ = std::move(data);
  return c;
}

// A default-made object has no data and counts as empty.
std::size_t Certificates::size() const { return data_ ? data_->certs.size() : 0; }

// --- Client ---------------------------------------------------------------------------------

namespace {

void global_init() {
  static std::once_flag once;
  // libcurl's global set-up is to run once per process; call_once makes threads that arrive
  // together wait until it is finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the TLS handshake of an exchange showed of the server's request for this computer's
// certificate. A server that refuses the certificate it asked for answers with an alert, or
// just ends the connection (its alert then often lost); one that accepts it goes on with the
// handshake (TLS 1.2: its Finished) or sends its session tickets (TLS 1.3) before any reply.
struct HandshakeWatch {
  bool certificate_requested = false;
  bool certificate_answered = false;  // this computer sent its Certificate (empty or not)
  bool server_went_on = false;        // a handshake message of the server came after it

  bool refused_answer() const { return certificate_answered && !server_went_on; }
};

// OpenSSL's message callback: handshake messages in both directions, TLS 1.3's decrypted too.
void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                    void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len == 0 || !arg) return;
  auto* watch = static_cast<HandshakeWatch*>(arg);
  // The first byte of a handshake message is its type.
  const auto type = static_cast<const unsigned char*>(buf)[0];
  if (write_p) {
    // A ClientHello opens a new handshake, for instance on a second connection, so what an earlier
    // one showed is dropped.
    if (type == SSL3_MT_CLIENT_HELLO) *watch = HandshakeWatch{};
    if (type == SSL3_MT_CERTIFICATE && watch->certificate_requested) {
      watch->certificate_answered = true;
    }
  } else if (type == SSL3_MT_CERTIFICATE_REQUEST) {
    watch->certificate_requested = true;
  } else if (watch->certificate_answered) {
    // Messages that arrive before this computer's Certificate, such as ServerHello, say nothing
    // about its acceptance and do not get here.
    watch->server_went_on = true;
  }
}

// What the TLS set-up of a slot's connections needs: the extra roots, and the watch that
// OpenSSL's callback fills. A connection keeps pointing at them as long as it stays in the
// slot's pool, so they live in the slot.
struct TlsSetup {
  const CertificateData* roots = nullptr;
  HandshakeWatch watch;
};

// The multi handle keeps connections open between exchanges; the easy handle carries one exchange
// at a time. On destruction the easy handle goes before the multi handle, as libcurl requires, and
// tls is still alive while both close their connections.
struct Slot {
  TlsSetup tls;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

using SteadyClock = std::chrono::steady_clock;

// What one exchange observed.
struct Transfer {
  std::string body;
  std::vector<Header> headers;
  std::string version;
  int status = 0;
  // Set at the end of the reply's own head. From then on the deadline may restart, later header
  // lines count as trailers, and errors speak of reading the reply instead of sending the request.
  bool head_complete = false;
  SteadyClock::time_point head_time{};
  // Set by on_prereq, so it means that the connection was ready for a request, TLS handshake
  // included, and not merely that a socket was opened.
  bool connected = false;
  // Whether this computer's certificate was presented (the client has an identity).
  bool identity = false;
  // libcurl sends a request again on a fresh connection when a reused one ended before any
  // reply. That is refused for methods that are not idempotent: the platform may have acted on
  // the first copy.
  bool idempotent = true;
  // How often libcurl was ready to send a request during this exchange.
  int attempts = 0;
  bool resend_refused = false;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  // A streamed exchange hands the head and the body to the sink instead.
  BodySink* sink = nullptr;
  std::string url;
  // Redirects that libcurl follows: their heads are not the reply.
  bool follow = false;
  int redirects = 0;
  bool sink_stopped = false;
  // What a callback threw: nothing may be thrown through libcurl, so the callback stops the
  // exchange and keeps the reason here.
  std::optional<std::string> thrown;
  // Starts zeroed because transport_error takes an empty buffer to mean that libcurl left no
  // message.
  char errbuf[CURL_ERROR_SIZE] = {};
};

bool is_idempotent(std::string_view method) {
  // The match is exact and case-sensitive: POST, PATCH and even a lower-case "get" count as not
  // idempotent, and on_prereq then refuses a second send.
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// The text of an exception caught in a callback.
std::string thrown_text() {
  // Rethrows the exception being handled, so this works only when called from inside a catch
  // block. bad_alloc comes first because it is also a std::exception.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "mémoire insuffisante";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inattendue";
  }
}

// Runs a callback's body; an exception ends the exchange with `refuse` as the answer to
// libcurl.
template <class Body>
size_t guarded(Transfer* t, size_t refuse, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    t->thrown = thrown_text();
    return refuse;
  }
}

size_t body_piece(Transfer* t, char* p, size_t size, size_t n) {
  if (t->sink) {
    if (!t->sink->on_data(std::string_view(p, size * n))) {
      t->sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  }
  // body.size() never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 3 is refused because 3 > 2, while a piece of 2 just fits.
  if (t->max_body && size * n > *t->max_body - t->body.size()) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(p, size * n);
  return size * n;
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  return guarded(t, CURL_WRITEFUNC_ERROR, [&] { return body_piece(t, p, size, n); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Receives the heads of an exchange line by line: a status line, the fields, then an empty line. A
// new status line clears the fields of the previous head, so after an informational head or a
// followed redirect only the latest one remains. A return value other than size * n makes libcurl
// stop.
size_t header_line(Transfer* t, char* p, size_t size, size_t n) {
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head. Informational heads (1xx) are followed by the real one, and so are
    // the redirects being followed.
    const bool redirected = t->follow && t->status >= 300 && t->status <= 399 &&
                            find_header(t->headers, "Location").has_value();
    // A 3xx without Location, such as 304, is not followed and counts as the reply. For a followed
    // one head_complete stays false, so the deadline still runs from the start of the exchange.
    if (redirected) {
      ++t->redirects;
      return size * n;
    }
    // Neither a 1xx status nor the 0 of an unreadable status line completes the head.
    if (!t->head_complete && t->status >= 200) {
      t->head_complete = true;
      t->head_time = SteadyClock::now();
      if (t->sink) {
        Response head;
        head.status = t->status;
        head.version = t->version.empty() ? "HTTP/1.1" : t->version;
        head.headers = t->headers;
        head.url = t->url;
        if (!t->sink->on_head(head)) {
          t->sink_stopped = true;
          // The line had a length above zero, so 0 reads as a failure and libcurl aborts;
          // sink_stopped tells perform the reason.
          return 0;
        }
      }
    }
    return size * n;
  }
  if (t->head_complete) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    const auto sp = line.find(' ');
    t->version = std::string(line.substr(0, sp));
    t->status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      // Exactly three digits are needed: "HTTP/2 200" gives 200, while "HTTP/1.1 20" stops with i
      // at 2 and leaves the status at 0.
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      if (i == 3) t->status = code;
    }
    return size * n;
  }
  const auto colon = line.find(':');
  // A line without a colon, or with nothing before it, is passed over and does not end the
  // exchange.
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.push_back(Header{std::string(line.substr(0, colon)),
                                std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  return guarded(t, 0, [&] { return header_line(t, p, size, n); });
}

// libcurl calls this when a connection is ready and before it sends the request, the last moment
// at which a second copy can be held back. The first pass goes through whatever the method is; a
// later one is aborted unless the method is idempotent.
int on_prereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  t->connected = true;
  if (++t->attempts > 1 && !t->idempotent) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Writes seconds with a decimal comma and no trailing zeros: 2000 ms gives "2 s" and 1500 ms gives
// "1,5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: for 2050 ms, "1050" is cut to "050" and
    // then "05", giving "2,05 s".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "," + frac;
  }
  return out + " s";
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The kind of a failure on an established connection. libcurl writes the system's text of
// the failing call into its message ("Recv failure: Connection reset by peer"); its separate
// error number may be left over from an earlier call, so the message is read first.
IoKind io_kind_of(std::string_view detail, long os_errno, IoKind otherwise) {
  static constexpr std::pair<int, IoKind> kKinds[] = {
      {ECONNRESET, IoKind::connection_reset}, {ECONNABORTED, IoKind::connection_aborted},
      {ENOTCONN, IoKind::not_connected},      {EPIPE, IoKind::broken_pipe},
      {ETIMEDOUT, IoKind::timed_out},
  };
  // Two separate passes, so that a match in the message wins over the number wherever the two
  // stand in the table.
  for (const auto& [err, kind] : kKinds) {
    if (contains(detail, strerror(err))) return kind;
  }
  for (const auto& [err, kind] : kKinds) {
    if (os_errno == err) return kind;
  }
  return otherwise;
}

// Whether libcurl's message reports a TLS alert by which the server refuses this computer's
// certificate (OpenSSL writes them "… alert certificate required" and the like). Without an
// identity, a handshake failure is the server asking for the certificate that was not given.
bool alert_refuses_client_certificate(std::string_view detail, bool identity) {
  static constexpr std::string_view kAlerts[] = {
      "alert certificate required", "alert bad certificate",     "alert unknown ca",
      "alert certificate unknown",  "alert certificate expired", "alert certificate revoked",
      "alert unsupported certificate", "alert access denied",
  };
  for (auto alert : kAlerts) {
    if (contains(detail, alert)) return true;
  }
  // With an identity this alert does not settle the matter, since a handshake can fail for reasons
  // other than the certificate.
  return !identity && contains(detail, "alert handshake failure");
}

// Whether the server refused this computer's certificate: an alert that says so, or an exchange
// that ended after this computer answered the server's request for a certificate, before the
// server went on with the handshake and before any byte of a reply (a time-out is not that).
bool refuses_client_certificate(std::string_view detail, const Transfer& t,
                                const HandshakeWatch& watch, CURLcode rc) {
  if (alert_refuses_client_certificate(detail, t.identity)) return true;
  // An empty version means that no status line has been read in this exchange.
  return watch.refused_answer() && t.version.empty() && rc != CURLE_OPERATION_TIMEDOUT;
}

// The failure of an exchange, classified from what libcurl observed: whether the connection
// was established (the pre-request callback ran), the result code, the system error number,
// what the TLS handshake showed.
Error transport_error(const Request& req, const Transfer& t, const HandshakeWatch& watch,
                      CURLcode rc, long os_errno) {
  // The tests below run in order and the first that fits returns. Both certificate verdicts come
  // before the test of t.connected, because in TLS 1.3 this computer can finish its side of the
  // handshake, and so count as connected, before the server has judged the certificate.
  Error e;
  e.text = (t.head_complete ? "échec de la lecture de la réponse à " : "échec de la requête ") +
           req.method() + " " + req.display_url();
  // The buffer's message is specific to this exchange; the fixed text of the result code is used
  // only when the buffer is empty.
  const std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
  const std::string sys = os_errno ? fs::errno_text(static_cast<int>(os_errno)) : std::string();
  // The system's text when libcurl's message does not already hold it.
  const auto add_sys = [&] {
    if (!sys.empty() && !contains(detail, strerror(static_cast<int>(os_errno)))) {
      e.causes.push_back(Cause{CauseKind::message, sys});
    }
  };

  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    e.causes.push_back(Cause{CauseKind::server_certificate,
                             "certificat du serveur non vérifié : " + detail});
    return e;
  }
  if (refuses_client_certificate(detail, t, watch, rc)) {
    e.causes.push_back(Cause{CauseKind::client_certificate, "connexion refusée : " + detail});
    return e;
  }
  if (!t.connected) {
    switch (rc) {
      // Before the connection was ready, these codes are all taken as a failure to connect,
      // whether in name lookup, proxy, TCP or TLS. Other codes keep libcurl's text as a plain
      // message.
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_PROXY:
        e.causes.push_back(Cause{CauseKind::connect, "connexion impossible : " + detail});
        add_sys();
        return e;
      default:
        e.causes.push_back(Cause{CauseKind::message, detail});
        return e;
    }
  }

  // Tested before the result code, which would only say that a callback aborted the exchange.
  if (t.resend_refused) {
    e.causes.push_back(Cause{CauseKind::io,
                             "la connexion réutilisée a été fermée avant toute réponse",
                             IoKind::unexpected_eof});
    return e;
  }
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      e.causes.push_back(Cause{CauseKind::message, "trop de redirections"});
      return e;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address was already limited to http and https, and perform allows only https for
      // redirects, so after a redirect this code points to the new address.
      if (t.redirects > 0) {
        e.causes.push_back(Cause{CauseKind::message,
                                 "redirection refusée : seules les adresses https sont suivies"});
        return e;
      }
      e.causes.push_back(Cause{CauseKind::message, detail});
      return e;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      // A TLS alert from the peer (a refused client certificate, for example) is not a
      // broken connection.
      if (os_errno == 0 && contains(detail, " alert ")) {
        e.causes.push_back(Cause{CauseKind::message, detail});
        return e;
      }
      // Used when neither the message nor the error number is recognised: a failed receive then
      // counts as an early end, a failed send as a broken pipe.
      const IoKind fallback =
          rc == CURLE_RECV_ERROR ? IoKind::unexpected_eof : IoKind::broken_pipe;
      e.causes.push_back(Cause{CauseKind::io, detail, io_kind_of(detail, os_errno, fallback)});
      return e;
    }
    case CURLE_PARTIAL_FILE:
      e.causes.push_back(Cause{CauseKind::io, "réponse incomplète : " + detail,
                               IoKind::unexpected_eof});
      return e;
    case CURLE_GOT_NOTHING:
      e.causes.push_back(Cause{CauseKind::io,
                               "connexion fermée avant la fin du message : " + detail,
                               IoKind::unexpected_eof});
      return e;
    case CURLE_OPERATION_TIMEDOUT:
      // This is a time limit noticed by libcurl. When perform's own deadline passes, perform
      // builds the error itself and does not call this function.
      e.causes.push_back(Cause{CauseKind::client_timeout, detail});
      return e;
    default:
      e.causes.push_back(Cause{CauseKind::message, detail});
      return e;
  }
}

// libcurl calls this with a new TLS context, after its own set-up and before the handshake. It
// attaches the handshake watch and adds the extra roots to the store that libcurl prepared, so
// they extend that store and do not replace it. `ud` is the slot's TlsSetup, which has to outlive
// the connection.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* ud) {
  auto* tls = static_cast<TlsSetup*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_msg_callback(ctx, &on_tls_message);
  SSL_CTX_set_msg_callback_arg(ctx, &tls->watch);
  if (!tls->roots) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* x : tls->roots->certs) {
    // The store takes its own reference, so CertificateData still owns and frees its certificates.
    if (X509_STORE_add_cert(store, x) != 1) {
      // A certificate already present is not a failure.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
      }
      ERR_clear_error();
    }
  }
  return CURLE_OK;
}

// Joins the chain into one PEM text, leaf first, the order in which OpenSSL expects a certificate
// chain.
Result<std::string> to_pem(const std::vector<X509*>& chain) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return fail("mémoire insuffisante");
  for (X509* x : chain) {
    if (PEM_write_bio_X509(bio, x) != 1) {
      BIO_free(bio);
      return fail("certificat inutilisable");
    }
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // p points into the BIO's memory, so the text is copied before the BIO is freed.
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Result<std::string> key_to_pem(EVP_PKEY* key) {
  // Prefers OpenSSL's secure memory for the key and falls back on an ordinary memory BIO when none
  // can be made.
  BIO* bio = BIO_new(BIO_s_secmem());
  if (!bio) bio = BIO_new(BIO_s_mem());
  if (!bio) return fail("mémoire insuffisante");
  // No cipher or passphrase is given, so the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    ERR_clear_error();
    return fail("clé privée inutilisable");
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<std::size_t>(n));
  // Clears the BIO's copy before its memory is released. The returned text ends up in
  // Impl::key_pem, which ~Impl wipes.
  OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// What the sends of one client share. create fills the options, PEM texts and roots before the
// Client exists, and sending only reads them, so several threads can send at once; the pool is
// what changes, and it is touched under mu.
struct Client::Impl {
  ClientOptions options;
  std::string cert_pem;
  std::string key_pem;
  // Declared before idle, so at destruction the slots, which hold a raw pointer to these roots,
  // are gone first.
  std::shared_ptr<const CertificateData> roots;

  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<Slot>> idle;

  ~Impl() { crypto::wipe(key_pem); }

  // Hands out the slot given back last, or makes a new one when none is idle, so there are as many
  // slots in use as exchanges under way. The lock is not held while handles are made. Null means
  // that libcurl could not make one; the half-made slot then frees what it has.
  std::unique_ptr<Slot> take() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Slot> s) const {
    constexpr std::size_t kMaxIdle = 16;
    std::lock_guard lock(mu);
    // A slot that finds 16 idle ones is dropped, and its open connections are closed with it.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return fail("la bibliothèque HTTP n'a pas de prise en charge de TLS");
  }
  // perform adds the defaults without checking them again, so a bad one has to stop the client
  // here.
  for (const auto& h : options.default_headers) {
    if (!is_token(h.name) || !is_valid_header_value(h.value)) {
      return fail("en-tête par défaut invalide « " + h.name + " »");
    }
  }
  auto impl = std::make_unique<Impl>();
  if (options.identity) {
    auto data = options.identity->data();
    // A default-made Identity may hold no data, so the pointer is tested before its contents.
    if (!data || !data->key || data->chain.empty()) return fail("identité vide");
    auto cert = to_pem(data->chain);
    if (!cert) return fail(cert.error());
    auto key = key_to_pem(data->key);
    if (!key) return fail(key.error());
    impl->cert_pem = std::move(*cert);
    impl->key_pem = std::move(*key);
  }
  if (options.extra_roots) impl->roots = options.extra_roots->data();
  // A first handle proves that the transport can be set up at all.
  auto probe = impl->take();
  if (!probe) return fail("initialisation de la bibliothèque HTTP impossible");
  // The pool was empty, so take made new handles; once given back, they serve the first request.
  impl->give(std::move(probe));
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::expected<Response, Error> Client::send(const Request& request) const {
  // Without a sink the chunk size is not read, and the body gathers in Transfer::body up to its
  // limit.
  return perform(request, nullptr, 0);
}

std::expected<Response, Error> Client::send(const Request& request, BodySink& sink,
                                            std::size_t chunk_size) const {
  return perform(request, &sink, chunk_size);
}

std::expected<Response, Error> Client::perform(const Request& request, BodySink* sink,
                                               std::size_t chunk_size) const {
  // Request's builder methods do not report faults themselves, so this is where a caller learns of
  // them, before a slot is taken.
  if (request.build_error()) return std::unexpected(*request.build_error());
  const Impl& im = *impl_;
  const ClientOptions& opt = im.options;

  auto slot = im.take();
  if (!slot) {
    Error e;
    e.text = "échec de la requête " + request.method() + " " + request.display_url();
    e.causes.push_back(Cause{CauseKind::message, "initialisation de la bibliothèque HTTP impossible"});
    return std::unexpected(std::move(e));
  }
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;
  // Drops the options of the slot's previous request, while the open connections in the multi
  // handle are kept for reuse.
  curl_easy_reset(easy);

  Transfer t;
  const std::string& method = request.method();
  t.idempotent = is_idempotent(method);
  // A limit set on the request replaces the client's, whether it is larger or smaller.
  t.max_body = request.max_body().value_or(opt.max_body);
  t.sink = sink;
  t.url = request.url();
  const auto& body = request.body();

  curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
  // Otherwise libcurl may use signals to time out name lookups, which does not suit a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (request.max_redirects() > 0) {
    t.follow = true;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects()));
    // A first address may be http, but a redirect is followed only to https; any other target ends
    // in CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A proxy's answer to CONNECT would otherwise reach on_header, and its 200 would be taken for
  // the server's reply.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idle_timeout.count()));
  // Turns off libcurl's cached CA store, so a store that on_ssl_ctx has added roots to is not kept
  // for later connections.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (sink) {
    constexpr std::size_t kMin = 16 * 1024, kMax = 512 * 1024;
    // Out-of-range sizes are pulled to the nearest bound: 1000 becomes 16384, and 1 MiB becomes
    // 524288.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp(chunk_size, kMin, kMax)));
  }
  slot->tls.roots = im.roots.get();
  // With a reused connection there may be no new handshake, so an earlier exchange's observations
  // must not remain.
  slot->tls.watch = HandshakeWatch{};
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &slot->tls);
  t.identity = !im.cert_pem.empty();
  if (!im.cert_pem.empty()) {
    // NOCOPY leaves the bytes in Impl, so its two PEM strings must not change or move while
    // handles use them.
    curl_blob cert{const_cast<char*>(im.cert_pem.data()), im.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(im.key_pem.data()), im.key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }

  if (method == "GET" && !body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // This option changes only the method's name on the wire. For POST it is not needed, because
    // setting POSTFIELDS already selects it.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body || method == "POST") {
      // libcurl reads the body from the request itself, which outlives the exchange.
      static const char empty[] = "";
      const std::size_t size = body ? body->size() : 0;
      // The explicit size lets the body contain zero bytes; without it libcurl would measure the
      // body with strlen.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      // An empty POST still needs a non-null pointer, since with null libcurl would ask a read
      // callback for the body.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, size ? body->data() : empty);
    }
  }

  // Header lines: the defaults the request does not set itself, then the request's own.
  // libcurl's own form Content-Type and "Expect: 100-continue" are switched off.
  struct Lines {
    curl_slist* list = nullptr;
    bool ok = true;
    ~Lines() { curl_slist_free_all(list); }
    // libcurl copies the line. When that fails the old list stays valid for the destructor, and ok
    // remains false so later lines are skipped. The temporary is wiped in both cases, as it may
    // hold an Authorization value.
    void raw(std::string line) {
      if (ok) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
        ok = next != nullptr;
      }
      crypto::wipe(line);
    }
    void add(const std::string& name, const std::string& value) {
      // libcurl reads "Name:" as an order to drop that header, and "Name;" as a header to send
      // with an empty value.
      raw(value.empty() ? name + ";" : name + ": " + value);
    }
  } lines;
  for (const auto& h : opt.default_headers) {
    // The test is by name without regard to case, so a request's "user-agent" replaces a default
    // "User-Agent" and the two are not sent together.
    if (!request.header_value(h.name)) lines.add(h.name, h.value);
  }
  for (const auto& h : request.headers()) lines.add(h.name, h.value);
  if ((body || method == "POST") && !request.header_value("Content-Type")) {
    lines.raw("Content-Type:");
  }
  lines.raw("Expect:");
  if (!lines.ok) {
    Error e;
    e.text = "échec de la requête " + method + " " + request.display_url();
    e.causes.push_back(Cause{CauseKind::message, "mémoire insuffisante"});
    return std::unexpected(std::move(e));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.list);

  const auto timeout = request.timeout().value_or(opt.timeout);
  const auto start = SteadyClock::now();
  bool timed_out = false;
  curl_multi_add_handle(multi, easy);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    const auto now = SteadyClock::now();
    // The limit starts afresh when the head is complete, unless timeout_covers_body() is true.
    // With a timeout of 10 s and a head complete after 4 s, the body has until second 14, or until
    // second 10 when the timeout covers it.
    const auto deadline = t.head_complete && !request.timeout_covers_body()
                              ? t.head_time + timeout
                              : start + timeout;
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast drops fractions, so 1 is added to avoid waking just short of the deadline: 0.4 ms
    // left gives a wait of 1 ms. The upper bound has the clock looked at again after about a
    // second at most.
    const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
    curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  CURLcode rc = CURLE_OK;
  bool done = false;
  int pending = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &pending)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
      rc = m->data.result;
      done = true;
    }
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // The text behind `effective` belongs to the easy handle, so it is copied before the slot is
  // given back. After redirects it is the last address used.
  std::string final_url = effective ? effective : request.url();
  // From here libcurl no longer calls back into t or reads the request body. A connection fit for
  // reuse stays with the multi handle.
  curl_multi_remove_handle(multi, easy);
  // The handle must not keep pointers into this frame's memory.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // Copied before give, after which another thread may take the slot and reset its watch.
  const HandshakeWatch watch = slot->tls.watch;
  im.give(std::move(slot));

  // The reasons noted on this side are tested before rc. A stopped callback shows there only as a
  // write error or an abort, and an exchange cut off by the deadline has usually no result at all.
  if (timed_out) {
    Error e;
    e.text = (t.head_complete ? "échec de la lecture de la réponse à " : "échec de la requête ") +
             method + " " + request.display_url();
    e.causes.push_back(Cause{
        CauseKind::client_timeout,
        t.head_complete ? "corps de la réponse non reçu dans le délai de " + seconds_text(timeout)
                        : "pas de réponse dans le délai de " + seconds_text(timeout)});
    return std::unexpected(std::move(e));
  }
  if (t.thrown) {
    Error e;
    e.text = (t.head_complete ? "échec de la lecture de la réponse à " : "échec de la requête ") +
             method + " " + request.display_url();
    e.causes.push_back(Cause{CauseKind::message, *t.thrown});
    return std::unexpected(std::move(e));
  }
  if (t.too_large) {
    Error e;
    e.text = "échec de la lecture de la réponse à " + method + " " + request.display_url();
    e.causes.push_back(Cause{CauseKind::message,
                             "réponse de plus de " + std::to_string(*t.max_body) + " octets"});
    return std::unexpected(std::move(e));
  }
  // Without a DONE message the loop ended because the multi handle failed, and the initial
  // CURLE_OK must not pass for success.
  if (!done) rc = CURLE_FAILED_INIT;
  if (t.sink_stopped) {
    Error e;
    e.text = "échec de la lecture de la réponse à " + method + " " + request.display_url();
    e.causes.push_back(Cause{CauseKind::message, "réception arrêtée par le destinataire"});
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    Error e = transport_error(request, t, watch, rc, os_errno);
    // Only errors classified by transport_error carry the setting names; the ones built above do
    // not.
    e.settings = opt.setting_names;
    return std::unexpected(std::move(e));
  }

  Response r;
  // libcurl's own code is preferred, and the status parsed by header_line serves when libcurl
  // reports none.
  r.status = code > 0 ? static_cast<int>(code) : t.status;
  r.version = t.version.empty() ? "HTTP/1.1" : t.version;
  r.headers = std::move(t.headers);
  r.url = std::move(final_url);
  r.body = std::move(t.body);
  return r;
}

}  // namespace telva::http
