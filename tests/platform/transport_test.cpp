// The device's client against the fake platform over mutual TLS: the identity it presents, the
// default header, connection reuse, the two-phase time-out, and how each way a send can fail is
// classified and worded.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/platform_client.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::Pki;
using test::device_client;
using test::device_env;

const std::string kUnreachable =
    " — la plateforme est injoignable (redémarrage en cours ou connexion internet coupée ?) ; "
    "réessaie dans un instant";
const std::string kCut =
    " — la connexion à la plateforme a été coupée en cours de route (réseau instable : Wi-Fi, "
    "VPN, mise en veille ?) ; vérifie ta connexion puis réessaie";
const std::string kLate = " — la plateforme n'a pas répondu à temps ; réessaie dans un instant";

class Transport : public testing::FakePlatformTest {};

TEST_F(Transport, PresentsTheDeviceIdentityAndTheDefaultHeader) {
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    const char* cn;
  };
  const Case cases[] = {
      {"PKCS #8", Pki::client_cert(), Pki::client_key(), "device-pkcs8"},
      {"PKCS #1 RSA", Pki::client_rsa_cert(), Pki::client_rsa_key(), "device-rsa"},
      {"SEC 1 EC", Pki::client_ec_cert(), Pki::client_ec_key(), "device-sec1"},
      {"chain", Pki::client_chain(), Pki::client_key(), "device-pkcs8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    auto client = build_mtls_client(device_env(c.cert, c.key));
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = logged_send(**client, http::Request("GET", fake().url("/models")));
    ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
    auto reqs = fake().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].client_cn, c.cn);
    EXPECT_EQ(reqs[0].header("X-Client-Crypto"), "1");
    EXPECT_EQ(reqs[0].header_count("X-Client-Crypto"), 1u);
  }
}

// No reply is read without a bound: the request's own, else the client's. Past it the transfer
// stops and the send fails, saying so.
TEST_F(Transport, RepliesAreBoundedByTheRequestElseByTheClient) {
  const std::string body(100 * 1024, 'x');
  fake().add_rule(Match::path("GET", "/grand"), Action::reply_raw(200, body), std::nullopt);
  auto options = device_client_options(device_env());
  ASSERT_TRUE(options) << options.error();
  options->max_body = 64 * 1024;
  auto client = build_device_client(*options);
  ASSERT_TRUE(client) << client.error();
  struct Case {
    const char* what;
    std::optional<std::size_t> request_bound;
    std::optional<std::size_t> refused_past;  // none: the whole body is read
  };
  const Case cases[] = {
      {"the client's bound", std::nullopt, 64 * 1024},
      {"a larger bound of the request", 200 * 1024, std::nullopt},
      {"a smaller bound of the request", 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request request("GET", fake().url("/grand"));
    if (c.request_bound) request.max_body(*c.request_bound);
    auto reply = (*client)->send(request);
    if (c.refused_past) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().full_text(),
                "échec de la lecture de la réponse à GET " + fake().url("/grand") +
                    " (cause : réponse de plus de " + std::to_string(*c.refused_past) +
                    " octets)");
    } else {
      ASSERT_TRUE(reply) << reply.error().full_text();
      EXPECT_EQ(reply->body.size(), body.size());
    }
  }
}

// A receiver that throws (memory exhausted while it keeps a piece, for example) ends the
// transfer with an error: nothing is thrown through the transport's C library.
TEST_F(Transport, AReceiverThatThrowsEndsTheTransferWithAnError) {
  fake().add_rule(Match::path("GET", "/grand"), Action::reply_raw(200, std::string(1024, 'x')),
                  std::nullopt);
  struct ThrowingSink : http::BodySink {
    bool in_head = false;
    std::function<void()> raise;
    bool on_head(const http::Response&) override {
      if (in_head) raise();
      return true;
    }
    bool on_data(std::string_view) override {
      raise();
      return true;
    }
  };
  struct Case {
    const char* what;
    bool in_head;
    std::function<void()> raise;
    std::string cause;
  };
  const Case cases[] = {
      {"memory, at the head", true, [] { throw std::bad_alloc(); }, "mémoire insuffisante"},
      {"another failure, in the body", false, [] { throw std::runtime_error("disque plein"); },
       "disque plein"},
      {"not an exception class", false, [] { throw 42; }, "erreur inattendue"},
  };
  auto client = device_client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThrowingSink sink;
    sink.in_head = c.in_head;
    sink.raise = c.raise;
    auto reply = client->send(http::Request("GET", fake().url("/grand")), sink);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().full_text(), "échec de la lecture de la réponse à GET " +
                                             fake().url("/grand") + " (cause : " + c.cause + ")");
  }
}

