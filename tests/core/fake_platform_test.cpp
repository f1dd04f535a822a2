// The fake platform seen from a plain libcurl client: mutual TLS, recording, fault rules,
// scripted model / search / fetch replies, embeddings, the sign-in and conversation routes.
#include "support/fake_platform.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace telva::testing {
namespace {

using namespace std::chrono_literals;

// Both are file paths, handed as they are to libcurl's certificate and key options.
struct Identity {
  std::string cert;
  std::string key;
};

const Identity kDevice{Pki::client_cert(), Pki::client_key()};

// One request with working defaults: device identity, the fake's own authority, ten seconds. Tests
// change just what they are about. The designated initialisers used below must follow this order
// of fields.
struct Call {
  std::string url;
  std::string method = "GET";
  // No value means no body option is set at all; an empty string would still send a body of length
  // zero.
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::optional<Identity> identity = kDevice;
  std::string ca = Pki::ca();
  long timeout_ms = 10000;
  // Without it libcurl tidies the path first and "/./" would not reach the server.
  bool path_as_is = false;
};

// Keeps the transfer's result apart from the HTTP status, as they can disagree: a reply cut in its
// body still has a status, while code reports the failure. status stays 0 when no response head
// came.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderList headers;
  // 0 means an existing connection was reused.
  long new_connections = 0;
  std::string error;

  // A body that does not parse fails the test but yields a null value, so the caller's next checks
  // still run. Inside this member the name before "::" is looked up among namespaces and types, so
  // json::parse_value still means the namespace.
  Json json() const {
    auto v = json::parse_value(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : Json();
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      // The lengths are compared first because std::equal reads as many characters from name as n
      // has. The first match wins; repeated headers have to be counted in the list itself.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// May be called several times for one reply, so it appends. Returning anything but the size
// received would make libcurl abort the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. The status line and the closing blank line hold no
// colon and are passed over, while repeated headers are kept in order of arrival.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<HeaderList*>(out)->emplace_back(std::string(line.substr(0, colon)),
                                                std::string(value));
  }
  return size * n;
}

// A raw libcurl client whose handle (and so its connection cache) lives as long as it does.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome perform(const Call& c) {
    Outcome out;
    char error[CURL_ERROR_SIZE] = {};
    // Clears the options of the previous call, such as its identity or body, but keeps open
    // connections. That is what lets one Client show reuse across different calls.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    // Keeps libcurl from using signals for timeouts, which matters because one test performs a
    // call from a second thread.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy settings from the environment, so calls reach the fake directly.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeout_ms);
    curl_easy_setopt(h_, CURLOPT_CAINFO, c.ca.c_str());
    // Removes the default certificate folder, leaving the file given above as the source of trust;
    // otherwise the test with a foreign authority would depend on the machine.
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, c.path_as_is ? 1L : 0L);
    if (c.identity) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT, c.identity->cert.c_str());
      curl_easy_setopt(h_, CURLOPT_SSLKEY, c.identity->key.c_str());
    }
    if (c.body) {
      // libcurl does not copy this data; it stays valid because c outlives the call. The size is
      // set separately since some bodies contain zero bytes. Setting these fields would make the
      // method POST, and the custom request above keeps the one asked for.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers) headers = curl_slist_append(headers, h.c_str());
    // The list is used during the transfer and so is freed only after perform. With no headers it
    // is null, which adds none.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error);
    out.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &out.new_connections);
    out.error = error;
    curl_slist_free_all(headers);
    return out;
  }

 private:
  CURL* h_;
};

