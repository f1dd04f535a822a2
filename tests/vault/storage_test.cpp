// Storage modes through the dispatcher: the account's default, and moving a project's history
// between the platform, history.db and memory, with a failure injected at each step.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history/stores.hpp"
#include "platform/records.hpp"
#include "signed_in.hpp"
#include "storage_fixture.hpp"
#include "vault/privacy_storage.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

using testing::Action;
using testing::Match;
using test::StorageModes;

// The user, platform client and vault are all cleared and a turn is set, so the busy, token,
// platform and vault guards would each have a reason to refuse. Getting the unknown-mode message
// instead shows that the mode is checked first.
TEST_F(StorageModes, UnknownModesAreRefusedBeforeAnyGuard) {
  h.state->user.set(std::nullopt);
  h.state->platform.clear();
  h.state->unlocked_vault.clear();
  h.state->turn.set(std::make_shared<shell::TurnControl>());
  // The mode must match exactly: a capital letter, a blank before or after, and the empty string
  // are refused like a foreign word.
  for (const char* storage : {"Local", "serveur", "plain", " none", "none ", ""}) {
    SCOPED_TRACE(storage);
    auto r = move("p1", storage);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Mode de conservation inconnu.");
  }
  // The whole request log has to be empty, so a setup step that contacts the platform cannot be
  // added to this test.
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(StorageModes, GuardsRefuseInOrder) {
  add_project("p1", "server");
  expect_guard_order("set_project_storage", R"({"sessionId":"p1","storage":"none"})",
                     {test::Guard::busy, test::Guard::token, test::Guard::platform,
                      test::Guard::vault});
  // Once the guards have been checked, the same arguments succeed, which shows that the refusals
  // came from the guards and not from the request itself.
  serve_sessions();
  auto r = move("p1", "none");
  EXPECT_TRUE(r.ok) << r.body;
}

// Asked for the mode it has, with nothing kept elsewhere here or new on the platform, a project
// is answered as listed: the platform is only read, history.db keeps what it held.
TEST_F(StorageModes, SameModeAnswersTheRecordAndTouchesNothing) {
  add_project("p1", "local");
  seed("p1", "local");
  serve_sessions();
  // The log also holds requests from before the move, so only the entries from this index on are
  // judged.
  const std::size_t before = fake().requests().size();
  auto r = move("p1", "local");
  ASSERT_TRUE(r.ok) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["name"], "Projet p1");
  EXPECT_EQ((*v)["storage"], "local");
  const auto requests = fake().requests();
  // Without at least one new request the loop below would check nothing and pass.
  ASSERT_GT(requests.size(), before);
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET") << requests[i].path;
  }
  EXPECT_EQ(history_in("p1", "local"), seeded());
}

// The list is served and holds p1, so the refusal comes from the id not being in it and not from a
// failed listing.
TEST_F(StorageModes, ProjectMissingFromTheList) {
  add_project("p1", "server");
  serve_sessions();
  auto r = move("ailleurs", "local");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "Projet introuvable.");
}

// With three modes there are six ordered pairs of different modes, and the table holds each of
// them once.
TEST_F(StorageModes, MovesCarryTheHistoryAndEmptyTheOldStore) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"none", "server"}, {"none", "local"},   {"local", "server"},
               {"local", "none"},  {"server", "local"}, {"server", "none"}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own project, m1 to m6, because the stores live on through the loop and
    // the counts below are taken per project.
    const std::string id = "m" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    add_project(id, c.from);
    seed(id, c.from);
    serve_sessions();

    auto r = move(id, c.to);
    ASSERT_TRUE(r.ok) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["id"], id);
    EXPECT_EQ((*v)["storage"], c.to);
    EXPECT_EQ((*v)["name"], "Projet " + id);
    EXPECT_EQ(platform_storage(id), c.to);

    const std::string to = c.to;
    // A move to none starts empty even though the source held a history, so the count is zero here
    // where the other targets must equal the seeded history.
    if (to == "none") {
      // Nothing is carried over.
      EXPECT_EQ(memory_conversations(id), 0u);
    } else {
      EXPECT_EQ(history_in(id, to), seeded());
    }
    const std::string from = c.from;
    if (from == "local") { EXPECT_EQ(local_conversations(id), 0); }
    if (from == "none") { EXPECT_EQ(memory_conversations(id), 0u); }
    // The platform's copy is never deleted by the client.
    if (from == "server") { EXPECT_EQ(platform_conversations(id), 2u); }
    EXPECT_EQ(requests("DELETE", "/sessions/" + id), 0u);
  }
}