TEST_F(Transport, IdentityAndAuthorityEachTakeEffectOnTheirOwn) {
  // The certificate and its key without the authority: the identity is ready, but the server is
  // checked against the system's roots only, so the fake's authority is not trusted.
  Env two({{"AUTH_PROXY_CERT", Pki::client_cert()}, {"AUTH_PROXY_KEY", Pki::client_key()}});
  auto untrusted = build_mtls_client(two);
  ASSERT_TRUE(untrusted.has_value()) << untrusted.error();
  auto refused = logged_send(**untrusted, http::Request("GET", fake().url("/models")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_server_certificate()) << refused.error().full_text();
  EXPECT_TRUE(fake().requests().empty());

  // The same settings with the test authority trusted: the request goes, with the identity.
  auto options = device_client_options(two);
  ASSERT_TRUE(options.has_value());
  options->extra_roots = *http::Certificates::from_pem(testing::read_file(Pki::ca()));
  auto client = build_device_client(*options);
  ASSERT_TRUE(client.has_value());
  auto reply = logged_send(**client, http::Request("GET", fake().url("/models")));
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();

  // The authority alone: the server is trusted, and no identity is presented.
  auto plain = build_mtls_client(Env({{"AUTH_PROXY_CA", Pki::ca()}}));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  fake().set_client_cert(FakePlatform::ClientCert::off);
  auto anonymous = logged_send(**plain, http::Request("GET", fake().url("/models")));
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().full_text();

  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].client_cn, "device-pkcs8");
  EXPECT_FALSE(reqs[1].client_cn.has_value());
  for (const auto& r : reqs) EXPECT_EQ(r.header("X-Client-Crypto"), "1");
}

TEST_F(Transport, KeepsConnectionsAndFollowsNoRedirect) {
  auto client = device_client();
  const int accepted_before = fake().connections_accepted();
  fake().add_rule(Match::path("GET", "/moved"),
                  Action::reply_raw(302, "", {{"Location", fake().url("/models")}}));
  auto first = logged_send(*client, http::Request("GET", fake().url("/moved")));
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("location"), fake().url("/models"));
  auto second = logged_send(*client, http::Request("GET", fake().url("/models")));
  ASSERT_TRUE(second.has_value());
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 2u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(fake().connections_accepted() - accepted_before, 1);
}

TEST_F(Transport, SendsHeadersAndBodiesAsGiven) {
  auto client = device_client();
  auto reply = logged_send(*client, http::Request("POST", fake().url("/raw"))
                                        .header("X-Session-Id", "")
                                        .header("X-Conversation-Id", "c 1")
                                        .body(std::string("\x00\x01binaire", 9)));
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
  auto post = logged_send(*client, http::Request("POST", fake().url("/empty")));
  ASSERT_TRUE(post.has_value());
  auto del = logged_send(*client, http::Request("DELETE", fake().url("/sessions/p")));
  ASSERT_TRUE(del.has_value());
  const std::string big(3 << 20, 'b');  // large enough for libcurl to ask "Expect: 100-continue"
  auto large = logged_send(*client, http::Request("PUT", fake().url("/big")).body(big));
  ASSERT_TRUE(large.has_value()) << large.error().full_text();
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body.size(), big.size());
  EXPECT_FALSE(reqs[3].header("Expect").has_value());
  EXPECT_EQ(reqs[0].header("X-Session-Id"), "");  // sent, empty
  EXPECT_EQ(reqs[0].header("X-Conversation-Id"), "c 1");
  EXPECT_EQ(reqs[0].body, std::string("\x00\x01binaire", 9));
  EXPECT_FALSE(reqs[0].header("Content-Type").has_value());
  EXPECT_FALSE(reqs[0].header("Expect").has_value());
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  for (const auto& r : reqs) EXPECT_EQ(r.header_count("X-Client-Crypto"), 1u);
}

