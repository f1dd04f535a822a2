// The vault's commands through the dispatcher, against the fake platform and a fake keychain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "core/diag.hpp"
#include "platform/exchange_log.hpp"
#include "platform/platform_client.hpp"
#include "shell/config.hpp"
#include "shell/guards.hpp"
#include "shell/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "vault/envelope.hpp"
#include "vault/keychain.hpp"
#include "vault/labels.hpp"
#include "vault/privacy_commands.hpp"
#include "vault/sealed.hpp"
#include "vault/setup.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

using testing::Action;
using testing::Match;

constexpr const char* kPassphrase = "une phrase assez longue";
constexpr const char* kCode = "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2";
const std::string kService = device_key_service(settings::kAppId);

// An envelope of `key` with few iterations, so that a fixture costs no time.
Envelope quick_envelope(const Key32& key, std::string_view passphrase = kPassphrase,
                        std::string_view code = kCode) {
  auto by_pass = wrap_master_key(key, passphrase, 1000);
  auto by_code = wrap_master_key(key, normalize_recovery_code(code), 1000);
  return Envelope{1,        key_id(key),           std::string(kKdfName), 1000,
                  by_pass.salt, by_pass.sealed, 1000, by_code.salt, by_code.sealed};
}

Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(std::map<std::string, Json>(members));
}

class VaultCommands : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    platform::exchange_log_clear();
    auto http = platform::build_mtls_client(Env({{"AUTH_PROXY_CERT", testing::Pki::client_cert()},
                                                 {"AUTH_PROXY_KEY", testing::Pki::client_key()},
                                                 {"AUTH_PROXY_CA", testing::Pki::ca()}}));
    ASSERT_TRUE(http) << http.error();
    h.state->platform.set(std::make_shared<const platform::PlatformClient>(
        platform::PlatformClient{fake().base_url(), *http}));
    sign_in("marie");
  }

  void sign_in(const std::string& user) {
    h.state->user.set(shell::UserSession{fake().token_for(user), user, 0});
  }
  void sign_out() {
    h.state->user.set(std::nullopt);
    h.state->unlocked_vault.clear();
    h.state->key_envelope.clear();
    h.state->pending_vault_setup.clear();
  }

  // The platform's stored envelope of `user`, or null.
  Json stored_envelope(const std::string& user = "marie") {
    Json s = fake().state();
    if (!s.contains("key_envelopes") || !s["key_envelopes"].contains(user)) return nullptr;
    return s["key_envelopes"][user];
  }
  Envelope stored(const std::string& user = "marie") {
    auto e = read_envelope(stored_envelope(user));
    EXPECT_TRUE(e) << (e ? "" : e.error());
    return e ? *e : Envelope{};
  }
  void put_envelope(const Envelope& e, const std::string& user = "marie") {
    fake().patch_state({{"key_envelopes", {{user, envelope_to_json(e)}}}});
  }
  // Marie signed in afresh on a platform that holds only her envelope of a new key, and no
  // secret kept on this computer; the key.
  Key32 fresh_account() {
    fake().reset();
    h.fakes.keychain->reset();
    sign_out();
    sign_in("marie");
    const Key32 key = Key32::random();
    put_envelope(quick_envelope(key));
    return key;
  }
  // The lists behind the migration check.
  void serve_lists(Json sessions = Json::array(), Json workflows = Json::array()) {
    fake().add_rule(Match::path("GET", "/sessions"), Action::reply(200, sessions), std::nullopt);
    fake().add_rule(Match::path("GET", "/workflows"), Action::reply(200, workflows), std::nullopt);
  }
  void remember(const Key32& key, std::string kid, const std::string& user = "marie") {
    std::string secret = kid + ":" + key_text(key);
    h.fakes.keychain->put(kService, user, secret);
  }

  shell::Reply call(const std::string& name, const Json& a = Json::object()) {
    return h.call(name, json::dump(a));
  }
  // A command that must succeed; answers its JSON value.
  Json ok(const std::string& name, const Json& a = Json::object()) {
    auto r = call(name, a);
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    auto v = json::parse_value(r.ok ? r.body : "null");
    return v ? *v : Json();
  }
  // A command that must fail; answers its message.
  std::string error(const std::string& name, const Json& a = Json::object()) {
    auto r = call(name, a);
    EXPECT_FALSE(r.ok) << name << " answered " << r.body;
    return r.body;
  }

  std::vector<testing::RecordedRequest> key_requests(const std::string& method) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : fake().requests_to("/account/key")) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  testing::ShellHarness h;
};

Json session(const std::string& id, const std::string& storage) {
  return {{"id", id}, {"name", "n"}, {"working_dir", ""}, {"kind", "discussion"},
          {"created_at", 1.0}, {"storage", storage}};
}
Json workflow(const std::string& title) {
  return {{"id", "w"}, {"title", title}, {"kind", "k"}, {"content", "c"},
          {"created_at", 1.0}, {"updated_at", 1.0}};
}

TEST_F(VaultCommands, StatusWithoutEnvelopeAsksForSetUpAndLocksAnOpenVault) {
  h.state->unlocked_vault.set(std::make_shared<const UnlockedVault>(Key32::random()));
  EXPECT_EQ(ok("vault_status"), Json({{"state", "setup"}}));
  EXPECT_FALSE(h.state->unlocked_vault.get());
  EXPECT_FALSE(h.state->key_envelope.get());
}

TEST_F(VaultCommands, StatusStateTable) {
  const Key32 key = Key32::random();
  const Key32 other = Key32::random();
  const Envelope envelope = quick_envelope(key);
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* state;
  } cases[] = {
      {"matching keychain entry", [&] { remember(key, key_id(key)); },
       "unlocked"},
      {"no keychain entry", [] {}, "locked"},
      {"entry of another kid", [&] { remember(other, key_id(other)); },
       "locked"},
      // The kid written beside the key is right, the key is not: refused.
      {"tampered key", [&] { remember(other, key_id(key)); }, "locked"},
      {"unreadable key", [&] {
         h.fakes.keychain->put(kService, "marie", key_id(key) + ":pas-une-clé");
       }, "locked"},
      {"entry of another account", [&] { remember(key, key_id(key), "paul"); },
       "locked"},
      {"keychain unavailable", [&] {
         remember(key, key_id(key));
         h.fakes.keychain->set_unavailable(true);
       }, "locked"},
      {"open vault of the right kid", [&] {
         h.state->unlocked_vault.set(std::make_shared<const UnlockedVault>(key));
       }, "unlocked"},
      {"open vault of another kid", [&] {
         h.state->unlocked_vault.set(std::make_shared<const UnlockedVault>(other));
       }, "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    h.fakes.keychain->reset();
    h.state->unlocked_vault.clear();
    h.state->key_envelope.clear();
    sign_in("marie");
    put_envelope(envelope);
    serve_lists();
    c.arrange();

    const Json reply = ok("vault_status");
    EXPECT_EQ(reply["state"], c.state);
    auto vault = h.state->unlocked_vault.get();
    if (std::string(c.state) == "unlocked") {
      EXPECT_EQ(reply, Json({{"migration_needed", false}, {"state", "unlocked"}}));
      ASSERT_TRUE(vault);
      EXPECT_EQ(vault->account_key(), key);
    } else {
      EXPECT_EQ(reply, Json({{"state", "locked"}}));
      EXPECT_FALSE(vault);
    }
    // The fetched envelope is cached in every case, for unlocking or recovery.
    auto cached = h.state->key_envelope.get();
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, envelope);
    EXPECT_EQ(h.fakes.keychain->writes(), 0);  // a silent unlock writes nothing
  }
}