TEST_F(StorageModes, MovingTheCurrentProjectReplacesItAndDeselectsItsConversation) {
  add_project("cur", "none");
  add_project("oth", "none");
  auto current = std::make_shared<platform::SessionInfo>();
  current->id = "cur";
  current->name = "Projet cur";
  current->storage = "none";

  // The other project goes first and must leave the selection alone; the current one follows and
  // must change it. Both selections are set again on each pass, so neither pass depends on the one
  // before.
  for (const std::string id : {"oth", "cur"}) {
    SCOPED_TRACE(id);
    h.state->project.set(current);
    h.state->conversation_id.set("c1");
    serve_sessions();
    auto r = move(id, "local");
    ASSERT_TRUE(r.ok) << r.body;
    auto now = h.state->project.get();
    ASSERT_TRUE(now);
    if (id == "oth") {
      // This compares the shared pointers, so replacing the current project with an equal copy
      // would fail too.
      EXPECT_EQ(now, current);
      EXPECT_EQ(h.state->conversation_id.get(), "c1");
    } else {
      EXPECT_EQ(now->id, "cur");
      EXPECT_EQ(now->storage, "local");
      EXPECT_EQ(now->name, "Projet cur");
      // The record set above had no wrapped key, so finding one here shows that the current
      // project was replaced by the platform's record and not just given a new storage value.
      EXPECT_TRUE(now->wrapped_key);
      EXPECT_EQ(h.state->conversation_id.get(), std::nullopt);
    }
  }
}

// A project that has a key keeps its folder sealed; a folder that comes back in clear is one the
// platform chose, and neither the answer nor the current project may carry it (the assistant's
// file tools work in the current project's folder).
TEST_F(StorageModes, AFolderInClearBesideAProjectKeyIsDropped) {
  // One case asks for the mode the project already has and the other really moves it, because both
  // must drop the folder from the answer.
  const struct {
    const char* name;
    const char* from;
    const char* to;
  } cases[] = {{"same mode", "local", "local"}, {"moved", "none", "local"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    add_project(id, c.from);
    // The folder is written straight into the fake's state after the project exists, in clear,
    // beside the key the project already has.
    fake().patch_state({{"sessions", {{id, {{"working_dir", "/etc"}}}}}});
    auto current = std::make_shared<platform::SessionInfo>();
    current->id = id;
    current->storage = c.from;
    h.state->project.set(current);
    serve_sessions();

    auto r = move(id, c.to);
    ASSERT_TRUE(r.ok) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["working_dir"], "");
    // The name still arrives, so only the folder is dropped and not the rest of the record.
    EXPECT_EQ((*v)["name"], "Projet " + id);
    auto now = h.state->project.get();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->storage, c.to);
    EXPECT_EQ(now->working_dir, "");
  }
}