TEST_F(Transport, HeadAndBodyEachGetTheWholeTimeOut) {
  // 1.8 s before the head and 1.8 s inside the body: each phase stays under the 3 s time-out
  // although the whole exchange does not. A first exchange opens the connection, so that the
  // handshake does not count.
  auto client = device_client(3s);
  ASSERT_TRUE(logged_send(*client, http::Request("GET", fake().url("/warm"))));
  fake().add_rule(Match::path("GET", "/models"),
                  Action::reply(200, Json{{"models", Json::array()}}).after(1800ms).pause_in_body(1800ms));
  const auto start = std::chrono::steady_clock::now();
  auto reply = logged_send(*client, http::Request("GET", fake().url("/models")));
  ASSERT_TRUE(reply.has_value()) << reply.error().full_text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Transport, RequestTimeOutReplacesTheClients) {
  auto client = device_client(10s);
  // A first exchange opens the connection, so the timed request leaves at once even when the
  // handshake is slow (sanitizer builds).
  ASSERT_TRUE(logged_send(*client, http::Request("GET", fake().url("/models"))).has_value());
  fake().add_rule(Match::path("POST", "/sessions/p/encrypt"), Action::pass().after(3000ms));
  // The reply comes after 3 s: within the client's 10 s, so only the request's own 500 ms can
  // make the exchange time out.
  auto req = http::Request("POST", fake().url("/sessions/p/encrypt")).timeout(500ms);
  auto reply = logged_send(*client, req);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_timeout());
  // The abandoned connection is not handed to the next request.
  auto next = logged_send(*client, http::Request("GET", fake().url("/models")));
  ASSERT_TRUE(next.has_value()) << next.error().full_text();
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/sessions/p/encrypt");
  EXPECT_NE(reqs[1].connection, reqs[2].connection);
}

TEST_F(Transport, FailuresAreClassifiedAndWorded) {
  const std::string long_label(64, 'a');  // refused by the resolver itself: nothing is sent
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string url;  // empty: the fake's /models
    std::string ca;   // the authority the device trusts
    std::chrono::milliseconds wait;  // the client's time-out
    std::string suffix;
    bool connect;
    bool cut;
    bool timeout;
  };
  const std::string device = Pki::ca();
  const auto normal = 10s;    // never reached by the rows that do not wait
  const auto short_ = 500ms;  // the time-out rows: the fake waits 3 s
  const Case cases[] = {
      {"refused", {}, FakePlatform::refused_url() + "/models", device, normal, kUnreachable, true, false,
       false},
      {"name not resolved", {}, "https://" + long_label + ".invalid/models", device, normal, kUnreachable,
       true, false, false},
      {"handshake failure", [](FakePlatform& f) { f.fail_handshakes(1); }, "", device, normal,
       kUnreachable, true, false, false},
      {"untrusted server", {}, "", Pki::other_ca(), normal,
       " — ce poste ne peut pas vérifier le certificat de la plateforme : vérifie le réglage "
       "AUTH_PROXY_CA, l'autorité de certification fournie par ton organisation",
       false, false, false},
      {"reset", [](FakePlatform& f) { f.add_rule(Match::path("GET", "/models"), Action::reset()); },
       "", device, normal, kCut, false, true, false},
      {"partial body",
       [](FakePlatform& f) { f.add_rule(Match::path("GET", "/models"), Action::partial()); }, "",
       device, normal, kCut, false, true, false},
      {"empty reply",
       [](FakePlatform& f) { f.add_rule(Match::path("GET", "/models"), Action::close()); }, "",
       device, normal, kCut, false, true, false},
      {"head time-out",
       [](FakePlatform& f) {
         f.add_rule(Match::path("GET", "/models"), Action::pass().after(3s));
       },
       "", device, short_, kLate, false, false, true},
      {"body time-out",
       [](FakePlatform& f) {
         f.add_rule(Match::path("GET", "/models"), Action::pass().pause_in_body(3s, 3));
       },
       "", device, short_, kLate, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    if (c.arrange) c.arrange(fake());
    auto client = device_client(c.wait, device_env(Pki::client_cert(), Pki::client_key(), c.ca));
    ExchangeLog log;
    const std::string url = c.url.empty() ? fake().url("/models") : c.url;
    auto reply = logged_send(*client, http::Request("GET", url), log);
    ASSERT_FALSE(reply.has_value()) << reply->status;
    const auto& e = reply.error();
    EXPECT_EQ(e.is_connect(), c.connect) << e.full_text();
    EXPECT_EQ(is_connection_cut(e), c.cut) << e.full_text();
    EXPECT_EQ(e.is_timeout(), c.timeout) << e.full_text();
    const auto text = describe_send_error("connexion à la gateway", e);
    EXPECT_TRUE(text.starts_with("connexion à la gateway : échec ")) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    EXPECT_NE(text.find(" (cause : "), std::string::npos) << text;
    // Recorded before sending, completed with the error, never with a reply.
    auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].version, 1u);
    EXPECT_FALSE(entries[0].response.has_value());
    EXPECT_EQ(entries[0].error, e.full_text());
  }
}

