// The portal sign-in's pieces: PKCE values, judging the browser's return, the loopback listener,
// the wait with its cancel flag and deadline, and the whole flow against the fake platform with
// a browser that follows the portal's redirect.
#include "platform/portal_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "core/crypto.hpp"
#include "platform/exchange_log.hpp"
#include "support/fake_platform.hpp"
#include "support/fake_ports.hpp"
#include "fake_browser.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::Match;
using Kind = CallbackVerdict::Kind;

// --- Raw loopback clients --------------------------------------------------------------------

int connect_to(std::uint16_t port) {
  // Returns a connected socket that the caller must close, or -1 if nothing accepts on the port.
  // Several tests use the -1 as proof that a listener has released its port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address are stored in network byte order, hence htons here and htonl below.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each read to 10 seconds, so a listener that never answers ends the read instead of
  // hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `raw` and reads until the listener closes the connection.
std::string exchange_raw(std::uint16_t port, const std::string& raw) {
  const int fd = connect_to(port);
  // A marker that cannot be mistaken for an HTTP status line, so a refused connection shows up
  // clearly in a failed comparison.
  if (fd < 0) return "<refused>";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed the connection; a negative value is an error or the receive
    // timeout. Both end the reading, and what arrived so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string get_raw(std::uint16_t port, const std::string& target) {
  // The target goes out exactly as given, without escaping, so tests control every byte the
  // listener parses.
  return exchange_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Without a line break find gives npos and the whole reply is returned, so "<refused>" passes
// through unchanged.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// --- Values ----------------------------------------------------------------------------------

TEST(PortalValues, ChallengeOfTheRfc7636Vector) {
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PortalValues, RandomTokensAreUrlSafeOfTheRightLength) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Unpadded base64url turns 3 bytes into 4 characters. So 24 bytes give 8 × 4 = 32, 32 bytes give
  // 40 plus 3 for the two left over, which is 43, and 600 bytes give 800.
  const std::pair<std::size_t, std::size_t> sizes[] = {{24, 32}, {32, 43}, {600, 800}};
  for (auto [bytes, chars] : sizes) {
    const auto token = random_token_b64url(bytes);
    EXPECT_EQ(token.size(), chars) << bytes;
    EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
    auto decoded = base64::decode_url(token);
    ASSERT_TRUE(decoded.has_value());
    // Decoding back to the byte count shows that the token carries all the bytes asked for and not
    // merely text of the right length.
    EXPECT_EQ(decoded->size(), bytes);
  }
  EXPECT_NE(random_token_b64url(24), random_token_b64url(24));
}

TEST(PortalValues, BrowserAddressIsAppendedAfterAQuestionMarkWhateverTheStartHolds) {
  EXPECT_EQ(portal_browser_address("https://portail.example/start", 41234, "S", "C"),
            "https://portail.example/start?client=desktop&port=41234&state=S&code_challenge=C");
  EXPECT_EQ(portal_browser_address("https://portail.example/start?org=1", 8, "S", "C"),
            "https://portail.example/start?org=1?client=desktop&port=8&state=S&code_challenge=C");
}

TEST(PortalValues, JudgingTheBrowsersReturn) {
  // Contains both "-" and "_", the two characters special to the URL-safe alphabet, so the
  // comparison is tried on them too.
  const std::string s = "abcDEF-_0123456789abcdefghijklmn";  // 32 characters, as drawn
  ASSERT_EQ(s.size(), 32u);
  struct Case {
    std::string target;
    Kind kind;
    std::string code;
  };
  // The rows fix these rules: the last of repeated parameters wins, values are percent-decoded but
  // names are not, "+" stays a plus, and a code that is missing, empty or not UTF-8 is refused.
  // The state must match in full, so one character fewer, one more or a changed last one fails.
  // The path must be exactly /callback, with case and trailing slash counting; anything else is
  // other_path, even with a correct state.
  const Case cases[] = {
      {"/callback?state=" + s + "&code=XYZ", Kind::accepted, "XYZ"},
      {"/callback?code=XYZ&state=" + s, Kind::accepted, "XYZ"},
      {"/callback?state=" + s + "&code=a+b%20c", Kind::accepted, "a+b c"},
      {"/callback?state=abcDEF%2D_0123456789abcdefghijklmn&code=1", Kind::accepted, "1"},
      {"/callback?state=wrong&state=" + s + "&code=1", Kind::accepted, "1"},
      {"/callback?state=" + s + "&code=1&other=2&code", Kind::refused, ""},
      {"/callback?state=" + s + "&state=wrong&code=1", Kind::refused, ""},
      {"/callback?state=" + s + "&code=", Kind::refused, ""},
      {"/callback?state=" + s, Kind::refused, ""},
      {"/callback?state=" + s.substr(1) + "&code=1", Kind::refused, ""},
      {"/callback?state=" + s + "x&code=1", Kind::refused, ""},
      {"/callback?state=" + s.substr(0, 31) + "X&code=1", Kind::refused, ""},
      {"/callback?st%61te=" + s + "&code=1", Kind::refused, ""},
      {"/callback?state=" + s + "&code=%FF", Kind::refused, ""},
      {"/callback", Kind::refused, ""},
      {"/callback?", Kind::refused, ""},
      {"/favicon.ico", Kind::other_path, ""},
      {"/callback/?state=" + s + "&code=1", Kind::other_path, ""},
      {"/Callback?state=" + s + "&code=1", Kind::other_path, ""},
      {"/callbackx?state=" + s + "&code=1", Kind::other_path, ""},
      {"http://127.0.0.1/callback?state=" + s + "&code=1", Kind::other_path, ""},
  };
  for (const auto& c : cases) {
    auto v = judge_callback(c.target, s);
    EXPECT_EQ(v.kind, c.kind) << c.target;
    // Also compared on rows that are not accepted, where the code must stay empty so that a caller
    // cannot pick up a value from a refused return.
    EXPECT_EQ(v.code, c.code) << c.target;
  }
}

TEST(PortalValues, ResultPage) {
  auto page = portal_result_page(portal_msg::kSuccessTitle, portal_msg::kSuccessText);
  EXPECT_EQ(page.status, 200);
  // Stops the test before the headers are indexed, which would otherwise read past the end of a
  // shorter list.
  ASSERT_EQ(page.headers.size(), 2u);
  EXPECT_EQ(page.headers[0].name, "Content-Type");
  EXPECT_EQ(page.headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(page.headers[1].name, "Cache-Control");
  EXPECT_EQ(page.headers[1].value, "no-store");
  const std::string& b = page.body;
  EXPECT_TRUE(b.starts_with("<!DOCTYPE html><meta charset=\"utf-8\"><title>Connexion réussie</title><style>"));
  EXPECT_TRUE(b.ends_with(
      "</style><main><h1>Connexion réussie</h1><p>Tu peux fermer cet onglet et revenir dans "
      "l'application telva-studio.</p></main>"));
  // The style rules are looked up one by one, so their order and grouping may change without
  // breaking the test; only the markup before and after them is fixed.
  for (const char* rule : {"font:16px system-ui", "background:#f5f7fb", "color:#172033",
                           "place-items:center", "min-height:100vh", "margin:0}",
                           "background:#fff", "border-radius:14px", "box-shadow:0 2px 12px #0002",
                           "padding:28px 32px", "max-width:440px", "font-size:20px",
                           "margin:0 0 12px"}) {
    EXPECT_NE(b.find(rule), std::string::npos) << rule;
  }
}

// --- The listener ----------------------------------------------------------------------------

TEST(LoopbackListener, AnswersQueuedRequestsAndReleasesThePort) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const auto port = (*listener)->port();
  ASSERT_TRUE(port.has_value());

  // Runs on another thread because get_raw blocks until the connection is closed, and that happens
  // only after this thread has taken the request and responded.
  auto client = std::async(std::launch::async, [&] { return get_raw(*port, "/a?b=c"); });
  // The result has two layers: an error when the listener cannot go on, and an empty optional when
  // no request came in time. Both are checked before the request is used.
  auto next = (*listener)->next(10s);
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->method(), "GET");
  EXPECT_EQ((*next)->target(), "/a?b=c");
  (*next)->respond({201, {{"Content-Type", "text/plain"}, {"X-Bad", "a\r\nInjected: 1"}}, "ok"});
  const auto reply = client.get();
  // The whole reply is compared. The X-Bad header, whose value holds a line break, is left out
  // entirely, so "Injected: 1" never becomes a header line. The listener adds Content-Length and
  // Connection itself.
  EXPECT_EQ(reply,
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok");

  // Nothing waiting: none, without an error.
  auto idle = (*listener)->next(10ms);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());

  (*listener)->close();
  // After close the port refuses connections, and next reports an error rather than the empty
  // result it gives when merely idle.
  EXPECT_EQ(connect_to(*port), -1);
  EXPECT_FALSE((*listener)->next(10ms).has_value());
}

