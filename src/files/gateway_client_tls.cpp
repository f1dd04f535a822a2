// The bridge's TLS client settings, built from the three PEM files at every attempt.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "files/gateway_client.hpp"

namespace telva::files {
namespace {

constexpr std::size_t kMaxPemFile = std::size_t{1} << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The TLS library's reason for the last failure, after `context`; empties the error queue.
std::string tls_error(std::string_view context) {
  const unsigned long e = ERR_peek_last_error();
  std::string out(context);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += " (";
    out += buf;
    out += ")";
  }
  ERR_clear_error();
  return out;
}

// The whole file, or the I/O error's text. The file is not named: the log line that shows the
// error is the same for all three files.
Result<std::string> read_pem_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(fs::errno_text(EINVAL));
  auto bytes = fs::read_if_exists(path, kMaxPemFile);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(fs::errno_text(ENOENT));
  return std::move(**bytes);
}

X509Ptr parse_certificate(const http::PemSection& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
}

// Every CERTIFICATE block of the file, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> read_certificates(const std::string& path) {
  auto text = read_pem_file(path);
  if (!text) return fail(text.error());
  auto blocks = http::read_pem_sections(*text);
  if (!blocks) return fail(blocks.error());
  std::vector<X509Ptr> out;
  for (const auto& block : *blocks) {
    if (block.name != "CERTIFICATE") continue;
    auto cert = parse_certificate(block);
    if (!cert) return fail(tls_error("certificat illisible"));
    out.push_back(std::move(cert));
  }
  return out;
}

// The first PKCS #8 private key of the file; PKCS #1, SEC 1 and encrypted keys are skipped.
Result<KeyPtr> read_private_key(const std::string& path) {
  auto text = read_pem_file(path);
  if (!text) return fail(text.error());
  auto blocks = http::read_pem_sections(*text);
  crypto::wipe(*text);
  if (!blocks) return fail(blocks.error());
  for (const auto& block : *blocks) {
    if (block.name != "PRIVATE KEY") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size()));
    KeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return fail(tls_error("clé privée illisible"));
    return key;
  }
  return fail(no_private_key_error());
}

}  // namespace

GatewayTls::~GatewayTls() { SSL_CTX_free(ctx_); }

ssl_ctx_st* GatewayTls::release() {
  ssl_ctx_st* ctx = ctx_;
  ctx_ = nullptr;
  return ctx;
}

Result<GatewayTls> load_gateway_tls(const GatewayConfig& config) {
  ERR_clear_error();

  // 1. The trusted roots: those of the CA file and nothing else.
  auto roots = read_certificates(config.ca);
  if (!roots) return fail(roots.error());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return fail(tls_error("magasin de certificats"));
  for (const auto& root : *roots) {
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
      return fail(tls_error("certificat de confiance refusé"));
    }
  }

  // 2. The client's chain, its own certificate first.
  auto chain = read_certificates(config.cert);
  if (!chain) return fail(chain.error());

  // 3. The client's key.
  auto key = read_private_key(config.key);
  if (!key) return fail(key.error());

  // 4. The settings, complete by themselves.
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(tls_error("contexte TLS"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail(tls_error("contexte TLS"));
  }
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  // Every certificate of the CA file is an anchor, whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (chain->empty()) return fail("aucun certificat client dans le fichier fourni");
  if (SSL_CTX_use_certificate(ctx.get(), chain->front().get()) != 1) {
    return fail(tls_error("certificat client refusé"));
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1) {
      return fail(tls_error("chaîne de certificats client refusée"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(tls_error("clé privée refusée"));
  }
  ERR_clear_error();
  return GatewayTls(ctx.release());
}

}  // namespace telva::files