TEST_F(VaultCommands, StatusKeepsTheSameVaultObjectWhileTheKidMatches) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  remember(key, key_id(key));
  serve_lists();
  ok("vault_status");
  auto first = h.state->unlocked_vault.get();
  ASSERT_TRUE(first);
  create_project_key(*first, "p1");
  ok("vault_status");
  auto second = h.state->unlocked_vault.get();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(second->cached_project_key("p1"));
  EXPECT_EQ(h.fakes.keychain->reads(), 1);

  // After sign-out and sign-in of the same user the entry unlocks again.
  sign_out();
  sign_in("marie");
  EXPECT_EQ(ok("vault_status")["state"], "unlocked");
  EXPECT_NE(h.state->unlocked_vault.get().get(), first.get());
}

TEST_F(VaultCommands, MigrationNeededFromAPlainProjectOrAPlainWorkflowTitle) {
  const Key32 key = Key32::random();
  const std::string sealed_title = seal_text(key, "t", labels::kPersonalWorkflow);
  const struct {
    const char* name;
    Json sessions, workflows;
    bool needed;
  } cases[] = {
      {"all sealed", Json::array({session("a", "server")}), Json::array({workflow(sealed_title)}),
       false},
      {"plain project", Json::array({session("a", "local"), session("b", "plain")}),
       Json::array(), true},
      {"plain workflow title", Json::array({session("a", "none")}),
       Json::array({workflow(sealed_title), workflow("Compte rendu")}), true},
      {"storage compared exactly", Json::array({session("a", "Plain")}), Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    sign_in("marie");
    put_envelope(quick_envelope(key));
    h.state->unlocked_vault.set(std::make_shared<const UnlockedVault>(key));
    serve_lists(c.sessions, c.workflows);
    EXPECT_EQ(ok("vault_status"), Json({{"migration_needed", c.needed}, {"state", "unlocked"}}));
    // Both lists are read every time.
    EXPECT_EQ(fake().requests_to("/workflows").size(), 1u);
  }
}

// The migration card asks about each plain project that names a folder: the status lists them,
// in the platform's order, with the refusal of a folder that could not be kept on this computer.
TEST_F(VaultCommands, StatusListsThePlainProjectsWithAFolder) {
  const Key32 key = Key32::random();
  const std::filesystem::path base = std::filesystem::canonical(h.dir.path());
  const std::filesystem::path home = base / "maison";
  std::filesystem::create_directories(home / "rapports");
  h.env.set("HOME", home.string());
  const auto plain = [](const std::string& id, const std::string& folder) {
    Json s = session(id, "plain");
    s["name"] = "Projet " + id;
    s["working_dir"] = folder;
    return s;
  };
  sign_in("marie");
  put_envelope(quick_envelope(key));
  h.state->unlocked_vault.set(std::make_shared<const UnlockedVault>(key));
  serve_lists(Json::array({plain("r", (home / "rapports").string()), plain("sans", ""),
                           session("sealed", "server"), plain("m", home.string()),
                           plain("x", (base / "ailleurs").string())}));
  EXPECT_EQ(ok("vault_status"),
            Json({{"migration_folders",
                   Json::array({{{"id", "r"}, {"name", "Projet r"},
                                 {"sealed_folder", (home / "rapports").string()},
                                 {"working_dir", (home / "rapports").string()}},
                                {{"id", "m"}, {"name", "Projet m"},
                                 {"refusal", "Dossier de projet refusé : « " + home.string() +
                                                 " » est ton dossier personnel ou le contient ; "
                                                 "choisis un sous-dossier précis pour le projet."},
                                 {"working_dir", home.string()}},
                                {{"id", "x"}, {"name", "Projet x"},
                                 {"refusal", "Le dossier du projet est introuvable : " +
                                                 (base / "ailleurs").string()},
                                 {"working_dir", (base / "ailleurs").string()}}})},
                  {"migration_needed", true},
                  {"state", "unlocked"}}));
}

TEST_F(VaultCommands, StatusFailures) {
  const Key32 key = Key32::random();
  EXPECT_EQ(key_requests("GET").size(), 0u);

  fake().add_rule(Match::path("GET", "/account/key"),
                  Action::reply(500, {{"error", "panne"}}));
  EXPECT_EQ(error("vault_status"), "500 Internal Server Error : panne");

  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(200, {{"envelope", nullptr}}));
  EXPECT_EQ(error("vault_status"),
            "réponse de la gateway illisible : invalid type: null, expected struct Envelope");

  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(200, Json::object()));
  EXPECT_EQ(error("vault_status"), "réponse de la gateway illisible : missing field `envelope`");

  fake().add_rule(Match::path("GET", "/account/key"),
                  Action::reply_raw(200, R"({"envelope": {}, "envelope": {}})"));
  EXPECT_TRUE(error("vault_status").starts_with("réponse de la gateway illisible : duplicate"));

  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(401, {{"error", "x"}}));
  EXPECT_EQ(error("vault_status"), "non authentifié");

  // The project list failing after the vault opened: its text; vault and envelope stay set.
  put_envelope(quick_envelope(key));
  remember(key, key_id(key));
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(503, {{"error", "occupé"}}));
  EXPECT_EQ(error("vault_status"), "503 Service Unavailable : occupé");
  EXPECT_TRUE(h.state->unlocked_vault.get());
  EXPECT_TRUE(h.state->key_envelope.get());

  // Guards, in order: user, then device.
  h.state->platform.clear();
  EXPECT_EQ(error("vault_status"), "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).");
  h.state->user.set(std::nullopt);
  EXPECT_EQ(error("vault_status"), "non authentifié");
}

