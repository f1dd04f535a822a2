#include "platform/platform_client.hpp"

#include <cerrno>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telva::platform {

namespace {

constexpr std::size_t kMaxPemFile = 1u << 20;

// A variable counts as set when present with a value that is valid UTF-8 (empty included).
std::optional<std::string> read_var(const Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

Result<std::string> read_whole(const std::string& path) {
  auto r = fs::read_if_exists(path, kMaxPemFile);
  if (!r) return fail(r.error());
  if (!*r) return fail(fs::errno_text(ENOENT));
  return std::move(**r);
}

http::ClientOptions base_options() {
  http::ClientOptions o;
  o.default_headers.push_back(http::Header{"X-Client-Crypto", "1"});
  o.timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(15);
  return o;
}

}  // namespace

std::string mtls_client_error(std::string_view e) { return with_context("client HTTP mTLS", e); }

Result<http::ClientOptions> device_client_options(const Env& env) {
  const auto cert_path = read_var(env, kCertVar);
  const auto key_path = read_var(env, kKeyVar);
  const auto ca_path = read_var(env, kCaVar);
  auto options = base_options();
  if (!cert_path || !key_path || !ca_path) return options;

  auto cert = read_whole(*cert_path);
  if (!cert) return fail(with_context("lecture du certificat du poste", cert.error()));
  auto key = read_whole(*key_path);
  if (!key) return fail(with_context("lecture de la clé du poste", key.error()));
  std::string bundle = std::move(*cert);
  bundle += *key;
  crypto::wipe(*key);
  auto identity = http::Identity::from_pem(bundle);
  crypto::wipe(bundle);
  if (!identity) return fail(with_context("identité mTLS invalide", identity.error()));
  auto ca = read_whole(*ca_path);
  if (!ca) return fail(with_context("lecture de la CA", ca.error()));
  auto roots = http::Certificates::from_pem(*ca);
  if (!roots) return fail(mtls_client_error(roots.error()));
  options.identity = std::move(*identity);
  options.extra_roots = std::move(*roots);
  return options;
}

Result<std::shared_ptr<http::Client>> build_mtls_client(const Env& env) {
  auto options = device_client_options(env);
  if (!options) return fail(options.error());
  return build_device_client(std::move(*options));
}

Result<std::shared_ptr<http::Client>> build_device_client(http::ClientOptions options) {
  const bool identity = options.identity.has_value();
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return fail(identity ? mtls_client_error(client.error())
                         : with_context("client HTTPS", client.error()));
  }
  return client;
}

}  // namespace telva::platform