// Opens a client for this one call, so it makes its own connection and TLS handshake. Tests that
// count handshakes or switch identities rely on this; those about reuse keep a Client.
Outcome perform(const Call& c) {
  Client client;
  return client.perform(c);
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Adds ready-made calls to the fixture, signed in as marie. The token is requested on first use
// and kept in token_, so a test that calls fake().reset() also has to clear it, or it would go on
// sending a token the fake has forgotten.
class FakePlatformSuite : public FakePlatformTest {
 protected:
  // GET /account as a signed-in user with the device identity.
  Call account_call() {
    if (token_.empty()) token_ = fake().token_for("marie");
    return Call{.url = fake().url("/account"), .headers = {bearer(token_)}};
  }
  Call post_json(std::string_view path, const Json& body) {
    if (token_.empty()) token_ = fake().token_for("marie");
    return Call{.url = fake().url(path),
                .method = "POST",
                .body = json::dump(body),
                .headers = {bearer(token_), "Content-Type: application/json"}};
  }
  // Empty until account_call or post_json first runs; tests that read it directly make sure one of
  // them came before, or fill it themselves.
  std::string token_;
};

TEST_F(FakePlatformSuite, RecordsTheIdentityOfEachClientKeyEncoding) {
  struct Case {
    const char* name;
    Identity identity;
    const char* cn;
  };
  // The name expected is that of the client's own certificate: the chain case adds further
  // certificates but must still be recorded as device-pkcs8.
  const Case cases[] = {
      {"PKCS#8 EC key", kDevice, "device-pkcs8"},
      {"PKCS#1 RSA key", {Pki::client_rsa_cert(), Pki::client_rsa_key()}, "device-rsa"},
      {"SEC1 EC key", {Pki::client_ec_cert(), Pki::client_ec_key()}, "device-sec1"},
      {"certificate chain", {Pki::client_chain(), Pki::client_key()}, "device-pkcs8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = account_call();
    call.identity = c.identity;
    Outcome out = perform(call);
    ASSERT_EQ(out.code, CURLE_OK) << out.error;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.json().value("username", ""), "marie");
    auto reqs = fake().requests();
    // Fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().client_cn, std::optional<std::string>(c.cn));
  }
}

TEST_F(FakePlatformSuite, WithoutIdentityTheModeDecides) {
  Call call = account_call();
  // With no identity, perform sets neither certificate nor key, and the server decides what to do
  // about it.
  call.identity.reset();

  Outcome refused = perform(call);  // default: refused on the request, which is recorded
  ASSERT_EQ(refused.code, CURLE_OK) << refused.error;
  EXPECT_EQ(refused.status, 403);
  auto reqs = fake().requests();
  // Exactly one record also shows that asking for the token through token_for leaves none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].client_cn, std::nullopt);

  fake().set_client_cert(FakePlatform::ClientCert::handshake);
  Outcome at_handshake = perform(call);
  // Just the failure is checked, not its code: under TLS 1.3 a client can finish its side of the
  // handshake before it learns that the server turned it down.
  EXPECT_NE(at_handshake.code, CURLE_OK);
  EXPECT_EQ(fake().requests().size(), 1u) << "a failed handshake records nothing";
  // With an identity the same mode serves the request.
  EXPECT_EQ(perform(account_call()).status, 200);

  fake().set_client_cert(FakePlatform::ClientCert::off);
  Outcome plain = perform(call);
  ASSERT_EQ(plain.code, CURLE_OK) << plain.error;
  EXPECT_EQ(plain.status, 200);
}

// Covers both directions: first the client rejects the server, with a precise code, then the
// server rejects the client's certificate. Neither gets as far as a recorded request.
TEST_F(FakePlatformSuite, UntrustedCertificatesAreRefused) {
  Call wrong_authority = account_call();
  wrong_authority.ca = Pki::other_ca();
  EXPECT_EQ(perform(wrong_authority).code, CURLE_PEER_FAILED_VERIFICATION);

  Call foreign_identity = account_call();
  foreign_identity.identity = Identity{Pki::other_client_cert(), Pki::other_client_key()};
  EXPECT_NE(perform(foreign_identity).code, CURLE_OK);

  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(FakePlatformSuite, EachFaultIsSeenByLibcurlAsItsClass) {
  // A case uses either a rule on the route or a number of failed handshakes, and states how much
  // of the body arrives before the failure.
  struct Case {
    const char* name;
    std::optional<Action> rule;  // on GET /account, once
    int handshake_failures;
    long timeout_ms;
    CURLcode expected;
    std::string body_before_failure;
  };
  const Json body = {{"username", "marie"}, {"note", "une réponse assez longue"}};
  // The two timeout cases wait 400 ms against a pause of 5000 ms. With the pause inside the body,
  // the four bytes sent before it must already have been delivered; with a late head nothing has.
  const Case cases[] = {
      {"reset", Action::reset(), 0, 10000, CURLE_RECV_ERROR, ""},
      {"partial body", Action::reply(200, body).cut(5), 0, 10000, CURLE_PARTIAL_FILE,
       json::dump(body).substr(0, 5)},
      {"route's reply cut", Action::partial(3), 0, 10000, CURLE_PARTIAL_FILE, "{\"u"},
      {"no reply", Action::close(), 0, 10000, CURLE_GOT_NOTHING, ""},
      {"late head", Action::pass().after(5000ms), 0, 400, CURLE_OPERATION_TIMEDOUT, ""},
      {"pause inside the body", Action::reply(200, body).pause_in_body(5000ms, 4), 0, 400,
       CURLE_OPERATION_TIMEDOUT, json::dump(body).substr(0, 4)},
      {"failed handshake", std::nullopt, 1, 10000, CURLE_SSL_CONNECT_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the rules, records and counters of the previous case. The token goes with them, so
    // account_call must come after this and ask for a new one.
    fake().reset();
    token_.clear();
    if (c.rule) fake().add_rule(Match::path("GET", "/account"), *c.rule);
    if (c.handshake_failures) fake().fail_handshakes(c.handshake_failures);
    Client client;
    Call call = account_call();
    call.timeout_ms = c.timeout_ms;
    Outcome failed = client.perform(call);
    EXPECT_EQ(failed.code, c.expected) << curl_easy_strerror(failed.code) << ": " << failed.error;
    EXPECT_EQ(failed.body, c.body_before_failure);
    // The fault applied once: the same client then gets the route's reply.
    call.timeout_ms = 10000;
    Outcome next = client.perform(call);
    ASSERT_EQ(next.code, CURLE_OK) << next.error;
    EXPECT_EQ(next.status, 200);
    // A failed handshake delivers no request, so that case records just the second call; in the
    // others the faulty call is recorded as well.
    EXPECT_EQ(fake().requests_to("/account").size(), c.handshake_failures ? 1u : 2u);
    EXPECT_EQ(fake().handshakes_failed(), c.handshake_failures);
  }
}

TEST_F(FakePlatformSuite, NothingListensOnTheRefusedPort) {
  Outcome out = perform(Call{.url = FakePlatform::refused_url() + "/account"});
  EXPECT_EQ(out.code, CURLE_COULDNT_CONNECT) << out.error;
}

TEST_F(FakePlatformSuite, HandshakesFailAsManyTimesAsAsked) {
  fake().fail_handshakes(2);
  std::vector<CURLcode> codes;
  // Each call makes its own client and so its own handshake, which lets three calls use up two
  // failures and then succeed.
  for (int i = 0; i < 3; ++i) codes.push_back(perform(account_call()).code);
  EXPECT_EQ(codes, (std::vector<CURLcode>{CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CONNECT_ERROR,
                                          CURLE_OK}));
  // No number means failing without end. The counter carries on from before: two failures, a
  // success that does not count, then three more make 5.
  fake().fail_handshakes(std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(perform(account_call()).code, CURLE_SSL_CONNECT_ERROR);
  EXPECT_EQ(fake().handshakes_failed(), 5);
}

TEST_F(FakePlatformSuite, RulesApplyOnceNTimesOrAlways) {
  struct Case {
    std::optional<int> times;
    std::vector<long> statuses;
  };
  // Every row lists four calls. With 3, the rule answers 503 three times and the fourth call gets
  // the route's own 200.
  const Case cases[] = {
      {1, {503, 200, 200, 200}},
      {3, {503, 503, 503, 200}},
      {std::nullopt, {503, 503, 503, 503}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times ? std::to_string(*c.times) : "always");
    fake().reset();
    token_.clear();
    fake().add_rule(Match::prefix("GET", "/acc"), Action::reply(503, {{"error", "en pause"}}),
                    c.times);
    // Rules of another method or path are left alone.
    fake().add_rule(Match::path("POST", "/account"), Action::reply(418, Json::object()), {});
    // The pattern is a part of "/account" but not the whole, and the expected 200s show that it
    // does not apply. Both 418 rules have no limit, so a wrong match would surface as soon as the
    // 503 rule is used up.
    fake().add_rule(Match::regex("", "/acc"), Action::reply(418, Json::object()), {});
    std::vector<long> statuses;
    Client client;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      statuses.push_back(client.perform(account_call()).status);
    }
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST_F(FakePlatformSuite, OneTimeRulesFormAQueueOfScriptedReplies) {
  const auto m = Match::regex("GET", "/archives/[^/]+/conversations");
  const std::string trace = R"({"kind":"messages_read","title":"Lecture"})";
  // The length is explicit because the body holds a zero byte: seven letters plus two bytes make
  // 9. The reply has to come back byte for byte.
  fake().add_rule(m, Action::reply_raw(200, std::string("premier\0\xff", 9),
                                       {{"Content-Type", "application/octet-stream"}})
                         .header("X-Data-Trace", trace));
  fake().add_rule(m, Action::reply(404, {{"error", "introuvable"}}));
  Client client;
  // Sends no token. The scripted reply is given all the same, so a rule answers ahead of any check
  // the routes make.
  Call call{.url = fake().url("/archives/s1/conversations")};

  Outcome first = client.perform(call);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, std::string("premier\0\xff", 9));
  EXPECT_EQ(first.header("X-Data-Trace"), trace);
  // Counted in the raw list, because header() stops at the first match and would hide a duplicate.
  EXPECT_EQ(std::count_if(first.headers.begin(), first.headers.end(),
                          [](const auto& h) { return h.first == "X-Data-Trace"; }),
            1);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");

  Outcome second = client.perform(call);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.json(), (Json{{"error", "introuvable"}}));

  // Both one-time rules are spent after two calls, so from here on the fake answers for itself.
  EXPECT_EQ(client.perform(call).status, 404) << "no route: the fake's own 404";
  EXPECT_EQ(client.perform(Call{.url = fake().url("/archives/s2/conversations/x")}).status, 404);
}

TEST_F(FakePlatformSuite, DelaysWithinTheTimeOutDeliverTheWholeReply) {
  const Json body = {{"texte", std::string(5000, 'x')}};
  // The two waits add up to 300 ms, the second one after 100 bytes of the body. The time is
  // checked from below only, so a slow machine does not fail the test.
  fake().add_rule(Match::path("GET", "/account"),
                  Action::reply(200, body).after(150ms).pause_in_body(150ms, 100));
  fake().add_rule(Match::path("GET", "/account"), Action::pass().header("X-Data-Trace", "{}"));
  Client client;
  const auto start = std::chrono::steady_clock::now();
  Outcome delayed = client.perform(account_call());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(delayed.code, CURLE_OK) << delayed.error;
  EXPECT_EQ(delayed.body, json::dump(body));
  EXPECT_GE(elapsed, 300ms);

  Outcome passed = client.perform(account_call());  // the route's reply, one header more
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.json().value("username", ""), "marie");
  EXPECT_EQ(passed.header("X-Data-Trace"), "{}");
}

// Follows one request through its hold: the second thread sends it, the main thread waits until it
// is held, looks at the state, releases it, then collects the outcome. The thread also fills
// token_, so the main thread must not use it before the join.
TEST_F(FakePlatformSuite, AHeldReplyIsMadeAtOnceAndSentOnlyWhenReleased) {
  fake().add_rule(Match::path("POST", "/sessions/p1/conversations"),
                  Action::pass().hold("création"));
  // The route serves a project to its owner, so the project has to exist first with marie as
  // owner.
  fake().patch_state({{"sessions", {{"p1", {{"owner", "marie"}}}}}});
  std::promise<Outcome> sent;
  std::thread caller([&] { sent.set_value(perform(post_json("/sessions/p1/conversations", Json::object()))); });
  auto outcome = sent.get_future();
  ASSERT_TRUE(fake().wait_held("création"));
  // The route has already answered: its conversation exists while the reply waits.
  EXPECT_EQ(fake().state()["conversations"]["p1"].size(), 1u);
  // A zero wait asks whether the outcome is there yet without blocking; timeout means the reply is
  // still held.
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  fake().release("création");
  caller.join();
  const Outcome got = outcome.get();
  ASSERT_EQ(got.code, CURLE_OK) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.json().contains("id"));
  // Released names stay released: a later reply of that name goes straight out.
  fake().add_rule(Match::path("GET", "/account"), Action::pass().hold("création"));
  EXPECT_EQ(perform(account_call()).status, 200);
}

TEST_F(FakePlatformSuite, KeptAliveConnectionsAreReused) {
  Client client;
  // Read before the first call. The final count is exactly one higher, so token_for, first called
  // inside the loop, adds no connection to this counter.
  const int before = fake().connections_accepted();
  std::vector<long> new_connections;
  for (int i = 0; i < 3; ++i) {
    // A body and a scripted reply in between must not break the framing.
    Call call = i == 1 ? post_json("/v1/embeddings", {{"input", "a"}, {"model", "m"}})
                       : account_call();
    Outcome out = client.perform(call);
    ASSERT_EQ(out.code, CURLE_OK) << out.error;
    EXPECT_EQ(out.status, 200);
    new_connections.push_back(out.new_connections);
  }
  // The first call connects and the other two reuse that connection. Bytes left unread after the
  // POST would spoil the next request on it.
  EXPECT_EQ(new_connections, (std::vector<long>{1, 0, 0}));
  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[2].connection);
  EXPECT_EQ(fake().connections_accepted(), before + 1);
}

