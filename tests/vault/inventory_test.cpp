// The data inventory through the dispatcher: the platform's part passed through, the six entries
// about this computer, the projects' names, and what a failing part leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "history/local_history.hpp"
#include "platform/exchange_log.hpp"
#include "shell/settings.hpp"
#include "signed_in.hpp"
#include "support/shell_harness.hpp"
#include "vault/envelope.hpp"
#include "vault/keychain.hpp"
#include "vault/privacy_inventory.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

namespace stdfs = std::filesystem;
using testing::Action;
using testing::Match;

// Built with the function the application has for this name, so that remember() files entries
// where the inventory looks for them.
const std::string kService = device_key_service(settings::kAppId);

// A platform session record with its name as given. It carries no wrapped_key; a test adds one
// when the name has to be opened.
Json session(const std::string& id, const std::string& name) {
  return {{"id", id},         {"name", name},        {"working_dir", ""},
          {"kind", "discussion"}, {"created_at", 1.0}, {"storage", "server"}};
}

class Inventory : public test::SignedIn {
 protected:
  // The base class must run first, since it prepares h. The log is then emptied because the
  // inventory reports how many exchanges it holds, and requests made before this point would raise
  // the expected 2.
  void SetUp() override {
    SignedIn::SetUp();
    platform::exchange_log_clear();
    app_ = h.state->app_dir();
    stdfs::create_directories(app_);
  }

  // Only the kid is filled in, as the inventory uses the cached envelope to decide which keychain
  // entry belongs to the account.
  void cache_envelope(const std::string& kid) {
    Envelope e;
    e.kid = kid;
    h.state->key_envelope.set(std::make_shared<const Envelope>(e));
  }
  void remember(const Key32& key, const std::string& kid) {
    // The stored form is the kid, a colon, then the key text. The kid in front lets an entry be
    // matched to an envelope.
    h.fakes.keychain->put(kService, "marie", kid + ":" + key_text(key));
  }

  // A refused call is recorded as a failure with its body, and a null value is returned instead of
  // parsing the error text.
  Json inventory() {
    auto r = h.call("data_inventory");
    EXPECT_TRUE(r.ok) << r.body;
    auto v = json::parse(r.ok ? r.body : "null");
    return v ? *v : Json();
  }
  // Keeps the text as sent, for checks on key order that a parsed value would lose.
  std::string raw_inventory() { return h.call("data_inventory").body; }

  static Json entry(const std::string& where, const std::string& what, const std::string& form) {
    return {{"form", form}, {"what", what}, {"where", where}};
  }
  // The six entries for the given run-time values.
  Json expected_local(const std::string& history_what, bool remembered,
                      const std::string& index_what, std::size_t exchanges) {
    // The order is part of the contract, since tests pick entries by index: 0 is the history, 1
    // the keychain. Paths come from app_, so this helper fits only the fixture's own harness.
    return Json::array({
        entry("Historique local : " + (app_ / "history.db").string(), history_what,
              "titres et messages chiffrés avec la clé de chaque projet ; seuls les dates et "
              "les rôles sont lisibles"),
        remembered ? entry("Trousseau du système",
                           "la clé de votre compte (« Se souvenir sur ce poste »)",
                           "protégée par le système ; gardée après la déconnexion, effacée par "
                           "« Oublier ce poste » (Réglages)")
                   : entry("Trousseau du système", "rien (clé non mémorisée)", ""),
        entry("Index des documents : " + (app_ / "rag").string(), index_what,
              "en clair sur ce poste, comme les fichiers dont il est tiré : passages de texte "
              "et vecteurs"),
        entry("Configuration : " + (app_ / "config.json").string(),
              "adresse du serveur, dernier identifiant utilisé",
              "aucun contenu de conversation, aucun mot de passe"),
        entry("Mémoire de l'application",
              "la clé de votre compte déverrouillée, les conversations non conservées, le "
              "journal des échanges (" + std::to_string(exchanges) + ")",
              "effacée à la déconnexion ou à la fermeture de l'application"),
        entry("Dossiers de vos projets",
              "vos fichiers, lus et écrits par l'assistant avec votre accord",
              "inchangés par le chiffrement : ce sont vos fichiers, sur votre poste"),
    });
  }

  stdfs::path app_;
};