TEST(LoopbackListener, BadAndSilentClientsDoNotHoldUpOthers) {
  // Small limits let the test reach them quickly: a head over 1024 bytes is too large, and a head
  // not complete within 300 ms is timed out.
  LoopbackListener::Limits limits;
  limits.max_head_bytes = 1024;
  limits.head_deadline = 300ms;
  auto listener = LoopbackListener::open(limits);
  ASSERT_TRUE(listener.has_value());
  const auto port = *(*listener)->port();

  // No call to next is made here, so the listener must answer malformed requests by itself and not
  // hand them to its user.
  EXPECT_EQ(status_line(exchange_raw(port, "NOT HTTP\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  // The head is never finished with a blank line. The listener has to refuse it on size alone, as
  // the 2000 filler bytes already exceed the 1024 allowed.
  EXPECT_EQ(status_line(exchange_raw(port, "GET /x HTTP/1.1\r\nX: " + std::string(2000, 'a'))),
            "HTTP/1.1 431 Request Header Fields Too Large");

  // A connection that says nothing is dropped at its deadline; a request behind it is served.
  const int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  // Started after the silent connection is open, so that this request really has to get past it.
  auto client = std::async(std::launch::async, [&] { return get_raw(port, "/after"); });
  auto next = (*listener)->next(10s);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->target(), "/after");
  (*next)->respond({204, {}, {}});
  EXPECT_EQ(status_line(client.get()), "HTTP/1.1 204 No Content");
  std::string dropped;
  char buf[512];
  // Reads until the listener closes the silent connection. The 10-second receive timeout set in
  // connect_to keeps this from blocking for good.
  for (ssize_t n; (n = ::recv(silent, buf, sizeof buf, 0)) > 0;) dropped.append(buf, n);
  ::close(silent);
  EXPECT_EQ(status_line(dropped), "HTTP/1.1 408 Request Timeout");
}

// --- The wait --------------------------------------------------------------------------------

class PortalWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l.has_value()) << l.error();
    listener_ = std::move(*l);
    // Kept as a copy, so requests need not ask the listener, which is in use by the waiting
    // thread.
    port_ = *listener_->port();
  }
  std::future<Result<std::string>> start_wait(const PortalTiming& timing) {
    // The timing is captured by value because the caller's object, often a temporary, may be gone
    // while the thread still runs. The future's destructor blocks until the wait returns, so a
    // test has to bring its wait to an end before leaving.
    return std::async(std::launch::async,
                      [this, timing] { return wait_for_portal_callback(*listener_, kState, timing); });
  }
  // A request answered 404 proves that the wait is running.
  void wait_is_running() {
    EXPECT_EQ(status_line(get_raw(port_, "/favicon.ico")), "HTTP/1.1 404 Not Found");
  }
  static constexpr std::string_view kState = "0123456789abcdefghijklmnopqrstuv";
  std::unique_ptr<LoopbackListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(PortalWait, OtherPathsAndWrongReturnsDoNotEndTheWait) {
  auto wait = start_wait({});
  const auto not_found = get_raw(port_, "/favicon.ico");
  EXPECT_EQ(status_line(not_found), "HTTP/1.1 404 Not Found");
  EXPECT_NE(not_found.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(not_found.find("Content-Length: 0\r\n"), std::string::npos);

  // A wrong state still gets status 200, with a page telling the user to start again; the refusal
  // is in the text, not in the status.
  const auto refused = get_raw(port_, "/callback?state=nope&code=abc");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 200 OK");
  EXPECT_NE(refused.find("<h1>Connexion refusée</h1><p>Cette réponse ne correspond pas à la "
                         "connexion lancée par l'application. Recommence depuis l'application.</p>"),
            std::string::npos);
  // Here the state is right but the code is empty, which must not end the wait either.
  EXPECT_EQ(status_line(get_raw(port_, "/callback?state=" + std::string(kState) + "&code=")),
            "HTTP/1.1 200 OK");
  // A zero timeout only polls: after one unknown path and two refused returns the wait has to be
  // still running.
  EXPECT_NE(wait.wait_for(0s), std::future_status::ready);

  const auto accepted = get_raw(port_, "/callback?state=" + std::string(kState) + "&code=the-code");
  EXPECT_NE(accepted.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(accepted.find("<h1>Connexion réussie</h1>"), std::string::npos);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  auto code = wait.get();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, "the-code");
}

TEST_F(PortalWait, CancelEndsARunningWaitOnly) {
  // A cancellation before the wait starts is forgotten when it starts.
  cancel_portal_login();
  // Starts after the early cancellation, so a flag left over from it would end this wait.
  auto first = start_wait({});
  wait_is_running();
  // Waits 400 ms because the flag is looked at every 0.3 s; a shorter pause could pass before a
  // remembered cancellation was noticed.
  EXPECT_NE(first.wait_for(400ms), std::future_status::ready);
  get_raw(port_, "/callback?state=" + std::string(kState) + "&code=c1");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().value_or("<error>"), "c1");

  // Reuses the same listener, which shows that an accepted return ends the wait but leaves the
  // listener open.
  auto second = start_wait({});
  // Needed before the cancel below: a cancellation that came before the wait had started would be
  // forgotten, and the wait would go on.
  wait_is_running();
  cancel_portal_login();
  // The wait looks at the flag every 0.3 s; bounded only so that a wait that never ends fails
  // the test instead of hanging it.
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "Connexion annulée.");
}