// Sends four requests and then reads the records by position: 0 the PUT with raw bytes, 1 the
// large body, 2 the JSON one, 3 the chunked one.
TEST_F(FakePlatformSuite, RecordsRawTargetHeadersAndBodyBytes) {
  // Looks like JSON in the middle but is not, so the record must keep the bytes and leave json
  // empty. The length is given because the first byte is zero.
  const std::string bytes("\x00\x01{\"pas\":\"json\xff\"}\r\n", 18);
  Call call{.url = fake().url("/upload/a%2Fb/./c?q=deux+mots&r=%C3%A9&vide"),
            .method = "PUT",
            .body = bytes,
            .headers = {"X-Zeta: 2", "X-Alpha: 1", "X-Nom: é", "X-Alpha: encore"},
            .path_as_is = true};
  ASSERT_EQ(perform(call).code, CURLE_OK);

  std::string big((1 << 20) + 1, 'b');  // large enough for "Expect: 100-continue"
  ASSERT_EQ(perform(Call{.url = fake().url("/upload"),
                         .method = "POST",
                         .body = big,
                         .headers = {"Expect: 100-continue"}})
                .status,
            404);
  ASSERT_EQ(perform(post_json("/v1/embeddings", {{"input", {"é"}}, {"model", "m"}})).status,
            200);
  // With this header libcurl sends the same body in chunks; the record must hold the joined bytes
  // without the chunk sizes.
  ASSERT_EQ(perform(Call{.url = fake().url("/upload"),
                         .method = "POST",
                         .body = bytes,
                         .headers = {"Transfer-Encoding: chunked"}})
                .status,
            404);

  auto reqs = fake().requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[3].body, bytes);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/upload/a%2Fb/./c?q=deux+mots&r=%C3%A9&vide");
  EXPECT_EQ(r.path, "/upload/a%2Fb/./c");
  EXPECT_EQ(r.query, "q=deux+mots&r=%C3%A9&vide");
  // target and query stay as sent, while query_param decodes "+" and percent escapes. A name
  // without "=" gives an empty string, and a name that is not there gives no value.
  EXPECT_EQ(r.query_param("q"), "deux mots");
  EXPECT_EQ(r.query_param("r"), "é");
  EXPECT_EQ(r.query_param("vide"), "");
  EXPECT_EQ(r.query_param("absent"), std::nullopt);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.json, std::nullopt);
  EXPECT_EQ(r.client_cn, "device-pkcs8");
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) names.push_back(n);
  const std::vector<std::string> custom = {"X-Zeta", "X-Alpha", "X-Nom", "X-Alpha"};
  std::vector<std::string> seen;
  // libcurl adds headers of its own, so the list is narrowed to the "X-" names before order and
  // repetition are compared.
  for (const auto& n : names) {
    if (n.starts_with("X-")) seen.push_back(n);
  }
  EXPECT_EQ(seen, custom);
  // The name is matched whatever its case, and the first of two values is returned.
  EXPECT_EQ(r.header("x-alpha"), "1");
  EXPECT_EQ(r.header_count("X-Alpha"), 2u);
  EXPECT_EQ(r.header("X-Nom"), "é");

  EXPECT_EQ(reqs[1].body.size(), big.size());
  EXPECT_EQ(reqs[1].body, big);
  ASSERT_TRUE(reqs[2].json);
  EXPECT_EQ(*reqs[2].json, (Json{{"input", {"é"}}, {"model", "m"}}));
}

