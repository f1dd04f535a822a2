// The sign-in commands through the dispatcher, against the fake platform: enrolment, password
// sign-in, sign-out and what it empties, the account commands, the sign-in configuration and
// the portal sign-in with a browser that follows the portal's redirect.
#include "platform/signin_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "core/diag.hpp"
#include "platform/auth_config.hpp"
#include "platform/exchange_log.hpp"
#include "platform/portal_login.hpp"
#include "shell/config.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "fake_browser.hpp"

namespace telva::platform {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::Pki;

const std::string kNotEnrolled(shell::msg::kNotEnrolled);
// Held as a string so that it can be joined with "+" into the expected log bodies.
const std::string kMasked(kMaskedValue);

// Each test starts with the certificate settings in place but no server address and nobody signed
// in. Commands go through the harness by name with JSON arguments, and the tests then look at the
// reply, the shared state in h, the saved configuration and the requests the fake platform
// recorded.
class SignIn : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    h.env.set("AUTH_PROXY_CERT", Pki::client_cert());
    h.env.set("AUTH_PROXY_KEY", Pki::client_key());
    h.env.set("AUTH_PROXY_CA", Pki::ca());
    // The exchange log is reached through free functions and does not belong to h, so entries of
    // an earlier test would otherwise be counted in this one.
    exchange_log_clear();
  }

  // Returns the raw reply, for tests that compare exact bytes or do not care about success.
  shell::Reply call(const std::string& name, const Json& args = Json::object()) {
    return h.call(name, json::dump(args));
  }
  // A failure is recorded without stopping the test. A body that is not JSON comes back as the
  // string "<not json>", which then fails the caller's comparison instead of breaking it.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    return json::parse(r.body).value_or(Json("<not json>"));
  }
  // An error's body is the message itself, not JSON, so it is returned unparsed. On an unexpected
  // success the caller gets that reply's body and its own comparison fails too.
  std::string error(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.body;
    return r.body;
  }
  void enroll(const std::string& url) { ok("enroll", {{"authProxyUrl", url}}); }
  void enroll() { enroll(fake().base_url()); }
  // Enrolled and signed in as Marie.
  Json sign_in() {
    // Starts without an e-mail address, which is where EmailVerification begins. The name is typed
    // in lower case on purpose: the platform answers with "Marie".
    fake().add_user("Marie", "secret", {{"email", nullptr}, {"needs_email", true}});
    enroll();
    return ok("login", {{"username", "marie"}, {"password", "secret"}});
  }
  // Reads the file anew at each call, so it shows what was saved and not what is held in memory.
  shell::AppConfig config() { return shell::load_config(h.state->app_dir()); }
  void write_file_config(const std::string& text) {
    testing::write_file(h.state->app_dir() / "config.json", text);
  }
  // Goes through the same check the commands use; any refusal becomes an empty optional.
  std::optional<std::string> token() {
    auto t = shell::require_token(*h.state);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }

  testing::ShellHarness h;
};

// --- Enrolment -------------------------------------------------------------------------------

TEST_F(SignIn, EnrolmentAddresses) {
  const std::string scheme(kServerAddressScheme);
  const std::string empty(kEmptyServerAddress);
  struct Case {
    std::string typed;
    std::optional<std::string> refused;  // none: accepted, stored trimmed
  };
  const Case cases[] = {
      {"", empty},
      {" \t\n\u00a0\u3000", empty},
      {"ftp://server.example", scheme},
      {"HTTPS://server.example", scheme},
      {"Https://server.example", scheme},
      {"server.example", scheme},
      {"https:/server.example", scheme},
      // Plain HTTP carries the token in the clear: this computer only.
      {"http://server.example", scheme},
      {"http://127.0.0.1@server.example", scheme},
      {"http://localhost.server.example", scheme},
      {"http://localhost.:8446", scheme},  // looked up through the name servers
      {"http://10.0.0.1:8446", scheme},
      {"http://", scheme},
      {"http://localhost:8446", std::nullopt},
      {"http://LOCALHOST", std::nullopt},
      {"http://127.0.0.1:9/", std::nullopt},
      {"http://127.3.4.5", std::nullopt},
      {"http://[::1]:8446", std::nullopt},
      {"https://", std::nullopt},
      {"https://server.example/", std::nullopt},
      {std::string("https://a\0b", 11), std::string(kServerAddressNul)},
  };
  for (const auto& c : cases) {
    auto r = call("enroll", {{"authProxyUrl", c.typed}});
    if (c.refused) {
      EXPECT_FALSE(r.ok) << c.typed;
      EXPECT_EQ(r.body, *c.refused) << c.typed;
    } else {
      EXPECT_TRUE(r.ok) << c.typed << ": " << r.body;
      // The accepted rows have no outer spaces, so the stored address must equal the typed one,
      // final "/" included.
      EXPECT_EQ(config().auth_proxy_url, c.typed);
      // The address must reach the client in use as well as the file, or commands would keep
      // calling the former one.
      EXPECT_EQ(h.state->platform.get()->base_url, c.typed);
    }
  }
}

