/*
 * Checks how the platform client is set up from three settings (device certificate, private key
 * and authority) and how each failure is worded. Settings go into an Env, device_client_options
 * turns that into options, and build_device_client builds the client from them; build_mtls_client
 * takes the Env directly. Tests either plant files in a temporary folder and compare the outcome,
 * or inspect the options for setting names, default header and timeouts. The order matters in an
 * Env: what it is constructed with counts as the starting environment, while a later set counts as
 * coming from config.json, and error messages show the difference.
 */
#include "platform/platform_client.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace telva::platform {
namespace {

using testing::TempDir;

std::string pki(const std::string& name) { return std::string(TELVA_PKI_DIR) + "/" + name; }

// Sets the variables as the set-up does when it copies them from config.json.
void set_from_config(Env& env, const std::map<std::string, std::string, std::less<>>& vars) {
  // Going through set rather than the constructor is what makes the expected messages below say
  // auth_proxy_cert and not AUTH_PROXY_CERT.
  for (const auto& [name, value] : vars) env.set(name, value);
}

// Each failure names the setting and the file to mend, in French. The identity is presented when
// both of its files are named; the authority is trusted whenever it is named.
TEST(DeviceClient, BuildFailuresAndVariants) {
  // Must outlive the loop below, because the rows hold only paths into this folder and the files
  // are read when each client is built.
  TempDir dir;
  const std::string missing = (dir / "absent.pem").string();
  const std::string cert_only = (dir / "cert-only.key").string();
  // A certificate under a .key name: the row that uses it as the key expects a complaint about the
  // content, so the extension must not count.
  testing::write_file(cert_only, testing::read_file(pki("client.pem")));
  const std::string both = (dir / "both.pem").string();
  // Certificate first, then key, in one file that a row names for both settings; each reader has
  // to pick out its own block.
  testing::write_file(both, testing::read_file(pki("client.pem")) + testing::read_file(pki("client.key")));
  const std::string not_pem = (dir / "ca.txt").string();
  testing::write_file(not_pem, "this is not an authority\n");
  const std::string key_only = (dir / "key-as-cert.pem").string();
  testing::write_file(key_only, testing::read_file(pki("client.key")));
  const std::string broken = (dir / "broken.pem").string();
  // Carries a PEM header with an unreadable body, so it is reported as malformed PEM. The plain
  // text in ca.txt has no block at all and is reported as holding no certificate.
  testing::write_file(broken, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  // Unreadable for this process, root included: a file in a folder whose permissions deny it is
  // not enough for root, a directory is.
  const std::string folder = dir.path().string();

  // One row of the table. The last three fields have defaults so that failing rows can stop after
  // the message; initialisation goes by position, so a row that needs prefix must also spell out
  // identity and roots as false.
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> vars;
    std::string error;      // empty: builds
    bool identity = false;  // when it builds
    bool roots = false;     // when it builds: the authority is trusted
    bool prefix = false;    // the error starts with `error` (the PEM reader's reason follows)
  };
  const std::string cert = pki("client.pem"), key = pki("client.key"), ca = pki("ca.pem");
  // Rows name one fault at a time where they can. Where two settings are wrong, as with
  // certificate and key both absent, the expected message shows which is read first: certificate,
  // then key, then authority. The content errors start with "client HTTP mTLS" when an identity is
  // configured and "client HTTPS" when only the authority is.
  const Case cases[] = {
      {"identity", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}}, "",
       true, true},
      {"RSA identity",
       {{"AUTH_PROXY_CERT", pki("client-rsa.pem")}, {"AUTH_PROXY_KEY", pki("client-rsa.key")},
        {"AUTH_PROXY_CA", ca}},
       "", true, true},
      {"certificate file holding the key too",
       {{"AUTH_PROXY_CERT", both}, {"AUTH_PROXY_KEY", both}, {"AUTH_PROXY_CA", ca}}, "", true, true},
      {"no variable", {}, "", false, false},
      {"certificate and key only", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}}, "", true,
       false},
      {"authority only", {{"AUTH_PROXY_CA", ca}}, "", false, true},
      {"authority and certificate only (no key)", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_CA", ca}},
       "", false, true},
      {"authority not UTF-8 counts as unset",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", "/tmp/\xff"}}, "",
       true, false},
      // Missing files, one setting after the other.
      {"missing certificate (key missing too, not read)",
       {{"AUTH_PROXY_CERT", missing}, {"AUTH_PROXY_KEY", missing}, {"AUTH_PROXY_CA", ca}},
       "lecture du certificat du poste : auth_proxy_cert : " + missing + " introuvable"},
      {"empty value counts as set",
       {{"AUTH_PROXY_CERT", ""}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}},
       "lecture du certificat du poste : auth_proxy_cert : aucun chemin indiqué"},
      {"missing key", {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", missing}, {"AUTH_PROXY_CA", ca}},
       "lecture de la clé du poste : auth_proxy_key : " + missing + " introuvable"},
      {"missing authority, on its own", {{"AUTH_PROXY_CA", missing}},
       "lecture de la CA : auth_proxy_ca : " + missing + " introuvable"},
      {"missing authority (identity read first)",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", missing}},
       "lecture de la CA : auth_proxy_ca : " + missing + " introuvable"},
      // Files that cannot be read.
      {"certificate is a directory",
       {{"AUTH_PROXY_CERT", folder}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}},
       "lecture du certificat du poste : auth_proxy_cert : " + folder +
           " illisible (ce n'est pas un fichier ordinaire)"},
      {"key is a directory",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", folder}, {"AUTH_PROXY_CA", ca}},
       "lecture de la clé du poste : auth_proxy_key : " + folder +
           " illisible (ce n'est pas un fichier ordinaire)"},
      {"authority is a directory",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", folder}},
       "lecture de la CA : auth_proxy_ca : " + folder +
           " illisible (ce n'est pas un fichier ordinaire)"},
      // Files that are not what the setting names.
      {"certificate file holding only a key",
       {{"AUTH_PROXY_CERT", key_only}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : auth_proxy_cert : " + key_only + " ne contient aucun certificat"},
      {"key file holding only a certificate",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", cert_only}, {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : auth_proxy_key : " + cert_only + " ne contient aucune clé privée"},
      {"key of another device",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", pki("other-client.key")},
        {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : auth_proxy_key : " + pki("other-client.key") +
           " ne correspond pas au certificat de auth_proxy_cert (" + cert + ")"},
      {"malformed certificate file",
       {{"AUTH_PROXY_CERT", broken}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}},
       "identité mTLS invalide : auth_proxy_cert : " + broken + " ou auth_proxy_key : " + key +
           " : PEM mal formé",
       false, false, true},
      {"authority not a certificate",
       {{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", not_pem}},
       "client HTTP mTLS : auth_proxy_ca : " + not_pem + " ne contient aucun certificat"},
      {"authority not a certificate, on its own", {{"AUTH_PROXY_CA", not_pem}},
       "client HTTPS : auth_proxy_ca : " + not_pem + " ne contient aucun certificat"},
  };
  for (const auto& c : cases) {
    // Adds the row's label to each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.what);
    // A fresh Env for each row keeps a variable set by one row from reaching the next, which
    // matters for rows that rely on one being unset.
    Env env;
    set_from_config(env, c.vars);
    // Both entry points run on the same Env. On failing rows only the client's error is compared,
    // so the table does not fix whether the options or the build step reports it.
    auto options = device_client_options(env);
    auto client = build_mtls_client(env);
    if (c.error.empty()) {
      // Has to stop the test before options is dereferenced below. It leaves the whole test, so
      // later rows are not run after such a failure.
      ASSERT_TRUE(options.has_value()) << options.error();
      ASSERT_TRUE(client.has_value()) << client.error();
      EXPECT_EQ(options->identity.has_value(), c.identity);
      EXPECT_EQ(options->extra_roots.has_value(), c.roots);
    } else {
      ASSERT_FALSE(client.has_value());
      if (c.prefix) {
        // Compares only the first error.size() characters, because the text after "PEM mal formé"
        // comes from the PEM reader and is not pinned here.
        EXPECT_EQ(client.error().substr(0, c.error.size()), c.error);
      } else {
        EXPECT_EQ(client.error(), c.error);
      }
    }
  }
}

// A setting is named where it came from: the variable of the environment the application was
// started with, else the key of config.json (where a missing one goes too).
TEST(DeviceClient, SettingsAreNamedWhereTheyCameFrom) {
  TempDir dir;
  const std::string missing = (dir / "absent.key").string();
  // Only the key is part of the starting environment; the other two are set afterwards. The error
  // must therefore name AUTH_PROXY_KEY in capitals.
  Env env({{"AUTH_PROXY_KEY", missing}});
  env.set("AUTH_PROXY_CERT", pki("client.pem"));
  env.set("AUTH_PROXY_CA", pki("ca.pem"));
  auto failed = build_mtls_client(env);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "lecture de la clé du poste : AUTH_PROXY_KEY : " + missing + " introuvable");

  // Overwriting a starting variable also changes its origin, so the same setting is now reported
  // as auth_proxy_key.
  env.set("AUTH_PROXY_KEY", pki("client.key"));  // no longer what the application started with
  auto options = device_client_options(env);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->setting_names.certificate, "auth_proxy_cert");
  EXPECT_EQ(options->setting_names.key, "auth_proxy_key");
  EXPECT_EQ(options->setting_names.authority, "auth_proxy_ca");

  // The mixed case: two settings from the start and the key nowhere, so each name has to be
  // decided on its own and not once for the whole Env.
  Env started({{"AUTH_PROXY_CERT", pki("client.pem")}, {"AUTH_PROXY_CA", pki("ca.pem")}});
  auto partly = device_client_options(started);
  ASSERT_TRUE(partly.has_value()) << partly.error();
  EXPECT_EQ(partly->setting_names.certificate, "AUTH_PROXY_CERT");
  EXPECT_EQ(partly->setting_names.key, "auth_proxy_key");  // unset: config.json's key
  EXPECT_EQ(partly->setting_names.authority, "AUTH_PROXY_CA");
}