TEST_F(FakePlatformSuite, SignInChecksTheUserAndAnswersThePlatformsName) {
  // The name is stored as "Marie". Signing in as "marie" works and answers the stored spelling,
  // which the account route then repeats.
  fake().add_user("Marie", "mot de passe", {{"email", "marie@example.org"}});
  struct Case {
    const char* name;
    std::string body;
    long status;
  };
  const Case cases[] = {
      {"other letter case", R"({"password":"mot de passe","username":"marie"})", 200},
      {"wrong password", R"({"password":"mot de pass","username":"Marie"})", 401},
      {"unknown user", R"({"password":"mot de passe","username":"paul"})", 401},
      {"not JSON", "username=Marie", 400},
      {"password not a string", R"({"password":null,"username":"Marie"})", 400},
  };
  std::string token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = perform(Call{.url = fake().url("/auth/login"), .method = "POST", .body = c.body});
    ASSERT_EQ(out.code, CURLE_OK) << out.error;
    EXPECT_EQ(out.status, c.status) << out.body;
    if (out.status == 200) {
      Json reply = out.json();
      EXPECT_EQ(reply.value("username", ""), "Marie");
      EXPECT_TRUE(reply["expires_at"].is_number());
      // Just the first case succeeds, so this is its token; the refused ones leave it alone.
      token = reply.value("token", "");
    }
  }
  ASSERT_FALSE(token.empty());

  Outcome account = perform(Call{.url = fake().url("/account"), .headers = {bearer(token)}});
  EXPECT_EQ(account.status, 200);
  // Compared whole, so the stored password would be noticed if the account reply gave it away.
  EXPECT_EQ(account.json(), (Json{{"email", "marie@example.org"}, {"username", "Marie"}}));

  // Three ways to fail: no authorization header, an unknown token, and the right token under the
  // wrong scheme.
  for (const std::string& header :
       {std::string("X-Other: 1"), bearer("inconnu"), "Authorization: Basic " + token}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(perform(Call{.url = fake().url("/account"), .headers = {header}}).status, 401);
  }
  // Moves the token's expiry far into the past, so the very token that worked above must now be
  // refused.
  fake().patch_state({{"tokens", {{token, {{"expires_at", 1.0}}}}}});
  EXPECT_EQ(perform(Call{.url = fake().url("/account"), .headers = {bearer(token)}}).status, 401);
}