// A build made without the organisation's address knows only a placeholder in the reserved
// ".invalid" domain, which no computer answers: a sign-in there sends nothing and says in one
// line what to do.
TEST_F(SignIn, ThePlaceholderAddressAsksForTheServersAddress) {
  // Between them these addresses vary the case, the port, the path and a final dot after
  // "invalid"; all must be recognised by the last label of the host.
  for (const std::string url : {"https://auth.telva.invalid:8446", "https://Serveur.INVALID/",
                                "https://poste.invalid.:8446/api"}) {
    SCOPED_TRACE(url);
    // Cleared on each turn so that an empty log at the end speaks for this address alone.
    exchange_log_clear();
    enroll(url);
    EXPECT_EQ(error("login", {{"username", "marie"}, {"password", "secret"}}),
              std::string(kNoServerAddress));
    EXPECT_EQ(error("portal_login"), std::string(kNoServerAddress));
    EXPECT_TRUE(exchange_log_snapshot().empty());
  }
  // "invalid" as the first label, a longer word that begins with it, and a text that is no address
  // must not match.
  for (const char* url : {"https://invalid.example.org", "https://example.invalidé.org", "pas une adresse"}) {
    EXPECT_FALSE(is_placeholder_address(url)) << url;
  }
  // Any other address is tried.
  fake().add_user("Marie", "secret", {{"email", nullptr}, {"needs_email", true}});
  enroll();
  ok("login", {{"username", "marie"}, {"password", "secret"}});
}

TEST_F(SignIn, EnrolmentTrimsSavesPublishesAndInstalls) {
  // Written beforehand to show that enrolment changes one key in the file and does not rewrite it
  // from scratch.
  write_file_config(R"({"auth_proxy_ca": "/etc/ca.pem", "last_username": "Ana"})");
  const std::string url = fake().base_url();
  // Only the outer white space goes; the final "/" belongs to the address and is kept.
  ok("enroll", {{"authProxyUrl", "  \n" + url + "/ \t"}});
  auto c = config();
  EXPECT_EQ(c.auth_proxy_url, url + "/");
  EXPECT_EQ(c.auth_proxy_ca, "/etc/ca.pem");  // the other keys stay
  EXPECT_EQ(c.last_username, "Ana");
  EXPECT_EQ(h.env.get("AUTH_PROXY_URL"), url + "/");
  auto platform = h.state->platform.get();
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->base_url, url + "/");
  EXPECT_TRUE(fake().requests().empty());  // enrolment itself sends nothing

  // The paths are appended after the trailing "/".
  call("login", {{"username", "ana"}, {"password", "pw"}});
  ASSERT_EQ(fake().requests().size(), 1u);
  // The base ends with "/" and the path begins with one, so both appear. No user was added, so the
  // reply itself is left unchecked.
  EXPECT_EQ(fake().requests()[0].target, "//auth/login");
}

TEST_F(SignIn, EnrolmentThatCannotCompleteChangesNothing) {
  // Enrols once with success first, so that there is a client, an address and a file to compare
  // with after each failure.
  enroll();
  auto before = h.state->platform.get();

  h.env.set("AUTH_PROXY_CERT", (h.dir / "missing.pem").string());
  auto unreadable = error("enroll", {{"authProxyUrl", "https://other.example"}});
  EXPECT_TRUE(unreadable.starts_with("lecture du certificat du poste : ")) << unreadable;

  // The readable certificate is put back so that the next failure can come only from the
  // configuration file.
  h.env.set("AUTH_PROXY_CERT", Pki::client_cert());
  write_file_config("{ not json");
  EXPECT_EQ(error("enroll", {{"authProxyUrl", "https://other.example"}}),
            "écriture de la configuration du poste : " + std::string(shell::kConfigUnreadable));
  // Compares the pointers: the very same client must still be in place, not an equal one built
  // again.
  EXPECT_EQ(h.state->platform.get(), before);
  EXPECT_EQ(h.env.get("AUTH_PROXY_URL"), fake().base_url());
  // A file that cannot be parsed is left byte for byte, so its owner can still repair it.
  EXPECT_EQ(testing::read_file(h.state->app_dir() / "config.json"), "{ not json");
}

TEST_F(SignIn, EnrollingOnAnotherServerEndsTheSession) {
  sign_in();
  h.state->conversation_id.set("c1");
  // The same server again keeps the session.
  enroll(fake().base_url() + " ");
  EXPECT_TRUE(token().has_value());

  // Another server, while an answer is being written: refused, nothing changes.
  auto turn = std::make_shared<shell::TurnControl>();
  h.state->turn.set(turn);
  const std::string other = FakePlatform::refused_url();
  // The refusal must come before anything is saved or published, as the two checks after it show.
  EXPECT_EQ(error("enroll", {{"authProxyUrl", other}}), std::string(shell::msg::kTurnRunning));
  EXPECT_EQ(h.state->platform.get()->base_url, fake().base_url());
  EXPECT_EQ(config().auth_proxy_url, fake().base_url());
  // While the answer is still registered, the enrolment below would be refused in the same way.
  h.state->turn.clear();

  // Counted so that the last check can show that the former server hears nothing more, neither a
  // sign-out nor the old token.
  const auto requests_before = fake().requests().size();
  enroll(other);
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(h.state->conversation_id.get().has_value());
  // The new address refuses connections, so an attempt to send would give a connection error. This
  // text shows that the command stopped for want of a session.
  EXPECT_EQ(error("get_account"), "non authentifié");  // nothing carries the old token
  EXPECT_EQ(fake().requests().size(), requests_before);
}