TEST_F(VaultCommands, UnlockWithPassphrase) {
  const Key32 key = Key32::random();
  EXPECT_EQ(error("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", true}})),
            "Clé du compte introuvable : reconnecte-toi.");

  put_envelope(quick_envelope(key));
  EXPECT_EQ(ok("vault_status"), Json({{"state", "locked"}}));

  // A wrong passphrase leaves an open vault open.
  auto before = std::make_shared<const UnlockedVault>(Key32::random());
  h.state->unlocked_vault.set(before);
  EXPECT_EQ(error("vault_unlock", args({{"passphrase", "pas la bonne phrase"}, {"remember", true}})),
            "Phrase secrète incorrecte.");
  EXPECT_EQ(h.state->unlocked_vault.get(), before);
  EXPECT_EQ(h.fakes.keychain->writes(), 0);

  // Remembered: the entry holds kid ":" key, and one local entry says so.
  EXPECT_EQ(ok("vault_unlock", args({{"passphrase", std::string("  ") + kPassphrase + "\n"},
                                     {"remember", true}})),
            Json());
  ASSERT_TRUE(h.state->unlocked_vault.get());
  EXPECT_EQ(h.state->unlocked_vault.get()->account_key(), key);
  EXPECT_EQ(h.fakes.keychain->secret(kService, "marie"), key_id(key) + ":" + key_text(key));
  int noted = 0;
  for (const auto& e : platform::exchange_log_snapshot()) {
    if (e.local && e.local->title == "Clé du compte mémorisée sur ce poste") ++noted;
  }
  EXPECT_EQ(noted, 1);
  EXPECT_EQ(ok("device_key_remembered"), Json(true));

  // Not remembered: the entry is deleted.
  EXPECT_EQ(ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", false}})), Json());
  EXPECT_FALSE(h.fakes.keychain->secret(kService, "marie"));
  EXPECT_EQ(ok("device_key_remembered"), Json(false));
  EXPECT_EQ(fake().requests_to("/account/key").size(), 1u);  // unlocking asks the platform nothing
}

// A keychain that does not do what was asked never stops the unlock, and the user is told in
// French: the keychain's own description (English D-Bus text, for the Secret Service) goes to
// standard error only.
TEST_F(VaultCommands, KeychainFailureDoesNotStopTheUnlockAndIsSaidInFrench) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  ok("vault_status");
  const std::string detail =
      "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Access to the item was denied";
  const std::string refused = "trousseau du système : " + detail;
  const std::string not_kept = " — la phrase secrète sera redemandée au prochain lancement";
  const std::string not_deleted = " — la clé mémorisée n'a pas été effacée";
  const struct {
    const char* name;
    bool unavailable;
    const char* command;  // vault_unlock (remember true or false) or forget_device_key
    bool remember;
    std::string answer;  // the warning of the unlock, or the error of forget_device_key
    std::string line;    // on standard error
  } cases[] = {
      {"write refused", false, "vault_unlock", true,
       "« Se souvenir » n'a pas pu être gardé (erreur du trousseau du système) : ta phrase "
       "secrète sera redemandée au prochain lancement.",
       "[vault] " + refused + not_kept},
      {"no keychain", true, "vault_unlock", true,
       "« Se souvenir » n'a pas pu être gardé (trousseau du système indisponible) : ta phrase "
       "secrète sera redemandée au prochain lancement.",
       "[vault] trousseau du système indisponible" + not_kept},
      {"deletion refused at the unlock", false, "vault_unlock", false,
       "La clé mémorisée n'a pas pu être effacée (erreur du trousseau du système) : « Oublier ce "
       "poste » l'effacera.",
       "[vault] " + refused + not_deleted},
      {"deletion refused by « Oublier ce poste »", false, "forget_device_key", false,
       "La clé n'a pas été oubliée (erreur du trousseau du système).",
       "[vault] " + refused + not_deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.state->unlocked_vault.clear();
    remember(key, key_id(key));
    h.fakes.keychain->refuse_writes(detail);
    h.fakes.keychain->refuse_deletes(detail);
    h.fakes.keychain->set_unavailable(c.unavailable);
    diag::Capture capture;
    if (std::string_view(c.command) == "vault_unlock") {
      EXPECT_EQ(ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", c.remember}})),
                Json({{"keychain_warning", c.answer}}));
      EXPECT_TRUE(h.state->unlocked_vault.get());
    } else {
      EXPECT_EQ(error(c.command), c.answer);
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], c.line);
    h.fakes.keychain->set_unavailable(false);
    h.fakes.keychain->refuse_deletes(std::nullopt);
  }
}

TEST_F(VaultCommands, KeychainCommandsFollowTheLastUserWhenSignedOut) {
  h.fakes.keychain->put(kService, "marie", "k:v");
  EXPECT_EQ(ok("device_key_remembered"), Json(true));

  sign_out();
  EXPECT_EQ(ok("device_key_remembered"), Json(false));
  EXPECT_EQ(ok("forget_device_key"), Json(false));
  EXPECT_EQ(h.fakes.keychain->checks(), 1);  // no account: the keychain is not asked
  EXPECT_EQ(h.fakes.keychain->deletes(), 0);

  shell::AppConfig config;
  config.last_username = "marie";
  ASSERT_TRUE(shell::save_config(h.state->app_dir(), config));
  EXPECT_EQ(ok("device_key_remembered"), Json(true));
  EXPECT_EQ(ok("forget_device_key"), Json(true));
  EXPECT_FALSE(h.fakes.keychain->secret(kService, "marie"));
  EXPECT_EQ(ok("device_key_remembered"), Json(false));
  EXPECT_EQ(ok("forget_device_key"), Json(true));  // nothing left to delete: still true

  h.fakes.keychain->set_unavailable(true);
  EXPECT_EQ(ok("device_key_remembered"), Json(false));
  EXPECT_EQ(ok("forget_device_key"), Json(true));
}