TEST_F(FakePlatformSuite, ScriptedModelRepliesComeBackInOrder) {
  const Json parts = Json::array({{{"type", "text"}, {"text", "Réponse en parties"}}});
  // Covers ordinary and odd model replies: text, tool calls with one broken argument string, null
  // content, content in parts, an empty answer stopped by length, and a message that is not an
  // object.
  fake().queue_model({
      model::answer("Bonjour"),
      model::tool_calls({model::call("call_1", "read_text_file", {{"path", "a.txt"}}),
                         model::call_text("call_2", "write_file", R"({"path": "b)")}),
      model::content(nullptr),
      model::content(parts),
      model::answer("", "length"),
      model::message("pas un objet", nullptr),
  });
  const Json request = {{"model", "modele-test"}, {"messages", {{{"role", "user"}}}}};
  std::vector<Json> replies;
  Client client;
  for (int i = 0; i < 6; ++i) {
    Outcome out = client.perform(post_json("/v1/chat/completions", request));
    ASSERT_EQ(out.status, 200) << out.body;
    replies.push_back(out.json());
  }
  // Returns a copy, so indexing the result with [] cannot add keys to the stored replies.
  auto choice = [&](int i) { return replies[i].at("choices").at(0); };
  for (const auto& r : replies) EXPECT_EQ(r.value("model", ""), "modele-test");

  EXPECT_EQ(choice(0)["message"], (Json{{"role", "assistant"}, {"content", "Bonjour"}}));
  EXPECT_EQ(choice(0)["finish_reason"], "stop");

  const Json calls = choice(1)["message"]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(choice(1)["message"]["content"].is_null());
  EXPECT_EQ(choice(1)["finish_reason"], "tool_calls");
  EXPECT_EQ(calls[0]["id"], "call_1");
  EXPECT_EQ(calls[0]["type"], "function");
  EXPECT_EQ(calls[0]["function"]["name"], "read_text_file");
  ASSERT_TRUE(calls[0]["function"]["arguments"].is_string());
  // The arguments travel as JSON text inside a string, hence the second parse. The next check
  // shows that call_text passes on even text that does not parse.
  EXPECT_EQ(*json::parse_value(calls[0]["function"]["arguments"].get<std::string>()),
            (Json{{"path", "a.txt"}}));
  EXPECT_EQ(calls[1]["function"]["arguments"], R"({"path": "b)");

  // contains comes first because reading a missing key with [] also gives null; the null must
  // really be in the reply.
  EXPECT_TRUE(choice(2)["message"].contains("content"));
  EXPECT_TRUE(choice(2)["message"]["content"].is_null());
  EXPECT_EQ(choice(3)["message"]["content"], parts);
  EXPECT_EQ(choice(4)["message"]["content"], "");
  EXPECT_EQ(choice(4)["finish_reason"], "length");
  EXPECT_EQ(choice(5)["message"], "pas un objet");
  EXPECT_TRUE(choice(5)["finish_reason"].is_null());

  // The seventh request finds the queue empty and gets a 500 that says so, instead of a made-up
  // answer.
  Outcome empty = client.perform(post_json("/v1/chat/completions", request));
  EXPECT_EQ(empty.status, 500);
  EXPECT_NE(empty.body.find("no scripted reply left for chat"), std::string::npos);

  auto reqs = fake().requests_to("/v1/chat/completions");
  // Six answered requests and the failed one: running out of replies does not stop the recording.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].json, request);
}

TEST_F(FakePlatformSuite, ScriptedRepliesCanBeCutOrFailed) {
  // The queue also takes whole actions turned into JSON, so errors and cut replies keep their
  // place between ordinary answers.
  fake().queue_model({model::cut(model::answer(std::string(200, 'x')), 10),
                      Action::reply(504, {{"error", "délai"}}).to_json(),
                      model::answer("enfin")});
  Client client;
  const Json request = {{"model", "m"}, {"messages", Json::array()}};
  Outcome cut = client.perform(post_json("/v1/chat/completions", request));
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 10u);
  EXPECT_EQ(client.perform(post_json("/v1/chat/completions", request)).status, 504);
  Outcome last = client.perform(post_json("/v1/chat/completions", request));
  EXPECT_EQ(last.json()["choices"][0]["message"]["content"], "enfin");

  // Without a token the model route answers 401 and leaves the queue alone.
  fake().queue_model({model::answer("gardée")});
  // Built by post_json and then stripped of its token by replacing the whole header list.
  Call anonymous = post_json("/v1/chat/completions", request);
  anonymous.headers = {"Content-Type: application/json"};
  EXPECT_EQ(client.perform(anonymous).status, 401);
  // Receives the queued answer, which shows that the refused call did not use it up.
  EXPECT_EQ(client.perform(post_json("/v1/chat/completions", request))
                .json()["choices"][0]["message"]["content"],
            "gardée");
}

TEST_F(FakePlatformSuite, SearchAndFetchAnswerFromTheirQueues) {
  const Json results = {{"results", {{{"title", "T"}, {"url", "https://a.test"}, {"content", "c"}}}}};
  fake().queue_search({Action::reply(200, results), Action::reply(502, {{"error", "moteur"}})});
  fake().queue_fetch({Action::reply(422, {{"error", "page illisible"}})});
  // The lambda below reads token_ directly, and neither helper that would fill it has run yet.
  if (token_.empty()) token_ = fake().token_for("marie");
  Client client;
  auto get = [&](std::string path) {
    return client.perform(Call{.url = fake().url(path), .headers = {bearer(token_)}});
  };
  Outcome first = get("/v1/search?q=prix+%C3%A9nergie");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json(), results);
  EXPECT_EQ(get("/v1/search?q=autre").status, 502);
  // Two search replies were queued, so the third call gets a 500. The reply waiting for fetch is
  // not borrowed, as the next line shows.
  EXPECT_EQ(get("/v1/search?q=encore").status, 500);
  EXPECT_EQ(get("/v1/fetch?url=https%3A%2F%2Fa.test&start=0").status, 422);

  auto searches = fake().requests_to("/v1/search");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].query_param("q"), "prix énergie");
  EXPECT_EQ(fake().requests_to("/v1/fetch").at(0).query_param("url"), "https://a.test");
}