// --- Password sign-in ------------------------------------------------------------------------

TEST_F(SignIn, PasswordSignInKeepsThePlatformsName) {
  fake().add_user("Marie", "secret");
  enroll();
  // Collects the diagnostic lines written from here on, after the enrolment.
  diag::Capture lines;
  auto reply = call("login", {{"username", "marie"}, {"password", "secret"}});
  ASSERT_TRUE(reply.ok) << reply.body;
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value);
  // The keys of the reply are in sorted order, so "expires_at" comes first.
  EXPECT_EQ(reply.body.find(R"({"expires_at":)"), 0u);
  EXPECT_EQ((*value)["username"], "Marie");
  EXPECT_TRUE((*value)["expires_at"].is_number());
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[login] tentative pour marie, poste enrôlé = true",
                                                     "[login] succès pour marie"}));
  EXPECT_FALSE(lines.contains("secret"));

  EXPECT_EQ(config().last_username, "Marie");
  // The command reports the same object that signing in returned, not a shape of its own.
  EXPECT_EQ(ok("get_current_user"), *value);
  EXPECT_EQ(ok("get_last_username"), "Marie");
  auto session = h.state->user.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->username, "Marie");

  auto req = fake().requests_to("/auth/login");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_FALSE(req[0].header("Authorization").has_value());
  // The platform receives the real password, while the log entry below holds the mask in its
  // place. The token in the logged reply must be hidden too.
  EXPECT_EQ(req[0].body, R"({"password":"secret","username":"marie"})");
  auto log = exchange_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request->body, R"j({"password":")j" + kMasked + R"j(","username":"marie"})j");
  EXPECT_EQ(log[0].response->body->find(session->token), std::string::npos);
}

TEST_F(SignIn, PasswordSignInOnADeviceNotEnrolled) {
  // The attempt is announced before the enrolment is checked, and this early refusal adds no
  // failure line.
  diag::Capture lines;
  EXPECT_EQ(error("login", {{"username", "marie"}, {"password", "x"}}), kNotEnrolled);
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"[login] tentative pour marie, poste enrôlé = false"}));
  EXPECT_TRUE(fake().requests().empty());
}

// A computer whose certificate settings kept its client from being built at start: signing in
// (and any command that needs the platform) answers what is wrong, as the set-up card shows it.
TEST_F(SignIn, SignInOnAComputerWhoseSetUpFailedSaysWhy) {
  const std::string why = "lecture de la clé du poste : auth_proxy_key : /x/poste.key introuvable";
  // Puts the state in the condition a failed start leaves: no client, and the reason kept beside
  // it.
  h.state->platform_error.set(why);
  EXPECT_EQ(error("login", {{"username", "marie"}, {"password", "x"}}), why);
  EXPECT_EQ(error("auth_config"), why);

  // An enrolment that fails on a file since: signing in says what is wrong now.
  const std::string absent = (h.dir / "absent.key").string();
  // The key now points to another absent file. Enrolling fails on it and must replace the stored
  // reason, otherwise signing in would go on naming the old path.
  h.env.set("AUTH_PROXY_KEY", absent);
  const auto now = error("enroll", {{"authProxyUrl", fake().base_url()}});
  EXPECT_EQ(now, "lecture de la clé du poste : auth_proxy_key : " + absent + " introuvable");
  EXPECT_EQ(error("login", {{"username", "marie"}, {"password", "x"}}), now);
  EXPECT_TRUE(fake().requests().empty());
}