// A locked keyring: asking whether a key is remembered never asks the user to unlock it, nor
// waits for the keyring on the command thread.
TEST_F(VaultCommands, AskingWhetherAKeyIsRememberedNeverUnlocksNorHoldsOtherCommands) {
  h.fakes.keychain->put(kService, "marie", "k:v");
  h.fakes.keychain->lock(testing::FakeKeychain::Answer::accept);
  EXPECT_EQ(ok("device_key_remembered"), Json(true));
  EXPECT_EQ(h.fakes.keychain->prompts(), 0);
  EXPECT_TRUE(h.fakes.keychain->locked());

  // While the keychain does not answer, the commands of the command thread still do.
  h.fakes.keychain->hold_calls();
  testing::AnswerProbe remembered;
  ASSERT_TRUE(h.invoke("device_key_remembered", "{}", remembered));
  ASSERT_TRUE(h.fakes.keychain->wait_held(1));
  const shell::Reply status = call("get_status");
  EXPECT_TRUE(status.ok) << status.body;
  EXPECT_EQ(remembered.count(), 0);
  h.fakes.keychain->release_calls();
  auto answer = remembered.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "true");
}

// The user declines to unlock the keyring at the silent unlock: nothing asks again in this run
// unless the user asks (« Oublier ce poste »), and what could not be done is said.
TEST_F(VaultCommands, OneKeyringPromptPerRunUnlessTheUserAsks) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  serve_lists();
  remember(key, key_id(key));
  h.fakes.keychain->lock(testing::FakeKeychain::Answer::decline);

  EXPECT_EQ(ok("vault_status"), Json({{"state", "locked"}}));
  EXPECT_EQ(h.fakes.keychain->prompts(), 1);

  diag::Capture capture;
  const Json unlocked = ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", true}}));
  EXPECT_EQ(unlocked,
            Json({{"keychain_warning",
                   "« Se souvenir » n'a pas pu être gardé (trousseau du système verrouillé) : ta "
                   "phrase secrète sera redemandée au prochain lancement."}}));
  EXPECT_TRUE(h.state->unlocked_vault.get());
  EXPECT_EQ(h.fakes.keychain->prompts(), 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "[vault] trousseau du système verrouillé — la phrase secrète sera redemandée au "
            "prochain lancement");
  EXPECT_EQ(ok("vault_status"), Json({{"migration_needed", false}, {"state", "unlocked"}}));
  EXPECT_EQ(h.fakes.keychain->prompts(), 1);
  EXPECT_EQ(ok("device_key_remembered"), Json(true));
  EXPECT_EQ(h.fakes.keychain->prompts(), 1);

  // « Oublier ce poste » is the user's own request: the keyring asks again. Declined, the key
  // stays and the answer says so; accepted, it is gone.
  EXPECT_EQ(error("forget_device_key"),
            "La clé n'a pas été oubliée (trousseau du système verrouillé).");
  EXPECT_EQ(h.fakes.keychain->prompts(), 2);
  EXPECT_TRUE(h.fakes.keychain->secret(kService, "marie"));
  h.fakes.keychain->lock(testing::FakeKeychain::Answer::accept);
  EXPECT_EQ(ok("forget_device_key"), Json(true));
  EXPECT_EQ(h.fakes.keychain->prompts(), 3);
  EXPECT_FALSE(h.fakes.keychain->secret(kService, "marie"));
}

// Unticking « Se souvenir » is the user's request too: the entry is deleted even after a
// declined prompt, and when it cannot be, the answer says so.
TEST_F(VaultCommands, ForgettingAtUnlockAsksAgainAndSaysWhenTheKeyStays) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  remember(key, "0123456789abcdef0123456789abcdef");  // another kid: no silent unlock
  h.fakes.keychain->lock(testing::FakeKeychain::Answer::decline);
  EXPECT_EQ(ok("vault_status"), Json({{"state", "locked"}}));
  const int asked = h.fakes.keychain->prompts();

  EXPECT_EQ(ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", false}})),
            Json({{"keychain_warning",
                   "La clé mémorisée n'a pas pu être effacée (trousseau du système verrouillé) : "
                   "« Oublier ce poste » l'effacera."}}));
  EXPECT_EQ(h.fakes.keychain->prompts(), asked + 1);
  EXPECT_TRUE(h.fakes.keychain->secret(kService, "marie"));
  EXPECT_TRUE(h.state->unlocked_vault.get());
}

