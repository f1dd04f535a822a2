#include "platform/platform_client.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace telva::platform {
namespace {

using testing::TempDir;

std::string pki(const std::string& name) { return std::string(TELVA_PKI_DIR) + "/" + name; }

const std::string kNoFile = fs::errno_text(ENOENT);

TEST(DeviceClient, BuildFailuresAndVariants) {
  TempDir dir;
  const std::string missing = (dir / "absent.pem").string();
  const std::string cert_only = (dir / "cert-only.key").string();
  testing::write_file(cert_only, testing::read_file(pki("client.pem")));
  const std::string both = (dir / "both.pem").string();
  testing::write_file(both, testing::read_file(pki("client.pem")) + testing::read_file(pki("client.key")));
  const std::string not_pem = (dir / "ca.txt").string();
  testing::write_file(not_pem, "this is not an authority\n");

  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> vars;
    std::string error;      // empty: builds
    bool identity = false;  // when it builds
  };
  const std::string cert = pki("client.pem"), key = pki("client.key"), ca = pki("ca.pem");
  const Case cases[] = {
      {"identity", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}}, "",
       true},
      {"RSA identity",
       {{"AUTH_PROXY_CERT", pki("client-rsa.pem")}, {"AUTH_PROXY_KEY", pki("client-rsa.key")},
        {"AUTH_PROXY_CA", ca}},
       "", true},
      {"certificate file holding the key too",
       {{"AUTH_PROXY_CERT", both}, {"AUTH_PROXY_KEY", both}, {"AUTH_PROXY_CA", ca}}, "", true},
      {"no variable", {}, "", false},
      {"certificate and key only", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}}, "", false},
      {"authority not UTF-8 counts as unset",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", "/tmp/\xff"}}, "",
       false},
      {"missing certificate (key missing too, not read)",
       {{"AUTH_PROXY_CERT", missing}, {"AUTH_PROXY_KEY", missing}, {"AUTH_PROXY_CA", ca}},
       "lecture du certificat du poste : " + kNoFile},
      {"empty value counts as set",
       {{"AUTH_PROXY_CERT", ""}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}},
       "lecture du certificat du poste : " + kNoFile},
      {"missing key", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", missing}, {"AUTH_PROXY_CA", ca}},
       "lecture de la clé du poste : " + kNoFile},
      {"key file holding only a certificate",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", cert_only}, {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : aucune clé privée dans le PEM"},
      {"key of another device",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", pki("other-client.key")},
        {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : la clé privée ne correspond pas au certificat"},
      {"missing authority (identity read first)",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", missing}},
       "lecture de la CA : " + kNoFile},
      {"authority not a certificate",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", not_pem}},
       "client HTTP mTLS : aucun certificat dans le PEM"},
      {"authority is a directory",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", dir.path().string()}},
       "lecture de la CA : ce n'est pas un fichier ordinaire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env(c.vars);
    auto options = device_client_options(env);
    auto client = build_mtls_client(env);
    if (c.error.empty()) {
      ASSERT_TRUE(options.has_value()) << options.error();
      ASSERT_TRUE(client.has_value()) << client.error();
      EXPECT_EQ(options->identity.has_value(), c.identity);
      EXPECT_EQ(options->extra_roots.has_value(), c.identity);
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), c.error);
    }
  }
}

TEST(DeviceClient, SettingsOfBothVariants) {
  auto o = device_client_options(Env());
  ASSERT_TRUE(o.has_value());
  ASSERT_EQ(o->default_headers.size(), 1u);
  EXPECT_EQ(o->default_headers[0].name, "X-Client-Crypto");
  EXPECT_EQ(o->default_headers[0].value, "1");
  EXPECT_EQ(o->timeout, std::chrono::seconds(600));
  EXPECT_EQ(o->connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o->idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o->tcp_keepalive, std::chrono::seconds(15));
}

TEST(DeviceClient, TransportFailuresAreWordedByVariant) {
  auto plain = device_client_options(Env());
  plain->default_headers.push_back({"X-Bad", "a\nb"});
  auto p = build_device_client(*plain);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().rfind("client HTTPS : ", 0), 0u) << p.error();

  auto id = device_client_options(Env({{"AUTH_PROXY_CERT", pki("client.pem")},
                                       {"AUTH_PROXY_KEY", pki("client.key")},
                                       {"AUTH_PROXY_CA", pki("ca.pem")}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  id->default_headers.push_back({"X-Bad", "a\nb"});
  auto m = build_device_client(*id);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().rfind("client HTTP mTLS : ", 0), 0u) << m.error();
  EXPECT_EQ(mtls_client_error("x"), "client HTTP mTLS : x");
}

}  // namespace
}  // namespace telva::platform