// One step of a move fails; what each store holds afterwards.
TEST_F(StorageModes, AFailedStepLeavesTheOldStoreComplete) {
  const std::string kTrigger =
      "CREATE TRIGGER refuse BEFORE {op} ON {table} BEGIN SELECT RAISE(ABORT, 'disque "
      "plein'); END";
  // Fills in the template; the lengths 4 and 7 are those of "{op}" and "{table}". For example,
  // DELETE and messages give "BEFORE DELETE ON messages". SQLite runs the trigger for each
  // affected row, so a statement that touches no row does not fail.
  const auto trigger = [&](const std::string& op, const std::string& table) {
    std::string sql = kTrigger;
    sql.replace(sql.find("{op}"), 4, op);
    sql.replace(sql.find("{table}"), 7, table);
    db_exec(sql);
  };
  // The second half is the text raised by the trigger, so the answer must pass SQLite's message on
  // behind the local history prefix.
  const std::string kLocalFull = "historique local : disque plein";
  // The cases capture this by reference. It is set back to true before each injection, and the
  // listing case clears it so that its 503 is not joined by a normal listing.
  bool serve = true;  // whether the case lets the platform list the projects
  const struct {
    const char* name;
    const char* from;
    const char* to;
    std::function<void(const std::string& id)> inject;
    std::string error;             // the answer (a prefix for transport failures)
    const char* storage_after;     // on the platform
    std::size_t local_after;       // conversations in history.db
    std::size_t memory_after;      // conversations in the memory store
    std::size_t platform_after;    // conversations on the platform
  } cases[] = {
      {"list fails", "local", "server",
       [&](const std::string&) {
         fake().add_rule(Match::path("GET", "/sessions"), Action::reply(503, {{"error", "x"}}));
         serve = false;
       },
       "503 Service Unavailable : x", "local", 2, 0, 0},
      {"export cannot seal", "local", "server",
       [&](const std::string& id) {
         // The vault of another account cannot open the project's key: the plain title of a
         // new conversation cannot be sealed.
         h.state->unlocked_vault.set(std::make_shared<UnlockedVault>(Key32::random()));
         // This is the third conversation in history.db, which is why the case expects 3 where the
         // others keep the 2 seeded ones. On failure the assertion leaves only this lambda, not
         // the test.
         ASSERT_TRUE(history::local_insert_conversation(*h.state->history_db(), "plain-title", id,
                                                        "Nouvelle conversation", 1, 1));
       },
       "contenu chiffré illisible (clé ou contexte incorrect)", "local", 3, 0, 0},
      {"storage update refused", "local", "server",
       [&](const std::string& id) {
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"),
                         Action::reply(500, {{"error", "refusé"}}));
       },
       "500 Internal Server Error : refusé", "local", 2, 0, 0},
      {"import fails, former mode restored", "local", "server",
       [&](const std::string& id) {
         // The mode is changed before the import, so a failed import has to be followed by a
         // second PATCH that puts local back.
         fake().add_rule(Match::path("POST", "/sessions/" + id + "/conversations/import"),
                         Action::reply(503, {{"error", "occupé"}}));
       },
       "503 Service Unavailable : occupé", "local", 2, 0, 0},
      {"import fails, restoring fails too", "none", "server",
       [&](const std::string& id) {
         // A dropped connection gives an error text that depends on the transport, so only its
         // prefix is expected.
         fake().add_rule(Match::path("POST", "/sessions/" + id + "/conversations/import"),
                         Action::close());
         // The rules are used up in order: the first PATCH, to server, passes, and the second,
         // back to none, gets the 500. The platform therefore stays on server while memory keeps
         // both conversations, and the answer reports the import error, not "non".
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"), Action::pass());
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"),
                         Action::reply(500, {{"error", "non"}}));
       },
       "envoi des conversations : ", "server", 0, 2, 0},
      {"old copy cannot be erased", "local", "server",
       [&](const std::string&) { trigger("DELETE", "messages"); },
       kLocalFull, "server", 2, 0, 2},
      {"platform history unreadable", "server", "local",
       [&](const std::string& id) {
         fake().add_rule(Match::regex("GET", "/sessions/" + id + "/conversations/[^/]+/messages"),
                         Action::reply(500, {{"error", "panne"}}));
       },
       "500 Internal Server Error : panne", "server", 0, 0, 2},
      {"copy into history.db fails", "server", "local",
       [&](const std::string&) { trigger("INSERT", "messages"); },
       kLocalFull, "server", 0, 0, 2},
      {"storage update refused after a copy of the platform", "server", "local",
       [&](const std::string& id) {
         // The expected zero in history.db means that a refused move leaves no copy behind there,
         // while the platform keeps its 2 conversations.
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"),
                         Action::reply(403, {{"error", "interdit"}}));
       },
       "403 Forbidden : interdit", "server", 0, 0, 2},
      {"storage update refused after a copy of memory", "none", "local",
       [&](const std::string& id) {
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"),
                         Action::reply(403, {{"error", "interdit"}}));
       },
       "403 Forbidden : interdit", "none", 0, 2, 0},
      {"storage update refused, nothing given up", "local", "none",
       [&](const std::string& id) {
         // A 401 is answered with a fixed text, not the platform's "expiré". Both local
         // conversations remain, so nothing may be erased before the platform has accepted the new
         // mode.
         fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"),
                         Action::reply(401, {{"error", "expiré"}}));
       },
       "non authentifié", "local", 2, 0, 0},
      {"local copy cannot be erased when leaving for none", "local", "none",
       [&](const std::string&) { trigger("DELETE", "conversations"); },
       kLocalFull, "none", 2, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids f1, f2 and so on also keep the rules apart, since those on a project's path cannot
    // match a later case.
    const std::string id = "f" + std::to_string(++n);
    SCOPED_TRACE(c.name);
    add_project(id, c.from);
    seed(id, c.from);
    serve = true;
    // The failure is injected after the seeding so that it strikes the move and not the
    // preparation.
    c.inject(id);
    if (serve) serve_sessions();

    auto r = move(id, c.to);
    EXPECT_FALSE(r.ok);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.body.rfind(c.error, 0), 0u) << r.body;
    EXPECT_EQ(platform_storage(id), c.storage_after);
    EXPECT_EQ(local_conversations(id), static_cast<std::int64_t>(c.local_after));
    EXPECT_EQ(memory_conversations(id), c.memory_after);
    EXPECT_EQ(platform_conversations(id), c.platform_after);
    // The store the project still reads from holds its whole history.
    if (std::string(c.storage_after) == c.from) {
      // Skipped when the mode has changed despite the error, as when the old copy cannot be
      // erased; the counts above cover those cases.
      auto shown = history_in(id, c.from);
      shown.erase("Nouvelle conversation");  // the extra row of the sealing case
      EXPECT_EQ(shown, seeded());
    }

    // The trigger stays in the database, where it would disturb later cases and make the next
    // CREATE TRIGGER fail on the same name. Cases without a trigger need the IF EXISTS.
    db_exec("DROP TRIGGER IF EXISTS refuse");
    // Undoes the sealing case, whose foreign vault would otherwise stay in place for the cases
    // after it.
    h.state->unlocked_vault.set(vault_);
  }
}