TEST_F(PortalWait, DeadlineOnTheInjectedClock) {
  // Declared before the future, so it is destroyed after it; the waiting thread reads this clock
  // through a pointer until it ends.
  FakeClock clock;
  PortalTiming timing;
  timing.clock = &clock;
  // The cycle passes in real time, so a short one makes the wait look at the advanced clock soon.
  timing.cycle = 20ms;
  auto wait = start_wait(timing);
  wait_is_running();
  // One second short of the default limit: at 599 s requests are still answered, and the further
  // second below brings it to 600 s and ends the wait.
  clock.advance(599s);
  wait_is_running();
  EXPECT_NE(wait.wait_for(0s), std::future_status::ready);
  clock.advance(1s);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait.get().error(),
            "Connexion abandonnée : délai dépassé. Clique de nouveau sur « Se connecter ».");
}

TEST_F(PortalWait, AListenerThatStopsEndsTheWait) {
  auto wait = start_wait({});
  wait_is_running();
  // Closes the listener from this thread while the other is waiting on it. The wait must return an
  // error and not keep polling a dead listener.
  listener_->close();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait.get().error().starts_with("serveur local interrompu : "));
}

// --- The whole flow --------------------------------------------------------------------------

class PortalFlow : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    // Has to come first, since the next line already asks the fake platform for its address.
    FakePlatformTest::SetUp();
    platform_ = test::device_platform(fake().base_url());
    // The callback looks up script_ when an address is opened, not now, so each test can set its
    // script after SetUp. With no script the address is accepted and nothing visits it.
    opener_.on_url(browser_.opener([this](test::FakeBrowser& b, std::string url) {
      if (script_) script_(b, std::move(url));
    }));
  }
  // Waits for a script that may still be running, because it uses the fixture's members, which are
  // destroyed after this.
  void TearDown() override { browser_.join(); }

  void portal_on(std::string user = "Marie") {
    // Sign-in needs both the oidc flag and a start address; the user given here is the name the
    // finished login returns.
    fake().patch_state({{"auth_config", {{"oidc", true}, {"desktop_start_url", fake().url("/portal/start")}}},
                        {"portal_user", user}});
  }
  static std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(test::query_param(url, "port").value_or("0")));
  }

  PlatformClient platform_;
  testing::FakeOpener opener_;
  test::FakeBrowser browser_;
  test::FakeBrowser::Script script_;
};