TEST_F(VaultCommands, SetUpUploadsNothingBeforeConfirmation) {
  const Json setup = args({{"passphrase", kPassphrase}, {"confirmation", kPassphrase},
                           {"remember", true}});
  EXPECT_EQ(error("vault_prepare_setup", args({{"passphrase", "court"}, {"confirmation", "court"},
                                               {"remember", true}})),
            "La phrase secrète doit faire au moins 10 caractères (une courte phrase facile à "
            "retenir).");
  EXPECT_EQ(error("vault_confirm"), "Rien à confirmer.");

  const Json first = ok("vault_prepare_setup", setup);
  const Json second = ok("vault_prepare_setup", setup);
  ASSERT_TRUE(first.is_string() && second.is_string());
  EXPECT_EQ(first.get<std::string>().size(), 29u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(fake().requests_to("/account/key").empty());
  EXPECT_FALSE(h.state->unlocked_vault.get());

  EXPECT_EQ(ok("vault_confirm"), Json());
  const auto posts = key_requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(key_requests("PUT").empty());
  const Envelope sent = stored();
  // Only the second set-up's code opens what was sent; the vault holds that key.
  EXPECT_EQ(unwrap_master_key(sent, first.get<std::string>(), UnwrapMode::recovery_code).error(),
            kWrongRecoveryCode);
  auto key = unwrap_master_key(sent, second.get<std::string>(), UnwrapMode::recovery_code);
  ASSERT_TRUE(key);
  ASSERT_TRUE(h.state->unlocked_vault.get());
  EXPECT_EQ(h.state->unlocked_vault.get()->account_key(), *key);
  EXPECT_EQ(*h.state->key_envelope.get(), sent);
  EXPECT_EQ(h.fakes.keychain->secret(kService, "marie"), key_id(*key) + ":" + key_text(*key));

  EXPECT_EQ(error("vault_confirm"), "Rien à confirmer.");
}

TEST_F(VaultCommands, FailedConfirmationKeepsTheSetUpAndTheRetrySendsTheSameEnvelope) {
  const Json code = ok("vault_prepare_setup", args({{"passphrase", kPassphrase},
                                                     {"confirmation", kPassphrase},
                                                     {"remember", false}}));
  // Signed out: refused before anything is taken.
  h.state->user.set(std::nullopt);
  EXPECT_EQ(error("vault_confirm"), "non authentifié");
  EXPECT_TRUE(h.state->pending_vault_setup.get());
  sign_in("marie");

  fake().add_rule(Match::path("POST", "/account/key"),
                  Action::reply(503, {{"error", "service indisponible"}}));
  EXPECT_EQ(error("vault_confirm"), "service indisponible");
  EXPECT_TRUE(h.state->pending_vault_setup.get());
  EXPECT_FALSE(h.state->unlocked_vault.get());
  EXPECT_TRUE(stored_envelope().is_null());

  EXPECT_EQ(ok("vault_confirm"), Json());
  const auto posts = key_requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_TRUE(posts[0].json && posts[1].json);
  EXPECT_EQ(*posts[0].json, *posts[1].json);
  EXPECT_EQ((*posts[1].json)["envelope"], stored_envelope());
  EXPECT_TRUE(unwrap_master_key(stored(), code.get<std::string>(), UnwrapMode::recovery_code));
  EXPECT_FALSE(h.state->pending_vault_setup.get());
  EXPECT_EQ(h.fakes.keychain->item_count(), 0u);  // remember false
}

TEST_F(VaultCommands, RecoveryReplacesTheEnvelopeAndRemembersTheKey) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  const Json recovery = args({{"code", "abcd efgh jkmn pqrs tuvw xyz2"},
                              {"passphrase", "nouvelle phrase secrète"},
                              {"confirmation", "nouvelle phrase secrète"}});
  EXPECT_EQ(error("vault_prepare_recovery", recovery), "Clé du compte introuvable : reconnecte-toi.");
  ok("vault_status");

  // An earlier prepared set-up survives a wrong code.
  ok("vault_prepare_setup", args({{"passphrase", kPassphrase}, {"confirmation", kPassphrase},
                                  {"remember", false}}));
  auto earlier = h.state->pending_vault_setup.get();
  Json wrong = recovery;
  wrong["code"] = "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ3";
  EXPECT_EQ(error("vault_prepare_recovery", wrong), "Code de récupération incorrect.");
  EXPECT_EQ(h.state->pending_vault_setup.get(), earlier);
  Json mismatch = recovery;
  mismatch["confirmation"] = "autre phrase secrète";
  EXPECT_EQ(error("vault_prepare_recovery", mismatch), "Les deux phrases ne sont pas identiques.");

  const Json code = ok("vault_prepare_recovery", recovery);
  EXPECT_TRUE(key_requests("PUT").empty());
  EXPECT_EQ(ok("vault_confirm"), Json());
  ASSERT_EQ(key_requests("PUT").size(), 1u);
  EXPECT_TRUE(key_requests("POST").empty());

  const Envelope now = stored();
  EXPECT_EQ(now.kid, key_id(key));
  EXPECT_EQ(unwrap_master_key(now, "nouvelle phrase secrète", UnwrapMode::passphrase).value(), key);
  EXPECT_EQ(unwrap_master_key(now, code.get<std::string>(), UnwrapMode::recovery_code).value(), key);
  EXPECT_EQ(unwrap_master_key(now, kCode, UnwrapMode::recovery_code).error(), kWrongRecoveryCode);
  EXPECT_EQ(h.state->unlocked_vault.get()->account_key(), key);
  EXPECT_EQ(h.fakes.keychain->secret(kService, "marie"), key_id(key) + ":" + key_text(key));
}

// A recovery prepared and then left for the old passphrase is over once the passphrase
// changes, whether the vault opened after it or was open already: the « Terminer » of the
// change's code acknowledges that code, and never sends the envelope of the recovery left behind
// (which would set the recovery's passphrase instead).
TEST_F(VaultCommands, ARecoveryLeftForThePassphraseIsNotSentByALaterAcknowledgement) {
  struct Case {
    const char* what;
    bool open_first;  // the vault opens (from the keychain) before the recovery is prepared
  };
  for (const Case& c : {Case{"the vault opened after the recovery", false},
                        Case{"the vault open before the recovery", true}}) {
    SCOPED_TRACE(c.what);
    const Key32 key = fresh_account();
    if (c.open_first) remember(key, key_id(key));
    serve_lists();
    ok("vault_status");
    ASSERT_EQ(h.state->unlocked_vault.get() != nullptr, c.open_first);
    ok("vault_prepare_recovery", args({{"code", kCode},
                                       {"passphrase", "phrase de la récupération"},
                                       {"confirmation", "phrase de la récupération"}}));
    if (!c.open_first) {
      EXPECT_EQ(ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", false}})),
                Json());
    }

    const std::string fresh = "une toute nouvelle phrase";
    ok("vault_change_passphrase",
       args({{"current", kPassphrase}, {"passphrase", fresh}, {"confirmation", fresh}}));
    ASSERT_EQ(key_requests("PUT").size(), 1u);
    EXPECT_EQ(ok("vault_confirm"), Json());
    EXPECT_EQ(key_requests("PUT").size(), 1u);
    const Envelope now = stored();
    const auto opened = unwrap_master_key(now, fresh, UnwrapMode::passphrase);
    ASSERT_TRUE(opened) << "the recovery's envelope was sent";
    EXPECT_EQ(*opened, key);
    EXPECT_EQ(unwrap_master_key(now, "phrase de la récupération", UnwrapMode::passphrase).error(),
              kWrongPassphrase);
    EXPECT_FALSE(h.state->pending_vault_setup.get());
  }
}

// What runs for a signed-in user whose vault is open (the office worker's warm parent) starts
// when the vault opens, however it opens, never while it stays locked, and ends at sign-out.
TEST_F(VaultCommands, TheSessionHooksStartWhenTheVaultOpensAndEndAtSignOut) {
  std::vector<std::string> seen;
  h.state->session_hooks = {.vault_opened = [&] { seen.push_back("ouvert"); },
                            .signed_out = [&] { seen.push_back("déconnecté"); }};
  // What the hooks saw during `step`.
  const auto during = [&](const std::function<void()>& step) {
    seen.clear();
    step();
    return seen;
  };
  const std::vector<std::string> opened{"ouvert"}, none{}, ended{"déconnecté"};

  fresh_account();
  serve_lists();
  EXPECT_EQ(during([&] { EXPECT_EQ(ok("vault_status")["state"], "locked"); }), none);
  EXPECT_EQ(during([&] {
              ok("vault_unlock", args({{"passphrase", kPassphrase}, {"remember", true}}));
            }),
            opened);
  EXPECT_EQ(during([&] { ok("logout"); }), ended);

  sign_in("marie");
  EXPECT_EQ(during([&] { EXPECT_EQ(ok("vault_status")["state"], "unlocked"); }), opened)
      << "opened from the keychain";
  EXPECT_EQ(during([&] { ok("logout"); }), ended);

  // An account without a vault yet: it opens once set up.
  fake().reset();
  sign_in("marie");
  EXPECT_EQ(during([&] { EXPECT_EQ(ok("vault_status")["state"], "setup"); }), none);
  ok("vault_prepare_setup", args({{"passphrase", kPassphrase}, {"confirmation", kPassphrase},
                                  {"remember", false}}));
  EXPECT_EQ(during([&] { ok("vault_confirm"); }), opened);
}