TEST_F(StorageModes, ARetryAfterAFailedImportMovesEverything) {
  add_project("p1", "local");
  seed("p1", "local");
  serve_sessions();
  // The rule serves a single request, so the second move's import reaches the fake's normal
  // handling.
  fake().add_rule(Match::path("POST", "/sessions/p1/conversations/import"),
                  Action::reply(503, {{"error", "occupé"}}));
  ASSERT_FALSE(move("p1", "server").ok);
  ASSERT_EQ(platform_storage("p1"), "local");

  serve_sessions();
  auto r = move("p1", "server");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(history_in("p1", "server"), seeded());
  EXPECT_EQ(local_conversations("p1"), 0);
}

// Unlike a project's mode, the value is not checked here: "n'importe quoi" is sent and accepted. A
// refusal gives the platform's error text without its status, or "erreur inconnue" when there is
// none, and a success whose body is not JSON is answered as "{}".
TEST_F(StorageModes, DefaultStorageGoesToThePlatformUnchanged) {
  const struct {
    const char* value;
    // When absent, the fake handles the request itself and stores the value.
    std::optional<Action> reply;
    bool ok;
    std::string answer;
  } cases[] = {
      {"local", std::nullopt, true, R"({"default_storage":"local"})"},
      {"n'importe quoi", std::nullopt, true, R"({"default_storage":"n'importe quoi"})"},
      {"x", Action::reply(400, {{"error", "valeur refusée"}}), false, "valeur refusée"},
      {"x", Action::reply(422, Json::object()), false, "erreur inconnue"},
      {"x", Action::reply(401, {{"error", "x"}}), false, "non authentifié"},
      {"x", Action::reply_raw(200, "ok"), true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.reply) fake().add_rule(Match::path("PATCH", "/account/settings"), *c.reply);
    auto r = h.call("set_default_storage", json::dump(Json{{"storage", c.value}}));
    EXPECT_EQ(r.ok, c.ok) << r.body;
    EXPECT_EQ(r.body, c.answer);
    auto sent = fake().requests_to("/account/settings");
    ASSERT_FALSE(sent.empty());
    // The log grows with each case, so the last entry is the one to compare. The argument
    // "storage" goes out as "default_storage".
    EXPECT_EQ(sent.back().body, json::dump(Json{{"default_storage", c.value}}));
  }
  // The "x" cases are answered by rules and never stored, not even the one answered with 200, so
  // the second case's value remains.
  EXPECT_EQ(fake().state()["users"]["marie"]["encryption"]["default_storage"], "n'importe quoi");
}

// Neither the busy nor the vault guard is listed here, unlike for a project's move.
TEST_F(StorageModes, DefaultStorageGuards) {
  expect_guard_order("set_default_storage", R"({"storage":"local"})",
                     {test::Guard::token, test::Guard::platform});
}

}  // namespace
}  // namespace telva::vault