// A certificate at fault is worded as such, naming the setting to mend, at every attempt: the
// platform that refuses this computer's certificate may end the connection with an alert or
// without one (TLS 1.3: after the client's side of the handshake, as the request goes out), and
// neither the connect retry nor the cut retry sends it again. `reset`: the platform resets a
// refused connection at once, its alert then mostly lost.
TEST_F(Transport, CertificateFailuresNameTheSettingEveryTime) {
  const std::string unverified =
      " — ce poste ne peut pas vérifier le certificat de la plateforme : vérifie le réglage ";
  const std::string refused =
      " — le certificat de ce poste manque ou a été refusé par la plateforme : vérifie les réglages ";
  struct Case {
    const char* what;
    FakePlatform::ClientCert mode;
    Env env;  // as the application was started
    std::string suffix;
    bool reset = false;
  };
  const Case cases[] = {
      {"no certificate, the platform demands one", FakePlatform::ClientCert::handshake,
       Env({{"AUTH_PROXY_CA", Pki::ca()}}), refused + "auth_proxy_cert et auth_proxy_key"},
      {"a certificate of another authority", FakePlatform::ClientCert::http,
       device_env(Pki::other_client_cert(), Pki::other_client_key()),
       refused + "AUTH_PROXY_CERT et AUTH_PROXY_KEY"},
      {"a certificate of another authority, the platform demanding one",
       FakePlatform::ClientCert::handshake,
       device_env(Pki::other_client_cert(), Pki::other_client_key()),
       refused + "AUTH_PROXY_CERT et AUTH_PROXY_KEY"},
      {"no certificate, the platform demanding one resets", FakePlatform::ClientCert::handshake,
       Env({{"AUTH_PROXY_CA", Pki::ca()}}), refused + "auth_proxy_cert et auth_proxy_key", true},
      {"a certificate of another authority, the platform resets", FakePlatform::ClientCert::http,
       device_env(Pki::other_client_cert(), Pki::other_client_key()),
       refused + "AUTH_PROXY_CERT et AUTH_PROXY_KEY", true},
      {"a server certificate of an authority this computer does not trust",
       FakePlatform::ClientCert::http, Env({{"AUTH_PROXY_CA", Pki::other_ca()}}),
       unverified + "AUTH_PROXY_CA, l'autorité de certification fournie par ton organisation"},
      {"no authority at all", FakePlatform::ClientCert::http, Env(),
       unverified + "auth_proxy_ca, l'autorité de certification fournie par ton organisation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    fake().set_client_cert(c.mode);
    if (c.reset) fake().reset_refused_handshakes();
    auto client = build_mtls_client(c.env);
    ASSERT_TRUE(client.has_value()) << client.error();
    for (int attempt = 1; attempt <= 8; ++attempt) {
      SCOPED_TRACE(attempt);
      FakeSleeper sleeper;
      ExchangeLog log;
      auto reply = send_route(**client, fake().base_url(), route(RouteId::chat_completions), "t",
                              {}, sleeper, log);
      ASSERT_FALSE(reply.has_value()) << reply->status;
      const auto& e = reply.error();
      EXPECT_FALSE(e.is_connect()) << e.full_text();
      EXPECT_FALSE(is_connection_cut(e)) << e.full_text();
      const auto text = describe_send_error("appel au modèle", e);
      EXPECT_TRUE(text.ends_with(c.suffix)) << text;
      EXPECT_EQ(log.size(), 1u);
      EXPECT_TRUE(sleeper.waits().empty());
    }
    EXPECT_TRUE(fake().requests().empty());
  }
}

}  // namespace
}  // namespace telva::platform