TEST_F(VaultCommands, PassphraseChange) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  remember(key, key_id(key));
  serve_lists();
  ok("vault_status");
  auto vault = h.state->unlocked_vault.get();
  ASSERT_TRUE(vault);
  const Json change = args({{"current", kPassphrase},
                            {"passphrase", "une toute nouvelle phrase"},
                            {"confirmation", "une toute nouvelle phrase"}});

  Json wrong = change;
  wrong["current"] = "pas la bonne phrase";
  EXPECT_EQ(error("vault_change_passphrase", wrong), "Phrase secrète incorrecte.");
  Json short_one = change;
  short_one["passphrase"] = short_one["confirmation"] = "court";
  EXPECT_TRUE(error("vault_change_passphrase", short_one)
                  .starts_with("La phrase secrète doit faire au moins 10 caractères"));
  EXPECT_TRUE(key_requests("PUT").empty());

  const Json code = ok("vault_change_passphrase", change);
  ASSERT_EQ(key_requests("PUT").size(), 1u);
  const Envelope now = stored();
  EXPECT_EQ(*h.state->key_envelope.get(), now);
  EXPECT_EQ(now.kid, key_id(key));
  EXPECT_EQ(unwrap_master_key(now, kPassphrase, UnwrapMode::passphrase).error(), kWrongPassphrase);
  EXPECT_EQ(unwrap_master_key(now, kCode, UnwrapMode::recovery_code).error(), kWrongRecoveryCode);
  EXPECT_EQ(unwrap_master_key(now, "une toute nouvelle phrase", UnwrapMode::passphrase).value(), key);
  EXPECT_EQ(unwrap_master_key(now, code.get<std::string>(), UnwrapMode::recovery_code).value(), key);
  // The vault, its caches and the keychain entry are untouched.
  EXPECT_EQ(h.state->unlocked_vault.get(), vault);
  EXPECT_EQ(h.fakes.keychain->writes(), 0);

  // A refused upload leaves the old envelope in place, there and here.
  fake().add_rule(Match::path("PUT", "/account/key"), Action::reply(409, {{"error", "conflit"}}));
  EXPECT_EQ(error("vault_change_passphrase",
                  args({{"current", "une toute nouvelle phrase"},
                        {"passphrase", "encore une autre phrase"},
                        {"confirmation", "encore une autre phrase"}})),
            "conflit");
  EXPECT_EQ(stored(), now);
  EXPECT_EQ(*h.state->key_envelope.get(), now);
}

// The platform stores the new envelope but its answer never comes back, and its envelope cannot
// be read back either: the recovery code was
// not shown, and the old passphrase and code no longer open what the platform holds. The next
// change to the same new passphrase sends that same envelope again and answers its recovery
// code; a change to another passphrase makes a new envelope, and sign-out forgets the attempt.
TEST_F(VaultCommands, APassphraseChangeWhoseAnswerWasLostIsSentAgainUnchanged) {
  const Key32 key = Key32::random();
  put_envelope(quick_envelope(key));
  remember(key, key_id(key));
  serve_lists();
  ok("vault_status");
  const Envelope old = stored();
  const std::string fresh = "une toute nouvelle phrase";
  const Json change =
      args({{"current", kPassphrase}, {"passphrase", fresh}, {"confirmation", fresh}});

  fake().add_rule(Match::path("PUT", "/account/key"), Action::partial(0));
  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(502, {{"error", "panne"}}));
  EXPECT_FALSE(call("vault_change_passphrase", change).ok);
  const Envelope on_platform = stored();
  ASSERT_NE(on_platform, old);
  EXPECT_EQ(*h.state->key_envelope.get(), old);

  const Json code = ok("vault_change_passphrase", change);
  auto puts = key_requests("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].body, puts[0].body);
  EXPECT_EQ(stored(), on_platform);
  EXPECT_EQ(*h.state->key_envelope.get(), on_platform);
  EXPECT_EQ(unwrap_master_key(on_platform, code.get<std::string>(), UnwrapMode::recovery_code)
                .value(),
            key);

  // Sent once, the attempt is over: the next change makes a new envelope.
  const std::string other = "encore une autre phrase";
  fake().add_rule(Match::path("PUT", "/account/key"), Action::partial(0));
  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(502, {{"error", "panne"}}));
  EXPECT_FALSE(call("vault_change_passphrase",
                    args({{"current", fresh}, {"passphrase", other}, {"confirmation", other}}))
                   .ok);
  const Json elsewhere = args({{"current", fresh},
                               {"passphrase", "une phrase différente"},
                               {"confirmation", "une phrase différente"}});
  const Json other_code = ok("vault_change_passphrase", elsewhere);
  puts = key_requests("PUT");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_NE(puts[3].body, puts[2].body);
  EXPECT_EQ(unwrap_master_key(stored(), other_code.get<std::string>(), UnwrapMode::recovery_code)
                .value(),
            key);

  fake().add_rule(Match::path("PUT", "/account/key"), Action::partial(0));
  fake().add_rule(Match::path("GET", "/account/key"), Action::reply(502, {{"error", "panne"}}));
  EXPECT_FALSE(call("vault_change_passphrase",
                    args({{"current", "une phrase différente"},
                          {"passphrase", other},
                          {"confirmation", other}}))
                   .ok);
  EXPECT_TRUE(h.state->pending_passphrase_change.has_value());
  ok("logout");
  EXPECT_FALSE(h.state->pending_passphrase_change.has_value());
}

// The note of passphrase changes not yet settled, in an application directory.
std::filesystem::path change_note(const std::filesystem::path& app_dir, const Key32& key) {
  return app_dir / ("passphrase-change-" + key_id(key) + ".json");
}