TEST_F(Inventory, ReportsWhatThisComputerHoldsAndPassesThePlatformsPartThrough) {
  // history.db: its size on disk; its rows counted from the connection.
  testing::write_file(app_ / "history.db", std::string(2047, 'x'));
  // The file above holds nothing but x characters, so the counts can only come from this
  // connection. Its 2047 bytes show as 1 Ko because sizes round down.
  auto& db = *h.state->history_db();
  ASSERT_TRUE(history::local_insert_conversation(db, "c1", "p1", "T", 1, 1));
  // A second project, to show that conversations are totalled over all projects: 2 in the first
  // entry.
  ASSERT_TRUE(history::local_insert_conversation(db, "c2", "p2", "T", 1, 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(history::local_save_message(db, "p1", "c1", "user", "e", 2, std::nullopt));
  }
  // A message whose conversation is gone does not count.
  ASSERT_TRUE(db.with([](sql::Database& c) {
    return c.exec("INSERT INTO messages (conversation_id, role, enc, created_at) "
                  "VALUES ('gone', 'user', 'e', 1)");
  }));
  // rag: two files, a folder (not entered) and a link (not followed): four entries, 2100 bytes.
  testing::write_file(app_ / "rag" / "a.db", std::string(1000, 'a'));
  testing::write_file(app_ / "rag" / "b.db", std::string(1100, 'b'));
  // Sizes are chosen so that a mistake shows. The two files make 2100 bytes, or 2 Ko; adding this
  // one would give 7100 bytes, 6 Ko, and following the link instead would give 11100 bytes, 10 Ko.
  testing::write_file(app_ / "rag" / "sub" / "big.db", std::string(5000, 'c'));
  testing::write_file(app_ / "outside.db", std::string(9000, 'd'));
  stdfs::create_symlink(app_ / "outside.db", app_ / "rag" / "link.db");

  cache_envelope(key_id(account_key_));
  remember(account_key_, key_id(account_key_));
  // Compared whole further down, so every field has to come through unchanged, retention included.
  const Json server = {{"username", "marie"},
                       {"projects", Json::array({{{"id", "p1"}, {"storage", "server"}}})},
                       {"retention", "30 jours"}};
  fake().patch_state({{"account_data", {{"marie", server}}}});

  // Names: sealed and opened, in clear, sealed under a key that is not the project's, and an
  // id listed twice (the later record wins).
  const NewProjectKey k1 = create_project_key(*vault_, "p1");
  const std::string sealed_name = seal_for_project(*vault_, "p1", std::nullopt, "Budget").value();
  Json s1 = session("p1", sealed_name);
  // The wrapped key travels with the record and lets the signed-in vault open the sealed name.
  s1["wrapped_key"] = k1.wrapped_key;
  const UnlockedVault stranger(Key32::random());
  // Called for what it leaves in stranger: the seal on the next line needs a key for p3 there. The
  // signed-in vault has no such key, so the name becomes the unreadable label and the other names
  // are still listed.
  create_project_key(stranger, "p3");
  Json s3 = session("p3", seal_for_project(stranger, "p3", std::nullopt, "Secret").value());
  fake().add_rule(Match::path("GET", "/sessions"),
                  Action::reply(200, Json::array({s1, session("p2", "Ancien nom"), s3,
                                                  session("p2", "En clair")})));

  const Json v = inventory();
  EXPECT_EQ(v["server"], server);
  // The member is absent on success, not null.
  EXPECT_FALSE(v.contains("error"));
  EXPECT_EQ(v["localTitle"], "Sur ce poste");
  EXPECT_EQ(v["names"],
            Json({{"p1", "Budget"}, {"p2", "En clair"}, {"p3", "🔒 Projet illisible"}}));
  // The two requests of this inventory are the log's entries.
  EXPECT_EQ(v["local"],
            expected_local(
                "2 conversation(s), 3 message(s) des projets « sur ce poste » (1 Ko)", true,
                "4 index (un par projet avec dossier), 2 Ko", 2));
}

// When history.db could not be opened at start, the history of "local" projects is held in an
// in-memory database until the application ends: the first entry says so, with the counts of
// that database and no size of a file that holds none of it.
TEST_F(Inventory, HistoryHeldInMemoryIsReportedAsSuch) {
  // A second harness, because the way the history is opened is fixed when a harness is built. It
  // has its own state and app folder, so it needs its own sign-in and the fixture's app_ does not
  // apply.
  testing::ShellHarness fallback(
      testing::ShellHarness::Options{.history = testing::TestHistory::fallback});
  sign_in(fallback);
  const stdfs::path app = fallback.state->app_dir();
  // A file of 4 Ko is present on purpose: the expected text has no size, which shows that the file
  // is not taken for the history in use.
  testing::write_file(app / "history.db", std::string(4096, 'x'));
  auto& db = *fallback.state->history_db();
  ASSERT_TRUE(history::local_insert_conversation(db, "c1", "p1", "T", 1, 1));
  ASSERT_TRUE(history::local_save_message(db, "p1", "c1", "user", "e", 2, std::nullopt));
  ASSERT_TRUE(history::local_save_message(db, "p1", "c1", "assistant", "e", 3, std::nullopt));

  auto r = fallback.call("data_inventory");
  ASSERT_TRUE(r.ok) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v);
  // Checked before indexing, so a short list stops the test here.
  ASSERT_EQ((*v)["local"].size(), 6u);
  EXPECT_EQ((*v)["local"][0],
            entry("Historique local : mémoire de l'application (" + (app / "history.db").string() +
                      " n'a pas pu être ouvert)",
                  "1 conversation(s), 2 message(s) des projets « sur ce poste », gardés en "
                  "mémoire seulement",
                  "titres et messages chiffrés avec la clé de chaque projet ; effacés à la "
                  "fermeture de l'application"));
}