TEST_F(FakePlatformSuite, EmbeddingsAreDeterministicUnitVectors) {
  Client client;
  // Takes a list of texts or a single one; either way the result is a list with one vector per
  // text.
  auto embed = [&](const Json& input) {
    Outcome out = client.perform(post_json("/v1/embeddings", {{"input", input}, {"model", "m"}}));
    EXPECT_EQ(out.status, 200) << out.body;
    std::vector<std::vector<double>> vectors;
    const Json reply = out.json();
    for (const auto& d : reply.at("data")) {
      vectors.push_back(d.at("embedding").get<std::vector<double>>());
    }
    return vectors;
  };
  auto first = embed({"chat", "chien", "chat"});
  ASSERT_EQ(first.size(), 3u);
  // Equal texts give equal vectors within one request; embed("chien") further down shows the same
  // across requests and for a text sent alone.
  EXPECT_EQ(first[0], first[2]);
  EXPECT_NE(first[0], first[1]);
  for (const auto& v : first) {
    ASSERT_EQ(v.size(), 16u);
    double norm = 0;
    for (double x : v) {
      norm += x * x;
      // The cast there and back must not change the number, so code that stores float32 can
      // compare exactly. The norm gets a small tolerance because of that rounding.
      EXPECT_EQ(static_cast<double>(static_cast<float>(x)), x) << "exact as float32";
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  EXPECT_EQ(embed("chien"), (std::vector<std::vector<double>>{first[1]}));

  // A vector set in the state is returned as it stands, even though this one is not of unit
  // length: its squares add up to 1.25. Other texts follow the new dimension.
  fake().patch_state({{"embedding_dim", 4}, {"embeddings", {{"épinglé", {1.0, 0.0, 0.5, 0.0}}}}});
  auto pinned = embed({"épinglé", "chat"});
  EXPECT_EQ(pinned[0], (std::vector<double>{1.0, 0.0, 0.5, 0.0}));
  EXPECT_EQ(pinned[1].size(), 4u);

  for (const Json& bad : {Json(3), Json::array({"a", 1}), Json(nullptr)}) {
    EXPECT_EQ(client.perform(post_json("/v1/embeddings", {{"input", bad}})).status, 400) << bad;
  }
}

TEST_F(FakePlatformSuite, StateCanBeReadPatchedAndReplaced) {
  fake().add_user("paul", "x", {{"email", "p@example.org"}, {"role", "admin"}});
  // The patch is merged into the state: a null removes its key, so role goes, while email and
  // password, which it does not mention, stay.
  fake().patch_state({{"users", {{"paul", {{"role", nullptr}}}}}, {"sessions", {{"s1", 1}}}});
  Json state = fake().state();
  EXPECT_EQ(state["users"]["paul"], (Json{{"email", "p@example.org"}, {"password", "x"}}));
  EXPECT_EQ(state["sessions"], (Json{{"s1", 1}}));

  Json replaced = state;
  replaced["users"] = Json::object();
  // Unlike a patch, this replaces: merging an empty users object would have left paul in place.
  fake().put_state(replaced);
  EXPECT_EQ(fake().state()["users"], Json::object());
  EXPECT_THROW(fake().put_state({{"users", "aucun"}}), FakePlatformError);
  EXPECT_EQ(fake().state()["sessions"], (Json{{"s1", 1}})) << "a refused state changes nothing";
}

TEST_F(FakePlatformSuite, ResetForgetsRulesQueuesRecordsAndState) {
  // Answers 500 to anything, without limit. Together with the queue, the user and the changed
  // certificate mode, it gives reset() one thing of each kind to forget.
  fake().add_rule(Match::any(), Action::reply(500, Json::object()), std::nullopt);
  fake().queue_model({model::answer("oubliée")});
  fake().add_user("paul", "x");
  fake().set_client_cert(FakePlatform::ClientCert::off);
  ASSERT_EQ(perform(account_call()).status, 500);
  fake().reset();
  token_.clear();

  EXPECT_TRUE(fake().requests().empty());
  EXPECT_EQ(fake().state()["users"], Json::object());
  EXPECT_EQ(perform(account_call()).status, 200);
  // A 500 is right here for a new reason: the queue is empty. Had "oubliée" survived, the answer
  // would be 200; that the old rule is gone was shown by the line before.
  EXPECT_EQ(perform(post_json("/v1/chat/completions", Json::object())).status, 500);
  Call anonymous = account_call();
  anonymous.identity.reset();
  // 403 is the default for a missing certificate, so the mode set to off is undone as well.
  EXPECT_EQ(perform(anonymous).status, 403);
}

// A project's conversations are reached by its owner only; other users and unknown ids get 404.
TEST_F(FakePlatformSuite, ConversationRoutesServeTheProjectsOwnerOnly) {
  fake().patch_state({{"sessions", {{"p1", {{"owner", "marie"}}}}}});
  const std::string other = fake().token_for("paul");
  // Also fills token_, which the cases below copy as the owner's token.
  auto created = perform(post_json("/sessions/p1/conversations", Json::object()));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["id"];
  auto saved = perform(post_json("/sessions/p1/conversations/" + id + "/messages",
                                 {{"role", "user"}, {"enc", "telv1:AAAA"}, {"title", "telv1:T"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.json()["id"].is_number_integer());

  // Another user gets the same 404 as for a project that does not exist. An empty token still
  // sends the header, with nothing after the scheme, and is refused with 401 before ownership
  // comes into it.
  const struct {
    const char* name;
    std::string path;
    std::string token;
    long status;
  } cases[] = {
      {"owner", "/sessions/p1/conversations", token_, 200},
      {"owner, messages", "/sessions/p1/conversations/" + id + "/messages", token_, 200},
      {"other user", "/sessions/p1/conversations", other, 404},
      {"other user, messages", "/sessions/p1/conversations/" + id + "/messages", other, 404},
      {"unknown project", "/sessions/p2/conversations", token_, 404},
      {"unknown conversation", "/sessions/p1/conversations/c0/messages", token_, 404},
      {"no token", "/sessions/p1/conversations", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perform(Call{.url = fake().url(c.path), .headers = {bearer(c.token)}}).status,
              c.status);
  }
  const Json conv = fake().state()["conversations"]["p1"][0];
  EXPECT_EQ(conv["title"], "telv1:T");
  // One message was saved, and neither reading nor the refused calls may change the count. The
  // title came along with that message.
  EXPECT_EQ(conv["message_count"], 1);
}

// A conversation's messages, read again after each kind of change, show the change: the body
// the platform keeps between reads is written again.
TEST_F(FakePlatformSuite, MessagesReadAgainShowEveryChange) {
  fake().patch_state({{"sessions", {{"p1", {{"owner", "marie"}}}}}});
  auto created = perform(post_json("/sessions/p1/conversations", Json::object()));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["id"];
  const std::string path = "/sessions/p1/conversations/" + id + "/messages";
  // Uses the token that post_json filled in above, so it must not be called before the
  // conversation is created.
  const auto read = [&] {
    auto got = perform(Call{.url = fake().url(path), .headers = {bearer(token_)}});
    EXPECT_EQ(got.status, 200) << got.body;
    return got.json();
  };
  const auto save = [&](const char* enc) {
    auto saved = perform(post_json(path, {{"role", "user"}, {"enc", enc}}));
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json()["id"];
  };
  const Json first = save("telv1:AAAA");
  ASSERT_EQ(read().size(), 1u);
  // The second read has no change before it, so it must repeat the same content.
  EXPECT_EQ(read().size(), 1u) << "read twice";

  save("telv1:BBBB");
  ASSERT_EQ(read().size(), 2u) << "a message saved since";

  // The id is a JSON number and dump writes its bare digits, which fit straight into the path.
  Call feedback = post_json("/sessions/p1/messages/" + first.dump() + "/feedback",
                            {{"rating", "up"}});
  // post_json builds a POST, so the method is changed afterwards.
  feedback.method = "PATCH";
  ASSERT_EQ(perform(feedback).status, 200);
  EXPECT_EQ(read()[0].value("feedback", Json()), "up") << "a message changed in place";

  // Changes the messages without going through a route. The list is replaced as a whole, so the
  // two saved messages disappear and just the one with id 9 is read.
  fake().patch_state({{"messages", {{id, Json::array({Json{{"id", 9}, {"role", "user"}}})}}}});
  EXPECT_EQ(read(), Json::array({Json{{"id", 9}, {"role", "user"}}})) << "the state patched";
}

// Projects: created with a key, listed, renamed, given a model and deleted by their owner only.
TEST_F(FakePlatformSuite, ProjectRoutesServeTheOwnerOnly) {
  const Json project = {{"id", "p1"},          {"key_check", "k"}, {"kind", "discussion"},
                        {"model", "m"},        {"name", "telv1:N"}, {"working_dir", ""},
                        {"wrapped_key", "telv1:W"}};
  auto created = perform(post_json("/sessions", project));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["storage"], "server");
  // The reply leaves the key check out, although it was part of the request.
  EXPECT_FALSE(created.json().contains("key_check"));
  // The same id again is a conflict. The incomplete project below takes a new id, so its 400 can
  // come only from the missing key and not from the one already in use.
  EXPECT_EQ(perform(post_json("/sessions", project)).status, 409);
  Json incomplete = project;
  incomplete.erase("wrapped_key");
  incomplete["id"] = "p2";
  EXPECT_EQ(perform(post_json("/sessions", incomplete)).status, 400);

  const std::string other = fake().token_for("paul");
  // Unlike post_json it takes the token as an argument, so the same route can be tried as marie
  // and as paul. The JSON header is added only together with a body.
  auto call = [&](const char* method, const char* path, const std::string& token,
                  std::optional<Json> body = std::nullopt) {
    Call c{.url = fake().url(path), .method = method, .headers = {bearer(token)}};
    if (body) {
      c.body = json::dump(*body);
      c.headers.push_back("Content-Type: application/json");
    }
    return perform(c);
  };
  EXPECT_EQ(call("GET", "/sessions", other).body, "[]");
  EXPECT_EQ(call("PATCH", "/sessions/p1", other, Json{{"name", "x"}}).status, 404);
  EXPECT_EQ(call("PATCH", "/sessions/p1/model", other, Json{{"model", "x"}}).status, 404);
  // The refused calls must not have changed anything: the owner's rename just below still finds
  // the project.
  EXPECT_EQ(call("DELETE", "/sessions/p1", other).status, 404);

  EXPECT_EQ(call("PATCH", "/sessions/p1", token_, Json{{"name", "telv1:M"}}).json()["name"],
            "telv1:M");
  // Gives the fake a model list, after which m2 is accepted and m3, which is not on it, is
  // refused.
  fake().patch_state({{"models", {{{"id", "m2"}}}}});
  EXPECT_EQ(call("PATCH", "/sessions/p1/model", token_, Json{{"model", "m3"}}).status, 400);
  EXPECT_EQ(call("PATCH", "/sessions/p1/model", token_, Json{{"model", "m2"}}).json()["model"],
            "m2");
  EXPECT_EQ(call("GET", "/models", token_).json(), (Json{{"models", {{{"id", "m2"}}}}}));
  auto listed = call("GET", "/sessions", token_).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "p1");
  EXPECT_EQ(call("DELETE", "/sessions/p1", token_).json(), (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/sessions", token_).body, "[]");

  auto report = perform(post_json("/bug-reports", {{"error", "E"}, {"source", "chat"}}));
  EXPECT_EQ(report.json(), (Json{{"id", 1}}));
  // The request names no owner; the fake takes it from the token.
  EXPECT_EQ(fake().state()["bug_reports"][0]["owner"], "marie");
  EXPECT_EQ(perform(post_json("/bug-reports", {{"error", "E"}})).status, 400);
}

// A wrong control call must throw at the point where it is made, so the mistake shows up there and
// not later as a puzzling reply.
TEST_F(FakePlatformSuite, MistakesInControlCallsFailTheTest) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"bad regex", [&] { fake().add_rule(Match::regex("GET", "("), Action::close()); },
       "match.regex"},
      {"search item without reply", [&] { fake().queue_search({Action::pass()}); },
       "need a status or a body"},
      {"zero times", [&] { fake().add_rule(Match::any(), Action::close(), 0); },
       "times must be"},
      {"bad model item", [&] { fake().queue_model({Json{{"tool_calls", "x"}}}); },
       "tool_calls must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached when the call returns normally. An exception of another type is not caught here
      // and fails the test through the framework.
      ADD_FAILURE() << "no error";
    } catch (const FakePlatformError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace telva::testing