// Every byte the application keeps in `dir`, file by file.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// A change whose upload fails or gets no answer is read back from the platform: the envelope
// sent is there → the change succeeded and its code is answered; the old one is there → it
// failed and the old code still opens it. The read-back failing too leaves the outcome
// unknown. Whatever the platform served, the code stays noted, sealed: the next status that
// finds the new envelope gives it, as often as asked, until the user acknowledges it
// (vault_confirm); one that finds the old envelope keeps the note (the change may still land).
TEST_F(VaultCommands, AChangeWithoutAnAnswerIsReadBackFromThePlatform) {
  const std::string fresh = "une toute nouvelle phrase";
  const Json change =
      args({{"current", kPassphrase}, {"passphrase", fresh}, {"confirmation", fresh}});
  const struct {
    const char* name;
    Action put;
    bool read_back;
    bool stored;
  } cases[] = {
      {"answer lost, stored", Action::partial(0), true, true},
      {"refused, not stored", Action::reply(503, {{"error", "en maintenance"}}), true, false},
      {"answer lost, read-back failing", Action::partial(0), false, true},
      {"refused, read-back failing", Action::reply(503, {{"error", "en maintenance"}}), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Key32 key = fresh_account();
    remember(key, key_id(key));
    serve_lists();
    ASSERT_EQ(ok("vault_status")["state"], "unlocked");
    const Envelope old = stored();
    const auto note = change_note(h.state->app_dir(), key);

    fake().add_rule(Match::path("PUT", "/account/key"), c.put);
    if (!c.read_back) {
      fake().add_rule(Match::path("GET", "/account/key"), Action::reply(502, {{"error", "panne"}}));
    }
    auto reply = call("vault_change_passphrase", change);
    const Envelope now = stored();
    EXPECT_EQ(now != old, c.stored);
    EXPECT_TRUE(std::filesystem::exists(note));
    if (c.read_back && c.stored) {
      ASSERT_TRUE(reply.ok) << reply.body;
      const std::string code = json::parse_value(reply.body)->get<std::string>();
      EXPECT_EQ(unwrap_master_key(now, code, UnwrapMode::recovery_code).value(), key);
      EXPECT_EQ(*h.state->key_envelope.get(), now);
      EXPECT_EQ(ok("vault_confirm"), Json());
      EXPECT_FALSE(std::filesystem::exists(note));
      EXPECT_FALSE(ok("vault_status").contains("recovery_code"));
      continue;
    }
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(*h.state->key_envelope.get(), old);
    if (!c.stored) {
      EXPECT_EQ(reply.body, "en maintenance");
      EXPECT_EQ(unwrap_master_key(now, kCode, UnwrapMode::recovery_code).value(), key);
    }

    // The next statuses (the vault is open) settle it.
    for (int shown = 0; shown < 2; ++shown) {
      const Json status = ok("vault_status");
      EXPECT_EQ(status["state"], "unlocked");
      EXPECT_EQ(status.contains("recovery_code"), c.stored);
      if (c.stored) {
        EXPECT_EQ(unwrap_master_key(now, status["recovery_code"].get<std::string>(),
                                    UnwrapMode::recovery_code)
                      .value(),
                  key);
      }
      EXPECT_TRUE(std::filesystem::exists(note));
    }
    if (c.stored) {
      EXPECT_EQ(ok("vault_confirm"), Json());
      EXPECT_FALSE(std::filesystem::exists(note));
      EXPECT_FALSE(ok("vault_status").contains("recovery_code"));
    } else {
      EXPECT_EQ(error("vault_confirm"), kNothingToConfirm);
      EXPECT_TRUE(std::filesystem::exists(note));
    }
  }
}

// The platform took the new envelope but its answer was lost, and the first read-back serves
// the old envelope once (a copy not yet up to date): the note stays, and the new envelope served
// afterwards shows the new code.
TEST_F(VaultCommands, TheOldEnvelopeServedOnceKeepsTheNewCode) {
  const std::string fresh = "une toute nouvelle phrase";
  const Key32 key = fresh_account();
  remember(key, key_id(key));
  serve_lists();
  ASSERT_EQ(ok("vault_status")["state"], "unlocked");
  const Envelope old = stored();
  fake().add_rule(Match::path("PUT", "/account/key"), Action::partial(0));
  fake().add_rule(Match::path("GET", "/account/key"),
                  Action::reply(200, Json{{"envelope", envelope_to_json(old)}}));
  EXPECT_FALSE(call("vault_change_passphrase",
                    args({{"current", kPassphrase}, {"passphrase", fresh}, {"confirmation", fresh}}))
                   .ok);
  const Envelope now = stored();
  ASSERT_NE(now, old);

  const Json status = ok("vault_status");
  ASSERT_TRUE(status.contains("recovery_code")) << status;
  EXPECT_EQ(unwrap_master_key(now, status["recovery_code"].get<std::string>(),
                              UnwrapMode::recovery_code)
                .value(),
            key);
}

// The application is killed while the new envelope is on its way (the platform kept it, or
// not). Nothing on disk holds the code in clear; after the restart the locked account keeps
// the note until it is opened, and then shows the new code until the user acknowledges it; or,
// when the platform kept the old envelope, the note stays (nothing to show) and the old
// passphrase opens the vault.
TEST_F(VaultCommands, AKillDuringAChangeLeavesTheNewCodeForTheNextUnlock) {
  const std::string fresh = "une toute nouvelle phrase";
  const Json change =
      args({{"current", kPassphrase}, {"passphrase", fresh}, {"confirmation", fresh}});
  for (const bool platform_keeps_it : {true, false}) {
    SCOPED_TRACE(platform_keeps_it ? "stored" : "not stored");
    const Key32 key = fresh_account();
    EXPECT_EQ(ok("vault_status")["state"], "locked");
    const std::string hold = platform_keeps_it ? "kill-stored" : "kill-not-stored";
    fake().add_rule(Match::path("PUT", "/account/key"),
                    (platform_keeps_it ? Action::pass()
                                       : Action::reply(503, {{"error", "en maintenance"}}))
                        .hold(hold));
    testing::AnswerProbe probe;
    ASSERT_TRUE(h.invoke("vault_change_passphrase", json::dump(change), probe));
    ASSERT_TRUE(fake().wait_held(hold));

    // The kill: what the disk holds at this moment is all the next run has.
    const std::filesystem::path disk = h.dir.path() / ("after-kill-" + hold);
    std::filesystem::copy(h.state->app_dir(), disk, std::filesystem::copy_options::recursive);
    const std::vector<std::string> on_disk = files_in(disk);
    ASSERT_TRUE(std::filesystem::exists(change_note(disk, key)));

    testing::ShellHarness next({.app_dir = disk});
    next.state->platform.set(h.state->platform.get());
    next.state->user.set(shell::UserSession{fake().token_for("marie"), "marie", 0});
    auto in_next = [&](const std::string& name, const Json& a = Json::object()) {
      auto r = next.call(name, json::dump(a));
      EXPECT_TRUE(r.ok) << name << ": " << r.body;
      return json::parse_value(r.ok ? r.body : "null").value_or(Json());
    };
    serve_lists();
    EXPECT_EQ(in_next("vault_status")["state"], "locked");
    EXPECT_TRUE(std::filesystem::exists(change_note(disk, key)));
    if (platform_keeps_it) {
      // The old passphrase is gone: the user is told which one opens the vault now.
      auto refused = next.call("vault_unlock", json::dump(args({{"passphrase", kPassphrase},
                                                                {"remember", false}})));
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.body, std::string(kWrongPassphrase) + std::string(kUseTheNewPassphrase));
    }
    in_next("vault_unlock", args({{"passphrase", platform_keeps_it ? fresh : kPassphrase},
                                  {"remember", false}}));
    const Json status = in_next("vault_status");
    EXPECT_EQ(status["state"], "unlocked");
    EXPECT_TRUE(std::filesystem::exists(change_note(disk, key)));
    EXPECT_EQ(status.contains("recovery_code"), platform_keeps_it);
    if (platform_keeps_it) {
      const std::string code = status["recovery_code"].get<std::string>();
      EXPECT_EQ(unwrap_master_key(stored(), code, UnwrapMode::recovery_code).value(), key);
      for (const std::string& bytes : on_disk) {
        EXPECT_EQ(bytes.find(code), std::string::npos);
        EXPECT_EQ(bytes.find(normalize_recovery_code(code)), std::string::npos);
      }
      in_next("vault_confirm");
      EXPECT_FALSE(std::filesystem::exists(change_note(disk, key)));
    }
    EXPECT_FALSE(in_next("vault_status").contains("recovery_code"));

    fake().release(hold);
    EXPECT_TRUE(probe.wait());
  }
}