// A platform that demands this computer's certificate at the handshake: the failure says the
// certificate is missing or refused and names its two settings, never that the platform is
// down.
TEST_F(SignIn, ARefusedOrMissingCertificateNamesTheSettings) {
  fake().add_user("marie", "secret");
  // The certificate is demanded while the TLS connection is set up, so no HTTP reply exists to
  // explain the refusal and the text must be drawn from the connection error.
  fake().set_client_cert(FakePlatform::ClientCert::handshake);
  const std::string suffix =
      " — le certificat de ce poste manque ou a été refusé par la plateforme : vérifie les "
      "réglages auth_proxy_cert et auth_proxy_key";
  const struct {
    const char* what;
    std::optional<std::pair<std::string, std::string>> identity;
  } cases[] = {
      {"no certificate", std::nullopt},
      {"certificate of another authority",
       std::pair{Pki::other_client_cert(), Pki::other_client_key()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate environment, because the fixture's own holds a valid certificate; left empty, it
    // gives a client without an identity.
    Env env;
    if (c.identity) {
      env.set("AUTH_PROXY_CERT", c.identity->first);
      env.set("AUTH_PROXY_KEY", c.identity->second);
    }
    auto options = device_client_options(env);
    ASSERT_TRUE(options) << options.error();
    // The client is made to trust the fake platform's authority, so that only the device's
    // certificate can be the cause of the failure.
    options->extra_roots = *http::Certificates::from_pem(testing::read_file(Pki::ca()));
    auto client = build_device_client(*options);
    ASSERT_TRUE(client) << client.error();
    // Published directly, since enrolling would build a client from the fixture's settings and
    // their accepted certificate.
    h.state->platform.set(
        std::make_shared<const PlatformClient>(PlatformClient{fake().base_url(), *client}));
    const std::string text = error("login", {{"username", "marie"}, {"password", "secret"}});
    EXPECT_TRUE(text.starts_with("connexion à la gateway : ")) << text;
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    // The general connection failure says the platform cannot be reached; here it did answer, so
    // that wording must not appear.
    EXPECT_EQ(text.find("injoignable"), std::string::npos) << text;
  }
}

// Runs each kind of failed sign-in on top of a live session and checks that the earlier token is
// still the one in use.
TEST_F(SignIn, FailedSignInsKeepThePreviousSession) {
  sign_in();
  const auto session = h.state->user.get();
  struct Case {
    std::optional<Action> reply;  // none: the route answers
    std::string password;
    std::string error;
  };
  // A missing "expires_at" and a null one are both unreadable replies, with different texts. An
  // error status shows the "error" member of its body when there is one, and "erreur inconnue"
  // when the body is not JSON, as with the 502 page.
  const Case cases[] = {
      {std::nullopt, "wrong", "non authentifié"},
      {Action::reply(200, {{"token", "t"}, {"username", "Marie"}}), "secret",
       "réponse de la gateway illisible : missing field `expires_at`"},
      {Action::reply(200, {{"token", "t"}, {"username", "Marie"}, {"expires_at", nullptr}}),
       "secret", "réponse de la gateway illisible : invalid type: null, expected f64"},
      {Action::reply(500, {{"error", "annuaire en panne"}}), "secret",
       "500 Internal Server Error : annuaire en panne"},
      {Action::reply_raw(502, "<html>bad gateway</html>"), "secret",
       "502 Bad Gateway : erreur inconnue"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake().add_rule(Match::path("POST", "/auth/login"), *c.reply);
    diag::Capture lines;
    EXPECT_EQ(error("login", {{"username", "marie"}, {"password", c.password}}), c.error);
    EXPECT_TRUE(lines.contains("[login] échec : " + c.error));
    // A reply with a token "t" but no usable expiry must not be stored even in part.
    EXPECT_EQ(h.state->user.get()->token, session->token);
  }

  // An unreachable platform.
  enroll(FakePlatform::refused_url());
  auto unreachable = error("login", {{"username", "marie"}, {"password", "secret"}});
  EXPECT_TRUE(unreachable.starts_with("connexion à la gateway : ")) << unreachable;
  EXPECT_NE(unreachable.find("la plateforme est injoignable"), std::string::npos) << unreachable;
  EXPECT_EQ(config().last_username, "Marie");
}

TEST_F(SignIn, SignInStandsWhenTheNameCannotBeRemembered) {
  fake().add_user("Marie", "secret");
  enroll();
  // Valid JSON but not an object, so no key can be added to it. The sign-in still holds in memory,
  // the file stays as it was, and the remembered name reads as null.
  testing::write_file(h.state->app_dir() / "config.json", "[1, 2]");
  ok("login", {{"username", "Marie"}, {"password", "secret"}});
  EXPECT_TRUE(token().has_value());
  EXPECT_EQ(testing::read_file(h.state->app_dir() / "config.json"), "[1, 2]");
  EXPECT_EQ(ok("get_last_username"), nullptr);
}

// --- Sign-out --------------------------------------------------------------------------------

// A handle whose release is observed (the object itself is never used).
template <class T>
std::shared_ptr<T> observed(std::function<void()> on_release) {
  // Gives an aligned, non-null address and no object: a null pointer would make the handle look
  // empty. Nothing may read or write through it, as no T was ever built there.
  alignas(std::max_align_t) static char stand_in[64];
  // The custom deleter runs the callback when the last owner lets go and deletes nothing. The test
  // keeps no copy, so that moment is when the state drops the handle.
  return std::shared_ptr<T>(reinterpret_cast<T*>(stand_in),
                            [on_release = std::move(on_release)](T*) { on_release(); });
}

TEST_F(SignIn, SignOutEmptiesTheStateInOrder) {
  sign_in();
  fake().patch_state({{"end_session_url", "https://portail.example/fin?x=1"}});
  const std::string old_token = *token();
  auto& s = *h.state;
  std::vector<std::string> seen;
  // Called at the release of each handle, it records which of the other parts were still set at
  // that instant. The list therefore shows the order between handles and also when the plain
  // values were emptied.
  auto note = [&](std::string what) {
    what += " log=" + std::to_string(exchange_log_snapshot().size() > 0);
    what += " user=" + std::to_string(s.user.get().has_value());
    what += " conv=" + std::to_string(s.conversation_id.get().has_value());
    what += " dir=" + std::to_string(s.working_dir()->get().has_value());
    seen.push_back(what);
  };
  s.unlocked_vault.set(observed<const vault::UnlockedVault>([&] { note("vault"); }));
  s.key_envelope.set(observed<const vault::Envelope>([&] { note("envelope"); }));
  s.pending_vault_setup.set(observed<vault::PendingVaultSetup>([&] { note("setup"); }));
  s.memory_history.set(observed<history::MemoryHistory>([&] { note("memory"); }));
  s.project.set(std::shared_ptr<const SessionInfo>(new SessionInfo{.id = "p1"},
                                                   [&](const SessionInfo* p) {
                                                     note("project");
                                                     delete p;
                                                   }));
  s.conversation_id.set("c1");
  s.agent_context.set(observed<agent::AgentContext>([&] { note("assistant"); }));
  s.working_dir()->set(files::ProjectFolder{"/tmp/projet"});
  s.indexing.set(shell::IndexingJob{"p1"});
  // Keeps a hold on the flag, which is read after sign-out to see that the job was told to stop.
  const auto index_cancel = s.indexing.get()->cancel;
  s.auto_approve_writes.set(true);
  const auto platform = s.platform.get();

  EXPECT_EQ(call("logout").body, "null");
  // Reading down the rows places the steps between releases. The log empties after the envelope,
  // the user goes after the vault set-up and the history, the conversation goes after the project,
  // and the folder is still set when the assistant is released, so it goes last.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "vault log=1 user=1 conv=1 dir=1", "envelope log=1 user=1 conv=1 dir=1",
                      "setup log=0 user=1 conv=1 dir=1", "memory log=0 user=1 conv=1 dir=1",
                      "project log=0 user=0 conv=1 dir=1", "assistant log=0 user=0 conv=0 dir=1"}));
  EXPECT_FALSE(s.working_dir()->get().has_value());
  EXPECT_TRUE(exchange_log_snapshot().empty());
  EXPECT_TRUE(index_cancel->load());
  EXPECT_TRUE(s.indexing.get().has_value());  // the job removes itself
  // Signing out ends the session and not the enrolment: this setting, the client and the
  // remembered name are all still there.
  EXPECT_TRUE(s.auto_approve_writes.get());
  EXPECT_EQ(s.platform.get(), platform);
  EXPECT_EQ(config().last_username, "Marie");
  EXPECT_EQ(ok("get_current_user"), nullptr);
  EXPECT_EQ(ok("get_last_username"), "Marie");

  auto out = fake().requests_to("/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  // The platform is told with the token of the session being ended, so the request has to be
  // formed before the user is cleared.
  EXPECT_EQ(out[0].header("Authorization"), "Bearer " + old_token);
  EXPECT_TRUE(out[0].body.empty());
  EXPECT_EQ(h.fakes.opener->urls(), (std::vector<std::string>{"https://portail.example/fin?x=1"}));
}

TEST_F(SignIn, SignOutOpensOnlyWebAddresses) {
  struct Case {
    Action reply;
    bool opened;
  };
  // What counts is a string that starts as an http or https address. The status does not matter,
  // so the 500 still opens its page, but a number, another scheme, a relative path, an array or an
  // address inside HTML opens nothing.
  const Case cases[] = {
      {Action::reply(200, {{"end_session_url", "https://portail.example/fin"}}), true},
      {Action::reply(500, {{"end_session_url", "http://portail.example/fin"}}), true},
      {Action::reply(200, {{"end_session_url", 42}}), false},
      {Action::reply(200, {{"end_session_url", "file:///home/marie/.bashrc"}}), false},
      {Action::reply(200, {{"end_session_url", "javascript:alert(1)"}}), false},
      {Action::reply(200, {{"end_session_url", "/fin"}}), false},
      {Action::reply(200, Json::array({"https://portail.example/fin"})), false},
      {Action::reply_raw(500, "<html>https://portail.example/fin</html>"), false},
      {Action::close(), false},
  };
  for (const auto& c : cases) {
    // Each case ends signed out, so the next one needs a new session.
    sign_in();
    fake().add_rule(Match::path("POST", "/auth/logout"), c.reply);
    // The opener keeps its list from one case to the next, so the growth is compared and not the
    // total.
    const auto before = h.fakes.opener->urls().size();
    EXPECT_EQ(call("logout").body, "null");
    EXPECT_EQ(h.fakes.opener->urls().size(), before + (c.opened ? 1 : 0)) << c.reply.to_json();
    EXPECT_FALSE(token().has_value());
  }
  // A browser that cannot be opened must not turn the sign-out into an error.
  h.fakes.opener->fail_with("pas de navigateur");
  sign_in();
  fake().patch_state({{"end_session_url", "https://portail.example/fin"}});
  EXPECT_EQ(call("logout").body, "null");
}

TEST_F(SignIn, SignOutWithoutSessionOrPlatformSendsNothing) {
  // Not enrolled, nobody signed in.
  h.state->conversation_id.set("c1");
  EXPECT_EQ(call("logout").body, "null");
  EXPECT_FALSE(h.state->conversation_id.get().has_value());
  // Enrolled, nobody signed in; then signed in on an unreachable platform.
  enroll();
  EXPECT_EQ(call("logout").body, "null");
  EXPECT_TRUE(fake().requests().empty());
  sign_in();
  // Replaces only the address and keeps the connection settings. Enrolling on the refused address
  // would have ended the session before the sign-out under test.
  h.state->platform.set(std::make_shared<const PlatformClient>(
      PlatformClient{FakePlatform::refused_url(), h.state->platform.get()->http}));
  EXPECT_EQ(call("logout").body, "null");
  EXPECT_FALSE(token().has_value());
}

TEST_F(SignIn, SignOutWaitsForAnUncancelledAnswer) {
  sign_in();
  h.state->indexing.set(shell::IndexingJob{"p1"});
  auto turn = std::make_shared<shell::TurnControl>();
  h.state->turn.set(turn);
  // The refusal comes before any effect: the session stays, the indexing job is not cancelled and
  // no request leaves.
  EXPECT_EQ(error("logout"), std::string(shell::msg::kTurnRunning));
  EXPECT_TRUE(token().has_value());
  EXPECT_FALSE(h.state->indexing.get()->cancel->load());
  EXPECT_TRUE(fake().requests_to("/auth/logout").empty());

  // The turn is still registered at this point; the flag alone lifts the refusal.
  turn->cancelled = true;  // the answer is being stopped: signing out may go on
  EXPECT_EQ(call("logout").body, "null");
  EXPECT_FALSE(token().has_value());
}

// --- Account ---------------------------------------------------------------------------------

TEST_F(SignIn, AccountCommandsNeedASessionThenAnEnrolledDevice) {
  // Neither a session nor a client exists at first, so the first loop shows which check comes
  // first: the session. The second loop has a user and still no client.
  const std::pair<std::string, Json> commands[] = {
      {"get_account", Json::object()},
      {"start_email_verification", {{"email", "m@example.org"}}},
      {"verify_email", {{"code", "123456"}}},
      {"change_password", {{"currentPassword", "a"}, {"newPassword", "b"}}},
  };
  for (const auto& [name, args] : commands) {
    EXPECT_EQ(error(name, args), "non authentifié") << name;
  }
  // Placed directly in the state, as signing in would need the enrolment this test goes without.
  h.state->user.set(shell::UserSession{"tok", "Marie", 1.0});
  for (const auto& [name, args] : commands) EXPECT_EQ(error(name, args), kNotEnrolled) << name;
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(SignIn, EmailVerification) {
  sign_in();
  // Fixes the code the fake platform expects, so that a wrong one and the right one can both be
  // tried.
  fake().patch_state({{"email_code", "424242"}});
  auto account = ok("get_account");
  EXPECT_EQ(account["username"], "Marie");
  EXPECT_EQ(account["needs_email"], true);

  EXPECT_EQ(ok("start_email_verification", {{"email", " m@example.org "}}),
            (Json{{"email", " m@example.org "}, {"sent", true}}));  // sent as typed
  // The text comes without a status in front, unlike the 403 line of change_password.
  EXPECT_EQ(error("verify_email", {{"code", "000000"}}), "code invalide");
  EXPECT_EQ(error("start_email_verification", {{"email", "pas une adresse"}}),
            "adresse e-mail invalide");
  EXPECT_EQ(ok("verify_email", {{"code", "424242"}}), Json::object());  // empty success body
  account = ok("get_account");
  EXPECT_EQ(account["email"], " m@example.org ");
  EXPECT_EQ(account["needs_email"], false);

  for (const auto& e : exchange_log_snapshot()) {
    // Both attempts are in the log, the refused code and the accepted one, and each must be
    // masked.
    if (e.path == "/account/email/verify") {
      EXPECT_EQ(e.request->body, R"j({"code":")j" + kMasked + R"j("})j");
    }
  }
  // A success status with a body that cannot be parsed is an error of its own; only the start is
  // compared, the parser's detail follows.
  fake().add_rule(Match::path("GET", "/account"), Action::reply_raw(200, "pas du JSON"));
  EXPECT_TRUE(error("get_account").starts_with("réponse de la gateway illisible : "));
  fake().add_rule(Match::path("GET", "/account"), Action::reply(401, {{"error", "expiré"}}));
  EXPECT_EQ(error("get_account"), "non authentifié");
  EXPECT_TRUE(token().has_value());  // a 401 does not end the session here
}

TEST_F(SignIn, PasswordChange) {
  sign_in();
  const auto session = h.state->user.get();
  // A wrong current password keeps its status and reason, while the 401 forced below is reduced to
  // the fixed text. Neither may touch the session.
  EXPECT_EQ(error("change_password", {{"currentPassword", "wrong"}, {"newPassword", "neuf"}}),
            "403 Forbidden : mot de passe actuel incorrect");
  fake().add_rule(Match::path("POST", "/account/password"), Action::reply(401, Json::object()));
  EXPECT_EQ(error("change_password", {{"currentPassword", "secret"}, {"newPassword", "neuf"}}),
            "non authentifié");
  EXPECT_EQ(h.state->user.get()->token, session->token);

  // Uses the raw reply because the success body is exactly "null".
  EXPECT_EQ(call("change_password", {{"currentPassword", "secret"}, {"newPassword", "neuf"}}).body,
            "null");
  for (const auto& e : exchange_log_snapshot()) {
    if (e.path == "/account/password") {
      // Both passwords are masked, in the refused attempts as well as in the accepted one.
      EXPECT_EQ(e.request->body,
                R"j({"current_password":")j" + kMasked + R"j(","new_password":")j" + kMasked + R"j("})j");
    }
  }
  // The old password being refused and the new one accepted shows that the change took effect on
  // the platform.
  EXPECT_EQ(error("login", {{"username", "Marie"}, {"password", "secret"}}), "non authentifié");
  ok("login", {{"username", "Marie"}, {"password", "neuf"}});
}

// --- Sign-in configuration -------------------------------------------------------------------

TEST(AuthConfigReading, OneBadMemberDiscardsTheOthers) {
  // The defaults are password sign-in on, portal sign-in off and no start address; the expected
  // values list the three members in that order.
  const AuthConfig defaults;
  struct Case {
    std::string body;
    AuthConfig expected;
  };
  // A null start address counts as absent, but a null "oidc" is a fault. An unknown member such as
  // "x" is ignored. One wrong type, a repeated key or text after the document discards the whole,
  // so {"oidc": true, "legacy_password": "yes"} does not turn the portal on.
  const Case cases[] = {
      {R"({})", defaults},
      {R"({"oidc": true})", {true, true, std::nullopt}},
      {R"({"oidc": true, "legacy_password": false, "desktop_start_url": "https://p/s", "x": [1]})",
       {false, true, "https://p/s"}},
      {R"({"oidc": true, "desktop_start_url": null})", {true, true, std::nullopt}},
      {R"({"oidc": true, "desktop_start_url": ""})", {true, true, ""}},
      {R"({"oidc": true, "legacy_password": "yes"})", defaults},
      {R"({"oidc": 1})", defaults},
      {R"({"oidc": null})", defaults},
      {R"({"oidc": true, "desktop_start_url": 5})", defaults},
      {R"({"oidc": true, "oidc": true})", defaults},
      {R"({"oidc": true} x)", defaults},
      {R"([true])", defaults},
      {"<html></html>", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) {
    // A refused body and a valid one that states nothing both end as the defaults, so the two are
    // not told apart here.
    EXPECT_EQ(parse_auth_config(c.body).value_or(defaults), c.expected) << c.body;
  }
}

TEST_F(SignIn, SignInConfiguration) {
  // A device that is not enrolled gets an error, whereas every failure after enrolment falls back
  // to the defaults, the unreachable address at the end included.
  EXPECT_EQ(error("auth_config"), kNotEnrolled);
  enroll();
  EXPECT_EQ(call("auth_config").body, R"({"legacy_password":true,"oidc":false})");
  fake().patch_state({{"auth_config", {{"oidc", true}, {"desktop_start_url", "https://p/s"}}}});
  // The start address is not handed to the page.
  EXPECT_EQ(call("auth_config").body, R"({"legacy_password":true,"oidc":true})");
  EXPECT_FALSE(token().has_value());  // no sign-in needed

  // One fault of each kind: an error status, a truncated document, and a complete one with a
  // member of the wrong type.
  for (const auto& fault : {Action::reply(404, {{"error", "not found"}}),
                            Action::reply_raw(200, "{\"oidc\": true"),
                            Action::reply(200, {{"oidc", true}, {"legacy_password", "x"}})}) {
    fake().add_rule(Match::path("GET", "/auth/config"), fault);
    EXPECT_EQ(call("auth_config").body, R"({"legacy_password":true,"oidc":false})")
        << fault.to_json();
  }
  auto req = fake().requests_to("/auth/config");
  ASSERT_FALSE(req.empty());
  EXPECT_FALSE(req[0].header("Authorization").has_value());
  h.state->platform.set(std::make_shared<const PlatformClient>(
      PlatformClient{FakePlatform::refused_url(), h.state->platform.get()->http}));
  EXPECT_EQ(call("auth_config").body, R"({"legacy_password":true,"oidc":false})");
}

// --- Portal sign-in --------------------------------------------------------------------------

class PortalSignIn : public SignIn {
 protected:
  void SetUp() override {
    SignIn::SetUp();
    enroll();
    // The start address leads back to the fake platform, which plays the portal as well and signs
    // in "Marie" there.
    fake().patch_state({{"auth_config", {{"oidc", true}, {"desktop_start_url", fake().url("/portal/start")}}},
                        {"portal_user", "Marie"}});
    fake().add_user("Marie", "secret");
  }
  // The browser's script may still be running when the test body returns, so it is waited for
  // before the fixture's members are destroyed.
  void TearDown() override { browser.join(); }
  // Hands the address that the command wants opened to the script, in place of a real browser.
  void play(test::FakeBrowser::Script script) { h.fakes.opener->on_url(browser.opener(std::move(script))); }

  test::FakeBrowser browser;
};

TEST_F(PortalSignIn, EndToEnd) {
  play([](test::FakeBrowser& b, std::string url) {
    auto portal = b.get(url);
    ASSERT_TRUE(portal.location.has_value()) << portal.status << portal.body;
    // A return with the wrong "state" gets the refusal page but must not end the wait: the correct
    // return just after it still has to succeed.
    EXPECT_NE(b.get(test::with_param(*portal.location, "state", "x")).body.find("Connexion refusée"),
              std::string::npos);
    b.get(*portal.location);
  });
  diag::Capture lines;
  auto reply = call("portal_login");
  ASSERT_TRUE(reply.ok) << reply.body;
  auto value = json::parse(reply.body);
  EXPECT_EQ((*value)["username"], "Marie");
  EXPECT_EQ(ok("get_current_user"), *value);
  EXPECT_EQ(config().last_username, "Marie");
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[login] portail : succès pour Marie"}));
  // The session works on the platform.
  EXPECT_EQ(ok("get_account")["username"], "Marie");
  // The script has to be over before the same browser is used again from this thread.
  browser.join();
  const auto port = std::stoi(test::query_param(h.fakes.opener->urls().at(0), "port").value());
  // The port comes from the address that was opened. Status 0 means that nothing answered, so the
  // local listener is gone once the sign-in is done.
  EXPECT_EQ(browser.get("http://127.0.0.1:" + std::to_string(port) + "/callback").status, 0);
}

TEST_F(PortalSignIn, FailuresAreWrittenAndChangeNothing) {
  // With the portal switched off the command must stop before it opens a browser.
  fake().patch_state({{"auth_config", {{"oidc", false}}}});
  diag::Capture lines;
  EXPECT_EQ(error("portal_login"), std::string(portal_msg::kOff));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[login] portail : " + std::string(portal_msg::kOff)}));
  EXPECT_TRUE(h.fakes.opener->urls().empty());
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(config().last_username.has_value());

  // Without a client the refusal writes no line at all, while the switched-off portal above did
  // write one.
  h.state->platform.clear();
  diag::Capture none;
  EXPECT_EQ(error("portal_login"), kNotEnrolled);
  EXPECT_TRUE(none.lines().empty());
}

TEST_F(PortalSignIn, CancelWhileWaiting) {
  sign_in();
  const auto session = h.state->user.get();
  EXPECT_EQ(call("cancel_portal_login").body, "null");  // nothing waits: no effect later
  // Fulfilled by the script once the local listener has answered it, so the cancellation cannot
  // arrive before the wait has begun.
  std::promise<void> waiting;
  play([&](test::FakeBrowser& b, std::string url) {
    // The portal is left open; a page the browser asks on its own shows the wait is running.
    const auto port = test::query_param(url, "port").value();
    EXPECT_EQ(b.get("http://127.0.0.1:" + port + "/favicon.ico").status, 404);
    waiting.set_value();
  });
  testing::AnswerProbe probe;
  // invoke returns while the command is still running and the probe receives its answer later;
  // call would block here until the sign-in ended.
  ASSERT_TRUE(h.invoke("portal_login", "{}", probe));
  ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
  diag::Capture lines;
  EXPECT_EQ(call("cancel_portal_login").body, "null");
  // One second is enough only if the cancellation wakes the wait, rather than being noticed when
  // the wait runs out.
  auto answer = probe.wait(1s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "Connexion annulée.");
  EXPECT_TRUE(lines.contains("[login] portail : Connexion annulée."));
  // Giving up on the portal leaves the earlier session in use.
  EXPECT_EQ(h.state->user.get()->token, session->token);
}

// The user changes the server address while the browser is on the portal: the sign-in that
// then comes back belongs to the former server, and its token must not reach the new one.
TEST_F(PortalSignIn, EnrolledElsewhereWhileTheBrowserIsAwayKeepsNoSession) {
  auto second = FakePlatform::start();
  // Two signals fix the order across threads: the script reports that it is at the portal, then
  // holds until the test has changed the server and lets it return.
  std::promise<void> at_portal;
  std::promise<void> come_back;
  // A shared future can be copied into the script along with its other captures; a plain one can
  // only be moved.
  auto back = come_back.get_future().share();
  play([&, back](test::FakeBrowser& b, std::string url) {
    auto portal = b.get(url);
    at_portal.set_value();
    back.wait();
    if (portal.location) b.get(*portal.location);
  });
  testing::AnswerProbe probe;
  ASSERT_TRUE(h.invoke("portal_login", "{}", probe));
  ASSERT_EQ(at_portal.get_future().wait_for(20s), std::future_status::ready);
  // Accepted although the portal sign-in is still waiting: no answer is being written, and that is
  // what would refuse it.
  enroll(second->base_url());
  diag::Capture lines;
  come_back.set_value();
  auto answer = probe.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->body, portal_msg::kServerChanged);
  EXPECT_TRUE(lines.contains("[login] portail : " + std::string(portal_msg::kServerChanged)));
  // One exchange at the former server shows that the sign-in got as far as a token, so the refusal
  // comes from comparing servers and not from a browser that failed to return.
  EXPECT_EQ(fake().requests_to("/auth/oidc/exchange").size(), 1u);  // the browser did come back
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(config().last_username.has_value());
  EXPECT_EQ(error("get_account"), "non authentifié");
  // The new server received nothing at all, and so neither the code nor the token of the former
  // one.
  EXPECT_TRUE(second->requests().empty());
}

}  // namespace
}  // namespace telva::platform
