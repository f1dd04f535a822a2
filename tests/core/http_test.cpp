#include "core/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace telva::http {
namespace {

std::string pki(const std::string& name) {
  return testing::read_file(std::string(TELVA_PKI_DIR) + "/" + name);
}

TEST(Request, FormsPathQueryAndDisplayUrl) {
  Request r("GET", "https://platform.example:8443/sessions/a%2Fb?kinds=all&q=x+y#frag");
  ASSERT_TRUE(r.buildable());
  EXPECT_EQ(r.path_and_query(), "/sessions/a%2Fb?kinds=all&q=x+y");
  EXPECT_EQ(r.display_url(), "https://platform.example:8443/sessions/a%2Fb");
  // Dot segments stay as written: the path is sent as it stands.
  Request dots("GET", "https://h/a/../b");
  ASSERT_TRUE(dots.buildable());
  EXPECT_EQ(dots.path_and_query(), "/a/../b");
}

TEST(Request, UnbuildableCases) {
  struct Case {
    const char* what;
    Request request;
    const char* cause;
  };
  const Case cases[] = {
      {"no scheme", Request("GET", "platform/sessions"), "adresse invalide"},
      {"other scheme", Request("GET", "ftp://h/x"), "seuls http et https"},
      {"space in URL", Request("GET", "https://h/a b"), "adresse invalide"},
      {"empty URL", Request("GET", ""), "adresse invalide"},
      {"method with space", Request("GE T", "https://h/"), "méthode HTTP invalide"},
      {"empty method", Request("", "https://h/"), "méthode HTTP invalide"},
      {"CR in value", Request("GET", "https://h/").header("X-A", "a\rb"), "« X-A »"},
      {"LF in value", Request("GET", "https://h/").header("X-A", "a\nInjected: 1"), "« X-A »"},
      {"NUL in value", Request("GET", "https://h/").header("X-A", std::string("a\0b", 3)), "« X-A »"},
      {"DEL in value", Request("GET", "https://h/").header("X-A", "a\x7f"), "« X-A »"},
      {"token with LF", Request("GET", "https://h/").bearer_auth("tok\n"), "« Authorization »"},
      {"bad name", Request("GET", "https://h/").header("X A", "1"), "nom d'en-tête invalide"},
      {"refused", Request("GET", "https://h/").refuse("identifiant refusé"), "identifiant refusé"},
      {"factory", Request::unbuildable("GET", "pas de chemin"), "pas de chemin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.request.buildable());
    const Error& e = *c.request.build_error();
    EXPECT_TRUE(e.unbuildable);
    EXPECT_EQ(e.text, "requête impossible à construire");
    ASSERT_EQ(e.causes.size(), 1u);
    EXPECT_NE(e.causes[0].text.find(c.cause), std::string::npos) << e.causes[0].text;
    EXPECT_FALSE(e.is_connect());
    EXPECT_FALSE(e.is_timeout());
  }
  // The secret never shows in the error.
  auto leaked = Request("GET", "https://h/").bearer_auth("s3cr3t\r\n").build_error()->full_text();
  EXPECT_EQ(leaked.find("s3cr3t"), std::string::npos);
}

TEST(WebAddress, SchemeHostAndLoopback) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // none: not an absolute http(s) address
    bool loopback = false;
  };
  const Case cases[] = {
      {"https://Portail.example:8446/start?x=1", "Portail.example"},
      {"HTTP://localhost/", "localhost", true},
      {"http://LocalHost:80", "LocalHost", true},
      {"http://127.0.0.1:9", "127.0.0.1", true},
      {"http://127.255.0.1", "127.255.0.1", true},
      {"http://[::1]:8446/x", "[::1]", true},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", true},
      {"http://127.1/", "127.0.0.1", true},
      {"http://0x7f.1/", "127.0.0.1", true},
      {"http://128.0.0.1", "128.0.0.1"},
      {"http://[::2]", "[::2]"},
      {"http://127.0.0.1@evil.example/", "evil.example"},
      {"http://localhost.evil.example", "localhost.evil.example"},
      // Only the name itself is this computer's: "localhost." goes to the name servers.
      {"http://localhost./", "localhost."},
      {"http://LOCALHOST.:8446", "LOCALHOST."},
      {"http://localhost.localdomain/", "localhost.localdomain"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://server.example/", std::nullopt},
      {"/relative/path", std::nullopt},
      {"portail.example/start", std::nullopt},
      {"https://", std::nullopt},
      {"https://a b.example/", std::nullopt},
      {"https://portail.example/\nX", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_web_address(c.url);
    ASSERT_EQ(a.has_value(), c.host.has_value()) << c.url;
    if (!a) continue;
    EXPECT_EQ(a->host, *c.host) << c.url;
    EXPECT_EQ(is_loopback_host(a->host), c.loopback) << c.url;
  }
}

TEST(Request, HeaderValuesThatMayBeSent) {
  EXPECT_TRUE(Request("GET", "https://h/").header("X-A", "tab\tinside").buildable());
  EXPECT_TRUE(Request("GET", "https://h/").header("X-A", "é non-ASCII").buildable());
  EXPECT_TRUE(Request("GET", "https://h/").header("X-A", "").buildable());
}

TEST(Request, JsonBodyAndContentType) {
  Request r("POST", "https://h/x");
  r.json(Json{{"username", "u"}, {"password", "p"}, {"a", {{"z", 1}, {"b", 2}}}});
  EXPECT_EQ(*r.body(), R"({"a":{"b":2,"z":1},"password":"p","username":"u"})");
  EXPECT_EQ(r.header_value("content-type"), "application/json");

  Request own("POST", "https://h/x");
  own.header("Content-Type", "application/vnd.x+json").json(Json::object());
  EXPECT_EQ(own.headers().size(), 1u);
  EXPECT_EQ(own.header_value("Content-Type"), "application/vnd.x+json");
}

TEST(Error, FullTextSkipsEmptyAndRepeatedCauses) {
  Error e;
  e.text = "échec";
  e.causes = {{CauseKind::message, "A"}, {CauseKind::message, ""}, {CauseKind::io, "A"},
              {CauseKind::message, "B"}};
  EXPECT_EQ(e.full_text(), "échec (cause : A ; B)");
  e.causes.clear();
  EXPECT_EQ(e.full_text(), "échec");
}

TEST(Identity, ReadsPemBundles) {
  const std::string cert = pki("client.pem");
  const std::string key = pki("client.key");
  struct Case {
    const char* what;
    std::string bundle;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"PKCS #8 key", cert + key, nullptr},
      {"PKCS #1 RSA key", pki("client-rsa.pem") + pki("client-rsa.key"), nullptr},
      {"SEC 1 EC key", pki("client-ec.pem") + pki("client-ec.key"), nullptr},
      {"chain then key", pki("client-chain.pem") + key, nullptr},
      {"key first", key + cert, nullptr},
      {"same key twice", cert + key + key, nullptr},
      {"text around sections", "comment\n" + cert + "\nmore\n" + key + "\ntrailer\n", nullptr},
      {"wrong key first, right key second", cert + pki("other-client.key") + key, nullptr},
      {"certificate only", cert + cert, "aucune clé privée dans le PEM"},
      {"key only", key, "aucun certificat dans le PEM"},
      {"nothing", "", "aucun certificat dans le PEM"},
      {"key of another device", cert + pki("other-client.key"),
       "la clé privée ne correspond pas au certificat"},
      {"other section kind",
       cert + key + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "section PEM « PUBLIC KEY » non prise en charge"},
      {"unterminated section", cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n", "PEM mal formé"},
      {"garbage certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + key,
       "certificat illisible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = Identity::from_pem(c.bundle);
    if (!c.error) {
      EXPECT_TRUE(id.has_value()) << id.error();
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().rfind(c.error, 0), 0u) << id.error();
    }
  }
}

TEST(Identity, RefusesEncryptedKeys) {
  const std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00000000000000000000000000000000\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  auto id = Identity::from_pem(pki("client.pem") + encrypted);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "clé privée chiffrée non prise en charge");
  auto pkcs8 = Identity::from_pem(pki("client.pem") +
                                  "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                                  "-----END ENCRYPTED PRIVATE KEY-----\n");
  ASSERT_FALSE(pkcs8.has_value());
  EXPECT_NE(pkcs8.error().find("ENCRYPTED PRIVATE KEY"), std::string::npos);
}

TEST(Certificates, ReadsAuthorities) {
  auto one = Certificates::from_pem(pki("ca.pem"));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->size(), 1u);
  auto two = Certificates::from_pem(pki("ca.pem") + pki("other-ca.pem"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(Certificates::from_pem("").has_value());
  EXPECT_FALSE(Certificates::from_pem("not a certificate").has_value());
  auto key = Certificates::from_pem(pki("ca.pem") + pki("client.key"));
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().find("« PRIVATE KEY »"), std::string::npos);
}

TEST(Client, RefusesBadDefaultHeaders) {
  ClientOptions o;
  o.default_headers.push_back({"X-Client-Crypto", "1\r\nX-Evil: 1"});
  auto c = Client::create(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("X-Client-Crypto"), std::string::npos);
}

TEST(Client, AnswersAnUnbuildableRequestWithoutSending) {
  auto c = Client::create({});
  ASSERT_TRUE(c.has_value()) << c.error();
  auto r = (*c)->send(Request("GET", "https://h/").header("X-A", "a\nb"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().unbuildable);
}

}  // namespace
}  // namespace telva::http