// A remembered key is reported only when the kid stored with it equals that of the cached
// envelope. With no envelope cached there is nothing to compare, so even the right key is reported
// as not remembered.
TEST_F(Inventory, KeychainEntryCountsOnlyForTheCachedEnvelopesKey) {
  const Key32 other = Key32::random();
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool remembered;
  } cases[] = {
      {"entry of the envelope's kid",
       [&] {
         cache_envelope(key_id(account_key_));
         remember(account_key_, key_id(account_key_));
       },
       true},
      {"entry of another kid",
       [&] {
         cache_envelope(key_id(account_key_));
         remember(other, key_id(other));
       },
       false},
      {"no entry", [&] { cache_envelope(key_id(account_key_)); }, false},
      {"no envelope cached",
       [&] {
         h.state->key_envelope.clear();
         remember(account_key_, key_id(account_key_));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries would otherwise last from one case to the next, and the "no entry" case would find
    // the key left by the one before.
    h.fakes.keychain->reset();
    c.arrange();
    const Json v = inventory();
    ASSERT_EQ(v["local"].size(), 6u);
    // Only entry 1 is compared, so the empty texts and the zero, which go into other entries, have
    // no effect.
    EXPECT_EQ(v["local"][1], expected_local("", c.remembered, "", 0)[1]);
  }
}

TEST_F(Inventory, AFailingPlatformPartIsReportedAndTheRestStillShown) {
  // The 401 becomes the application's own message, not the text the platform sent. The 500 on the
  // sessions only empties the names and adds no error of its own.
  fake().add_rule(Match::path("GET", "/account/data"), Action::reply(401, {{"error", "expiré"}}));
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(500, {{"error", "panne"}}));
  // No history.db file and no rag folder.
  const std::string raw = raw_inventory();
  // A result of 0 from rfind with start 0 means the text begins with this prefix. Keys are written
  // in alphabetical order, so error comes first and server last.
  EXPECT_EQ(raw.rfind(R"({"error":"non authentifié","local":[{"form":)", 0), 0u) << raw;
  auto v = json::parse(raw);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["server"], nullptr);
  EXPECT_EQ((*v)["names"], Json::object());
  // Failed requests are logged too, hence 2 exchanges. A missing history file or rag folder counts
  // as zero and is no error.
  EXPECT_EQ((*v)["local"],
            expected_local("0 conversation(s), 0 message(s) des projets « sur ce poste » (0 Ko)",
                           false, "0 index (un par projet avec dossier), 0 Ko", 2));
  EXPECT_NE(raw.find(R"("localTitle":"Sur ce poste","names":{},"server":null})"),
            std::string::npos);
}

TEST_F(Inventory, TransportFailureOfThePlatformPart) {
  fake().add_rule(Match::path("GET", "/account/data"), Action::close());
  const Json v = inventory();
  EXPECT_EQ(v["server"], nullptr);
  // Only the fixed start is compared, as the rest depends on the transport error. The local part
  // is complete even when no reply arrives.
  EXPECT_EQ(v["error"].get<std::string>().rfind("connexion à la gateway : ", 0), 0u) << v["error"];
  EXPECT_EQ(v["local"].size(), 6u);
}

TEST_F(Inventory, GuardsRefuseInOrder) {
  // The order decides which refusal is seen when several conditions fail at once: token, then
  // platform, then vault. The call after it must succeed, so the refusals came from the guards.
  expect_guard_order("data_inventory", "{}",
                     {test::Guard::token, test::Guard::platform, test::Guard::vault});
  EXPECT_TRUE(h.call("data_inventory").ok);
}

TEST(InventorySizes, KilobytesRoundDown) {
  // One Ko is 1024 bytes and the remainder is dropped: 1023 gives 0, 1024 gives 1, 2047 still
  // gives 1 and 2048 gives 2. The value 1000 tells this apart from decimal kilobytes.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1000, 0}, {1023, 0}, {1024, 1}, {1500, 1}, {2047, 1}, {2048, 2}};
  for (const auto& [bytes, kb] : cases) EXPECT_EQ(kilobytes(bytes), kb) << bytes;
}

}  // namespace
}  // namespace telva::vault