TEST(DeviceClient, SettingsOfBothVariants) {
  // With an empty Env no identity or authority is configured, so these values are the defaults
  // that apply without any setting.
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
  // A line feed is not allowed in a header value. It makes the build fail for a reason unrelated
  // to the certificate settings, which leaves just the variant's prefix to check.
  plain->default_headers.push_back({"X-Bad", "a\nb"});
  auto p = build_device_client(*plain);
  ASSERT_FALSE(p.has_value());
  // rfind with position 0 can match only at the start, so the result is 0 for a message with this
  // prefix and npos for any other.
  EXPECT_EQ(p.error().rfind("client HTTPS : ", 0), 0u) << p.error();

  auto id = device_client_options(Env({{"AUTH_PROXY_CERT", pki("client.pem")},
                                       {"AUTH_PROXY_KEY", pki("client.key")},
                                       {"AUTH_PROXY_CA", pki("ca.pem")}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  // The same bad header on options that carry an identity, so a different prefix can come only
  // from the variant.
  id->default_headers.push_back({"X-Bad", "a\nb"});
  auto m = build_device_client(*id);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().rfind("client HTTP mTLS : ", 0), 0u) << m.error();
  EXPECT_EQ(mtls_client_error("x"), "client HTTP mTLS : x");
}

}  // namespace
}  // namespace telva::platform