TEST_F(PortalFlow, SignsInThroughTheBrowserAndClosesThePort) {
  portal_on();
  std::string opened;
  script_ = [&](test::FakeBrowser& b, std::string url) {
    opened = url;
    auto portal = b.get(url);
    // Inside the lambda a failed ASSERT leaves the script only, not the test. It still guards the
    // dereference of location on the next line.
    ASSERT_EQ(portal.status, 302) << portal.body << portal.error;
    b.get(*portal.location);
  };
  // The log is shared by the whole process, so entries left by earlier tests would otherwise be
  // inspected below.
  ExchangeLog::process().clear();
  auto result = portal_login_task(platform_, &opener_);
  // The login can return while the browser is still reading its page. Joining first makes it
  // possible to read opened and the visits without a race.
  browser_.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->username, "Marie");
  EXPECT_FALSE(result->token.empty());

  // What the browser was given, and what the platform saw of the proof key.
  EXPECT_TRUE(opened.starts_with(fake().url("/portal/start") + "?client=desktop&port="));
  const auto state = test::query_param(opened, "state").value_or("");
  // 32 characters match 24 random bytes, and the 43 of the challenge match a 32-byte SHA-256
  // digest, both in unpadded base64url.
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(test::query_param(opened, "code_challenge").value_or("").size(), 43u);
  EXPECT_EQ(opened.find("code_challenge_method"), std::string::npos);
  auto exchanges = fake().requests_to("/auth/oidc/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
  const auto verifier = (*exchanges[0].json)["code_verifier"].get<std::string>();
  // Ties the two halves together: hashing the verifier sent to the platform must give the
  // challenge that the browser carried earlier.
  EXPECT_EQ(code_challenge_s256(verifier), test::query_param(opened, "code_challenge"));

  auto visits = browser_.visits();
  ASSERT_EQ(visits.size(), 2u);
  // Visit 0 is the portal's redirect, visit 1 the return to the loopback listener.
  EXPECT_EQ(visits[1].status, 200);
  EXPECT_EQ(visits[1].content_type, "text/html; charset=utf-8");
  EXPECT_NE(visits[1].body.find("Connexion réussie"), std::string::npos);
  EXPECT_EQ(connect_to(port_of(opened)), -1);

  // The exchange log keeps neither the code nor the verifier.
  const std::string code = (*exchanges[0].json)["code"].get<std::string>();
  // Without this flag the loop would pass with nothing checked if the exchange had not been logged
  // at all.
  bool logged = false;
  for (const auto& e : ExchangeLog::process().snapshot()) {
    if (e.path != "/auth/oidc/exchange") continue;
    logged = true;
    EXPECT_EQ(e.request->body, R"j({"code":"•••••• (masqué)","code_verifier":"•••••• (masqué)"})j");
    ASSERT_TRUE(e.response && e.response->body);
    EXPECT_EQ(e.response->body->find(result->token), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(PortalFlow, WrongStateIsRefusedThenTheRightOneAccepted) {
  portal_on();
  script_ = [&](test::FakeBrowser& b, std::string url) {
    auto portal = b.get(url);
    ASSERT_TRUE(portal.location.has_value());
    // Only the state is altered, so the refusal can be due to nothing else. The untouched address
    // is then used for the accepted return.
    auto wrong = b.get(test::with_param(*portal.location, "state", "forged"));
    EXPECT_NE(wrong.body.find("Connexion refusée"), std::string::npos);
    auto icon = b.get("http://127.0.0.1:" + std::to_string(port_of(url)) + "/favicon.ico");
    EXPECT_EQ(icon.status, 404);
    b.get(*portal.location);
  };
  auto result = portal_login_task(platform_, &opener_);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Exactly one exchange: the forged return must not have reached the platform.
  EXPECT_EQ(fake().requests_to("/auth/oidc/exchange").size(), 1u);
}

TEST_F(PortalFlow, RejectedExchangeAfterTheSuccessPage) {
  portal_on();
  // The browser's return is fine and only the code exchange fails, with a 401 that the login
  // reports as "non authentifié".
  fake().add_rule(Match::path("POST", "/auth/oidc/exchange"), Action::reply(401, {{"error", "no"}}));
  script_ = [&](test::FakeBrowser& b, std::string url) { b.get(*b.get(url).location); };
  auto result = portal_login_task(platform_, &opener_);
  EXPECT_EQ(result.error(), "non authentifié");
  browser_.join();
  // The success page only says that the return was accepted. It is shown before the exchange is
  // known to work, so it appears even in a login that fails.
  EXPECT_NE(browser_.visits().back().body.find("Connexion réussie"), std::string::npos);
}

TEST_F(PortalFlow, RefusedBeforeAnyListenerOrBrowser) {
  struct Case {
    Json config;
    std::string error;
  };
  const std::string off(portal_msg::kOff);
  // A false flag, or an address that is absent or null, means the sign-in is off. An address that
  // is present but not usable, such as a file: address or a bare path, gets its own message.
  const Case cases[] = {
      {Json{{"oidc", false}, {"desktop_start_url", fake().url("/portal/start")}}, off},
      {Json{{"oidc", true}}, off},
      {Json{{"oidc", true}, {"desktop_start_url", nullptr}}, off},
      {Json{{"oidc", true}, {"desktop_start_url", "file:///usr/bin/xterm"}},
       std::string(portal_msg::kBadStartAddress)},
      {Json{{"oidc", true}, {"desktop_start_url", "/portal/start"}},
       std::string(portal_msg::kBadStartAddress)},
      {Json{{"oidc", true}, {"desktop_start_url", ""}}, std::string(portal_msg::kBadStartAddress)},
  };
  for (const auto& c : cases) {
    // Clears the previous row's config first, so that a key the next row omits, such as
    // desktop_start_url in the second row, cannot linger.
    fake().patch_state({{"auth_config", nullptr}});
    fake().patch_state({{"auth_config", c.config}});
    EXPECT_EQ(portal_login_task(platform_, &opener_).error(), c.error) << c.config.dump();
  }
  // Checked once after all rows: none of them may have opened an address.
  EXPECT_TRUE(opener_.urls().empty());
}

TEST_F(PortalFlow, BrowserThatCannotBeOpened) {
  portal_on();
  testing::FakeOpener failing;
  failing.fail_with("pas de navigateur");
  EXPECT_EQ(portal_login_task(platform_, &failing).error(),
            "ouverture du navigateur impossible : pas de navigateur");
  // The failing opener still records the address it was given, which is how the test learns the
  // port.
  ASSERT_EQ(failing.urls().size(), 1u);
  // The listener is already open when the browser is started, so this failure path has to close it
  // as well.
  EXPECT_EQ(connect_to(port_of(failing.urls()[0])), -1);
}

TEST_F(PortalFlow, InjectedShortDeadline) {
  portal_on();
  std::string opened;
  script_ = [&](test::FakeBrowser&, std::string url) { opened = url; };  // never comes back
  PortalTiming timing;
  // Runs on real time: with a 50 ms cycle the wait gets a few looks at the clock before the 200 ms
  // are over.
  timing.deadline = 200ms;
  timing.cycle = 50ms;
  EXPECT_EQ(portal_login_task(platform_, &opener_, timing).error(),
            "Connexion abandonnée : délai dépassé. Clique de nouveau sur « Se connecter ».");
  browser_.join();
  // A login that runs out of time must also release its port, and with no code received there is
  // nothing to exchange.
  EXPECT_EQ(connect_to(port_of(opened)), -1);
  EXPECT_TRUE(fake().requests_to("/auth/oidc/exchange").empty());
}

}  // namespace
}  // namespace telva::platform