// The code answered reaches the window only if the application lives on: killed between the
// answer and the user's acknowledgement (after a change whose answer came, or after a status
// that showed the code of a change made earlier), the next run shows the code again.
TEST_F(VaultCommands, AKillBeforeTheCodeIsAcknowledgedShowsItAgain) {
  const std::string fresh = "une toute nouvelle phrase";
  for (const bool answered_by_the_change : {true, false}) {
    SCOPED_TRACE(answered_by_the_change ? "answered by the change" : "answered by a status");
    const Key32 key = fresh_account();
    remember(key, key_id(key));
    serve_lists();
    ASSERT_EQ(ok("vault_status")["state"], "unlocked");
    if (!answered_by_the_change) {
      fake().add_rule(Match::path("PUT", "/account/key"), Action::partial(0));
      fake().add_rule(Match::path("GET", "/account/key"), Action::reply(502, {{"error", "panne"}}));
    }
    auto changed = call("vault_change_passphrase",
                        args({{"current", kPassphrase}, {"passphrase", fresh},
                              {"confirmation", fresh}}));
    ASSERT_EQ(changed.ok, answered_by_the_change) << changed.body;
    if (!answered_by_the_change) {
      ASSERT_TRUE(ok("vault_status").contains("recovery_code"));
    }

    // The kill, before the page showed the card.
    const std::filesystem::path disk =
        h.dir.path() / (answered_by_the_change ? "killed-after-change" : "killed-after-status");
    std::filesystem::copy(h.state->app_dir(), disk, std::filesystem::copy_options::recursive);
    testing::ShellHarness next({.app_dir = disk});
    next.state->platform.set(h.state->platform.get());
    next.state->user.set(shell::UserSession{fake().token_for("marie"), "marie", 0});
    next.fakes.keychain->put(kService, "marie", key_id(key) + ":" + key_text(key));
    auto status = next.call("vault_status", "{}");
    ASSERT_TRUE(status.ok) << status.body;
    const Json shown = json::parse_value(status.body).value_or(Json());
    ASSERT_TRUE(shown.contains("recovery_code")) << status.body;
    EXPECT_EQ(unwrap_master_key(stored(), shown["recovery_code"].get<std::string>(),
                                UnwrapMode::recovery_code)
                  .value(),
              key);
  }
}

// The platform's answer arrives after marie signed out, and maybe after paul signed in: the
// vault, the envelope and the keychain entry that the command would install are nobody's now.
TEST_F(VaultCommands, ASignOutWhileThePlatformAnswersLeavesNoVaultBehind) {
  const Key32 key = Key32::random();
  const Json change = args({{"current", kPassphrase},
                            {"passphrase", "une toute nouvelle phrase"},
                            {"confirmation", "une toute nouvelle phrase"}});
  const struct {
    const char* command;
    Json arguments;
    Match held;
    std::function<void()> arrange;
  } commands[] = {
      {"vault_status", Json::object(), Match::path("GET", "/account/key"),
       [&] {
         put_envelope(quick_envelope(key));
         remember(key, key_id(key));
       }},
      {"vault_confirm", Json::object(), Match::path("POST", "/account/key"),
       [&] {
         ok("vault_prepare_setup", args({{"passphrase", kPassphrase},
                                         {"confirmation", kPassphrase},
                                         {"remember", true}}));
       }},
      {"vault_change_passphrase", change, Match::path("PUT", "/account/key"),
       [&] {
         put_envelope(quick_envelope(key));
         EXPECT_EQ(ok("vault_status")["state"], "locked");
       }},
  };
  for (const auto& c : commands) {
    for (const bool paul_signs_in : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (paul_signs_in ? ", then paul signs in" : ""));
      fake().reset();
      h.fakes.keychain->reset();
      sign_out();
      sign_in("marie");
      c.arrange();
      const std::string hold = std::string(c.command) + (paul_signs_in ? "+paul" : "");
      fake().add_rule(c.held, Action::pass().hold(hold));
      testing::AnswerProbe probe;
      ASSERT_TRUE(h.invoke(c.command, json::dump(c.arguments), probe));
      ASSERT_TRUE(fake().wait_held(hold));
      EXPECT_TRUE(call("logout").ok);
      if (paul_signs_in) sign_in("paul");
      fake().release(hold);
      auto reply = probe.wait();
      ASSERT_TRUE(reply);
      EXPECT_FALSE(reply->ok);
      EXPECT_EQ(reply->body, platform::UNAUTHENTICATED);
      EXPECT_FALSE(h.state->unlocked_vault.get());
      EXPECT_FALSE(h.state->key_envelope.get());
      EXPECT_FALSE(h.state->pending_vault_setup.get());
      EXPECT_FALSE(h.fakes.keychain->secret(kService, "paul").has_value());
    }
  }
}

}  // namespace
}  // namespace telva::vault
