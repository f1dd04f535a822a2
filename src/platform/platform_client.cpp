#include "platform/platform_client.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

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

// A setting that names one of this computer's files: its name as the user gave it (see
// setting_name) and the path in force.
struct FileSetting {
  std::string_view name;
  std::string path;

  // "{name} : {path} {problem}".
  std::string says(std::string_view problem) const {
    std::string out(name);
    out += " : ";
    out += path;
    out += ' ';
    out += problem;
    return out;
  }
};

// Why the file could not be read, in French; the system's text when no word of ours fits.
std::string unreadable_reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "accès refusé";
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return "chemin invalide";
    default: return fs::errno_text(err);
  }
}

// The reader's failure in French: its own words for a file that is not ordinary or too large,
// ours for the system's error number that ends its text ("… (os error N)").
std::string read_failure(const std::string& error) {
  constexpr std::string_view kMark = "(os error ";
  const auto at = error.rfind(kMark);
  if (at == std::string::npos) return error;
  return unreadable_reason(std::atoi(error.c_str() + at + kMark.size()));
}

Result<std::string> read_whole(const FileSetting& setting) {
  if (setting.path.empty()) return fail(std::string(setting.name) + " : aucun chemin indiqué");
  auto r = fs::read_if_exists(setting.path, kMaxPemFile);
  if (!r) return fail(setting.says("illisible (" + read_failure(r.error()) + ")"));
  if (!*r) return fail(setting.says("introuvable"));
  return std::move(**r);
}

// The identity's failure told in terms of the two settings: which file lacks what.
std::string identity_problem(std::string_view reason, const FileSetting& cert,
                             const FileSetting& key) {
  if (reason == "aucun certificat dans le PEM") return cert.says("ne contient aucun certificat");
  if (reason == "aucune clé privée dans le PEM") return key.says("ne contient aucune clé privée");
  if (reason == "la clé privée ne correspond pas au certificat") {
    return key.says("ne correspond pas au certificat de " + std::string(cert.name) + " (" +
                    cert.path + ")");
  }
  return cert.says("ou " + key.says(": " + std::string(reason)));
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

std::string setting_name(const Env& env, std::string_view var) {
  if (env.from_start(var)) return std::string(var);
  std::string key(var);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

Result<http::ClientOptions> device_client_options(const Env& env) {
  const auto cert_path = read_var(env, kCertVar);
  const auto key_path = read_var(env, kKeyVar);
  const auto ca_path = read_var(env, kCaVar);
  auto options = base_options();
  options.setting_names = {setting_name(env, kCertVar), setting_name(env, kKeyVar),
                           setting_name(env, kCaVar)};

  // The identity, when both of its files are named.
  if (cert_path && key_path) {
    const FileSetting cert_setting{options.setting_names.certificate, *cert_path};
    const FileSetting key_setting{options.setting_names.key, *key_path};
    auto cert = read_whole(cert_setting);
    if (!cert) return fail(with_context("lecture du certificat du poste", cert.error()));
    auto key = read_whole(key_setting);
    if (!key) return fail(with_context("lecture de la clé du poste", key.error()));
    std::string bundle = std::move(*cert);
    bundle += *key;
    crypto::wipe(*key);
    auto identity = http::Identity::from_pem(bundle);
    crypto::wipe(bundle);
    if (!identity) {
      return fail(with_context("identité mTLS invalide",
                               identity_problem(identity.error(), cert_setting, key_setting)));
    }
    options.identity = std::move(*identity);
  }

  // The authority, on its own as well: it is what lets this computer verify the server.
  if (ca_path) {
    const FileSetting ca_setting{options.setting_names.authority, *ca_path};
    auto ca = read_whole(ca_setting);
    if (!ca) return fail(with_context("lecture de la CA", ca.error()));
    auto roots = http::Certificates::from_pem(*ca);
    if (!roots) {
      const std::string problem = roots.error() == "aucun certificat dans le PEM"
                                      ? ca_setting.says("ne contient aucun certificat")
                                      : ca_setting.says(": " + roots.error());
      return fail(options.identity ? mtls_client_error(problem)
                                   : with_context("client HTTPS", problem));
    }
    options.extra_roots = std::move(*roots);
  }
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
