// Moving a project's history: the export of each store into the sealed common form, and the
// import into history.db (all or nothing) and onto the platform (in batches of 20).
#include "history/moving.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history_fixture.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::history {
namespace {

using testing::Action;
using testing::Match;

class Moving : public test::HistoryTest {
 protected:
  // The title of a version this computer sets aside: it names the computer (the stores' default
  // name here) and the local date and time of the fixture's clock.
  static std::string set_aside(const std::string& title) {
    const auto t = static_cast<std::time_t>(test::kNow);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[16];
    std::strftime(when, sizeof when, "%d/%m %H:%M", &tm);
    return title + " (version de ce poste, " + when + ")";
  }

  // The plain text of a value sealed for the project (fails the test when it does not open).
  std::string opened(const HistoryScope& scope, const Json& sealed) {
    EXPECT_TRUE(sealed.is_string() && vault::is_sealed_text(sealed.get<std::string>())) << sealed;
    if (!sealed.is_string()) return {};
    auto key = vault::project_key(*vault_, scope.session_id, scope.wrapped_key);
    EXPECT_TRUE(key);
    if (!key) return {};
    auto text = vault::open_sealed(*key, sealed.get<std::string>(),
                                   vault::labels::project_content(scope.session_id));
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
  }
  Json opened_json(const HistoryScope& scope, const Json& sealed) {
    auto v = json::parse(opened(scope, sealed));
    EXPECT_TRUE(v);
    return v ? *v : Json();
  }
  std::string sealed_for(const HistoryScope& scope, const std::string& text) {
    return vault::seal_for_project(*vault_, scope.session_id, scope.wrapped_key, text).value();
  }

  std::vector<Json> exported(const HistoryScope& scope) {
    auto out = export_conversations(stores_, scope);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::vector<Json>{};
  }

  // The project's rows in history.db: conversations and messages.
  std::pair<std::int64_t, std::int64_t> local_counts(const std::string& project) {
    return stores_.database->with([&](sql::Database& db) {
      auto c = db.prepare("SELECT COUNT(*) FROM conversations WHERE session_id = ?1");
      EXPECT_TRUE(c && c->bind(1, project) && c->step());
      auto m = db.prepare(
          "SELECT COUNT(*) FROM messages WHERE conversation_id IN (SELECT id FROM conversations "
          "WHERE session_id = ?1)");
      EXPECT_TRUE(m && m->bind(1, project) && m->step());
      return std::make_pair(c->column_int(0), m->column_int(0));
    });
  }

  // `count` memory conversations of one message each.
  void fill_memory(const HistoryScope& scope, int count) {
    for (int i = 0; i < count; ++i) {
      auto rec = create_conversation(stores_, scope);
      ASSERT_TRUE(rec);
      ASSERT_TRUE(save_chat_message(stores_, scope, (*rec)["id"].get<std::string>(),
                                    Json{{"role", "user"}, {"content", "n" + std::to_string(i)}}));
    }
  }
};

TEST_F(Moving, MemoryExportSealsTitlesAndMessages) {
  const HistoryScope scope = project("p1", "none");
  stores_.memory->with([](MemoryHistory::Projects& p) {
    p["p1"].push_back(MemoryConversation{
        Json{{"id", "a"}, {"title", "Budget"}, {"created_at", 10.5}, {"updated_at", 11}},
        {Json{{"role", "user"}, {"content", "bonjour"}, {"id", nullptr}, {"created_at", 12.5},
              {"feedback", "up"}},
         Json{{"content", "sans rôle"}, {"id", nullptr}},
         Json{{"role", "assistant"}, {"content", "x"}, {"created_at", "tard"}}}});
    p["p1"].push_back(MemoryConversation{Json{{"id", "b"}, {"title", 7}}, {}});
    p["other"].push_back(MemoryConversation{Json{{"id", "z"}, {"title", "Autre"}}, {}});
  });

  auto out = exported(scope);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["id"], "a");
  EXPECT_EQ(out[0]["created_at"], 10.5);
  EXPECT_EQ(out[0]["updated_at"], 11);
  EXPECT_EQ(opened(scope, out[0]["title"]), "Budget");
  const Json& m = out[0]["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["role"], "user");
  EXPECT_EQ(m[0]["created_at"], 12.5);
  EXPECT_EQ(opened_json(scope, m[0]["enc"]), Json({{"role", "user"}, {"content", "bonjour"}}));
  // No role: stored as "user"; no time, or one that is not a number: 0.
  EXPECT_EQ(m[1]["role"], "user");
  EXPECT_EQ(m[1]["created_at"], 0);
  EXPECT_EQ(opened_json(scope, m[1]["enc"]), Json({{"content", "sans rôle"}}));
  EXPECT_EQ(m[2]["created_at"], 0);
  // A title that is not text goes out as the default title, sealed.
  EXPECT_EQ(opened(scope, out[1]["title"]), "Nouvelle conversation");
  EXPECT_EQ(out[1]["created_at"], nullptr);
  EXPECT_EQ(out[1]["messages"], Json::array());
  // Generic values: members in byte order.
  EXPECT_EQ(json::dump(m[0]).rfind(R"({"created_at":12.5,"enc":")", 0), 0u);
  EXPECT_EQ(json::dump(out[1]).rfind(R"({"created_at":null,"id":"b","messages":[],"title":")", 0),
            0u);
}

TEST_F(Moving, LocalExportKeepsSealedValuesAndSealsPlainTitles) {
  const HistoryScope scope = project("p1", "local");
  const std::string sealed_title = sealed_for(scope, "Ancien");
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "old", "p1", sealed_title, 1, 5));
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "new", "p1", "Nouvelle conversation", 2, 9));
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "x", "p2", "Autre projet", 3, 20));
  const std::string enc1 = sealed_for(scope, R"({"role":"user","content":"q"})");
  const std::string enc2 = sealed_for(scope, R"({"role":"assistant","content":"r"})");
  ASSERT_TRUE(local_save_message(*stores_.database, "p1", "old", "user", enc1, 3, std::nullopt));
  ASSERT_TRUE(local_save_message(*stores_.database, "p1", "old", "assistant", enc2, 4, std::nullopt));

  auto out = exported(scope);
  ASSERT_EQ(out.size(), 2u);
  // The listing order: the most recently updated first.
  EXPECT_EQ(out[0]["id"], "new");
  EXPECT_EQ(opened(scope, out[0]["title"]), "Nouvelle conversation");
  EXPECT_EQ(out[1]["id"], "old");
  EXPECT_EQ(out[1]["title"], sealed_title);  // unchanged
  EXPECT_EQ(out[1]["created_at"], 1.0);
  EXPECT_EQ(out[1]["updated_at"], 4.0);  // saving touched it
  EXPECT_EQ(out[1]["messages"],
            Json::array({{{"created_at", 3.0}, {"enc", enc1}, {"role", "user"}},
                         {{"created_at", 4.0}, {"enc", enc2}, {"role", "assistant"}}}));
}

TEST_F(Moving, PlatformExportSealsWhatCameInClear) {
  const HistoryScope scope = project("p1", "server");
  const std::string sealed_title = sealed_for(scope, "Déjà scellé");
  const std::string enc = sealed_for(scope, R"({"role":"user","content":"a"})");
  fake().patch_state(
      {{"conversations",
        {{"p1", Json::array({{{"id", "c1"}, {"title", sealed_title}, {"created_at", 1},
                              {"updated_at", 2}},
                             {{"id", "c2"}, {"title", "En clair"}},
                             {{"id", "c3"}}})}}},
       {"messages",
        {{"c1", Json::array({{{"id", 1}, {"role", "user"}, {"enc", enc}, {"created_at", 5}},
                             {{"id", 2}, {"role", "assistant"}, {"content", "réponse"},
                              {"feedback", "down"}, {"created_at", 6}, {"tool_calls", {1}}},
                             {{"id", 3}, {"content", "sans rôle ni date"}}})},
         {"c2", Json::array()},
         {"c3", Json::array()}}}});

  auto out = exported(scope);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["title"], sealed_title);
  EXPECT_EQ(out[0]["created_at"], 1);
  EXPECT_EQ(opened(scope, out[1]["title"]), "En clair");
  EXPECT_EQ(out[1]["created_at"], nullptr);
  EXPECT_EQ(opened(scope, out[2]["title"]), "Nouvelle conversation");
  const Json& m = out[0]["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], Json({{"created_at", 5}, {"enc", enc}, {"role", "user"}}));
  EXPECT_EQ(m[1]["role"], "assistant");
  EXPECT_EQ(opened_json(scope, m[1]["enc"]),
            Json({{"role", "assistant"}, {"content", "réponse"}, {"tool_calls", {1}}}));
  EXPECT_EQ(m[2]["role"], nullptr);
  EXPECT_EQ(m[2]["created_at"], nullptr);
}

TEST_F(Moving, ExportFailuresEndItWithTheirText) {
  const struct {
    const char* name;
    std::function<HistoryScope()> arrange;
    std::string error;
  } cases[] = {
      {"memory of a project without a key",
       [&] {
         const HistoryScope s = plain_project("p1", "none");
         stores_.memory->with([](MemoryHistory::Projects& p) {
           p["p1"].push_back(MemoryConversation{Json{{"id", "a"}}, {}});
         });
         return s;
       },
       "projet non chiffré"},
      {"platform list refused",
       [&] {
         fake().add_rule(Match::path("GET", "/sessions/p2/conversations"),
                         Action::reply(401, {{"error", "x"}}), std::nullopt);
         return project("p2", "server");
       },
       "non authentifié"},
      {"platform messages refused",
       [&] {
         fake().patch_state({{"conversations", {{"p3", Json::array({{{"id", "c9"}}})}}}});
         fake().add_rule(Match::prefix("GET", "/sessions/p3/conversations/c9"),
                         Action::reply(500, {{"error", "panne"}}), std::nullopt);
         return project("p3", "server");
       },
       "500 Internal Server Error : panne"},
      {"vault locked",
       [&] {
         const HistoryScope s = project("p4", "none");
         fill_memory(s, 1);
         stores_.vault = nullptr;
         return s;
       },
       "conversations verrouillées"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryScope scope = c.arrange();
    auto out = export_conversations(stores_, scope);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    // Nothing is written when the export fails.
    auto imported = import_conversations(stores_, scope, "local");
    ASSERT_FALSE(imported);
    EXPECT_EQ(local_counts(scope.session_id), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    stores_.vault = vault_;
  }
}

TEST_F(Moving, LocalImportReadsEachMemberWithItsDefault) {
  const HistoryScope scope = project("p1", "server");
  // A row that the project held already, with another title: both versions stay, the one held
  // here set aside under another id, its title marked.
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "same", "p1", "Titre gardé", 1, 2));
  const std::vector<Json> exported = {
      {{"id", "same"}, {"title", "autre"}, {"created_at", 50}, {"updated_at", 60},
       {"messages", Json::array({{{"role", "assistant"}, {"enc", "e1"}, {"created_at", 7.5}}})}},
      {{"id", 42}, {"title", nullptr}, {"created_at", "hier"}, {"messages", "pas une liste"}},
      {{"id", "m"}, {"title", "T"}, {"created_at", 3}, {"updated_at", 4},
       {"messages", Json::array({{{"role", nullptr}, {"enc", 5}}})}},
  };
  ASSERT_TRUE(write_exported_conversations(stores_, scope, exported, "local"));

  auto rows = local_list_conversations(*stores_.database, "p1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  std::map<std::string, LocalConversationRow> by_id;
  for (const auto& r : *rows) by_id[r.id] = r;
  const auto aside = std::find_if(rows->begin(), rows->end(), [](const auto& r) {
    return r.id != "same" && r.id != "" && r.id != "m";
  });
  ASSERT_NE(aside, rows->end());
  EXPECT_EQ(aside->id.size(), 32u);
  EXPECT_EQ(opened(scope, aside->title), set_aside("Titre gardé"));
  EXPECT_EQ(aside->created_at, 1);
  EXPECT_EQ(aside->updated_at, 2);
  EXPECT_EQ(by_id["same"].title, "autre");
  EXPECT_EQ(by_id["same"].created_at, 50);
  EXPECT_EQ(by_id["same"].updated_at, 60);
  EXPECT_EQ(by_id[""].title, "Nouvelle conversation");
  EXPECT_EQ(by_id[""].created_at, 0);
  EXPECT_EQ(by_id["m"].title, "T");

  auto same = local_load_messages(*stores_.database, "p1", "same");
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].role, "assistant");
  EXPECT_EQ((*same)[0].enc, "e1");
  EXPECT_EQ((*same)[0].created_at, 7.5);
  auto m = local_load_messages(*stores_.database, "p1", "m");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].role, "user");
  EXPECT_EQ((*m)[0].enc, "");
  EXPECT_EQ((*m)[0].created_at, 0);
}

TEST_F(Moving, LocalImportIsAllOrNothing) {
  const HistoryScope scope = project("p1", "none");
  fill_memory(scope, 3);
  // The database refuses the third message.
  ASSERT_TRUE(stores_.database->with([](sql::Database& db) {
    return db.exec(
        "CREATE TRIGGER full_disk BEFORE INSERT ON messages WHEN (SELECT COUNT(*) FROM messages) "
        ">= 2 BEGIN SELECT RAISE(ABORT, 'disque plein'); END");
  }));
  auto imported = import_conversations(stores_, scope, "local");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "historique local : disque plein");
  EXPECT_EQ(local_counts("p1"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(Moving, LocalImportRefusesAConversationOfAnotherProject) {
  const HistoryScope scope = project("p1", "server");
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "taken", "p2", "T", 1, 1));
  const std::vector<Json> exported = {
      {{"id", "fresh"}, {"title", "A"}, {"messages", Json::array()}},
      {{"id", "taken"}, {"title", "B"}, {"messages", Json::array({{{"role", "user"}, {"enc", "e"}}})}}};
  auto written = write_exported_conversations(stores_, scope, exported, "local");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "historique local : conversation d'un autre projet");
  EXPECT_EQ(local_counts("p1").first, 0);
  EXPECT_EQ(local_counts("p2"), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST_F(Moving, PlatformImportSendsBatchesOfTwenty) {
  const struct {
    int conversations;
    std::vector<std::size_t> batches;
  } cases[] = {{0, {}}, {1, {1}}, {20, {20}}, {21, {20, 1}}, {45, {20, 20, 5}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversations);
    const std::string id = "p" + std::to_string(++n);
    const HistoryScope memory = project(id, "none");
    fill_memory(memory, c.conversations);
    fake().patch_state({{"sessions", {{id, {{"storage", "server"}}}}}});
    const std::size_t before = fake().requests().size();

    auto imported = import_conversations(stores_, memory, "server");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, static_cast<std::size_t>(c.conversations));
    const auto sent = fake().requests_to("/sessions/" + id + "/conversations/import");
    ASSERT_EQ(sent.size(), c.batches.size());
    std::vector<std::string> order;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, "POST");
      ASSERT_TRUE(sent[i].json);
      const Json& batch = (*sent[i].json)["conversations"];
      EXPECT_EQ(batch.size(), c.batches[i]);
      for (const auto& conv : batch) order.push_back(conv["id"].get<std::string>());
    }
    // An empty export sends nothing but the reading of the platform's list (an older copy
    // taken from there would be deleted).
    if (c.conversations == 0) { EXPECT_EQ(fake().requests().size(), before + 1); }

    // Every conversation arrived in export order and reads back from the platform.
    std::vector<std::string> expected;
    for (const auto& conv : exported(memory)) expected.push_back(conv["id"].get<std::string>());
    EXPECT_EQ(order, expected);
    HistoryScope server = memory;
    server.storage = "server";
    for (const auto& cid : expected) {
      auto loaded = load_conversation_messages(stores_, server, cid);
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_EQ(loaded->size(), 1u);
      EXPECT_EQ((*loaded)[0]["role"], "user");
    }
  }
}

TEST_F(Moving, PlatformImportStopsAtTheFirstFailingBatch) {
  const HistoryScope scope = project("p1", "none");
  fill_memory(scope, 45);
  fake().patch_state({{"sessions", {{"p1", {{"storage", "server"}}}}}});
  const std::string path = "/sessions/p1/conversations/import";
  fake().add_rule(Match::path("POST", path), Action::pass());
  fake().add_rule(Match::path("POST", path), Action::reply(503, {{"error", "occupé"}}));

  auto imported = import_conversations(stores_, scope, "server");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "503 Service Unavailable : occupé");
  EXPECT_EQ(fake().requests_to(path).size(), 2u);
  // The first batch stays on the platform; the memory store is untouched.
  EXPECT_EQ(fake().state()["conversations"]["p1"].size(), 20u);
  EXPECT_EQ(exported(scope).size(), 45u);
}

TEST_F(Moving, PlatformImportTransportFailureIsWordedWithItsContext) {
  const HistoryScope scope = project("p1", "local");
  ASSERT_TRUE(local_insert_conversation(*stores_.database, "a", "p1", "T", 1, 1));
  fake().add_rule(Match::path("POST", "/sessions/p1/conversations/import"), Action::close());
  auto imported = import_conversations(stores_, scope, "server");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().rfind("envoi des conversations : ", 0), 0u) << imported.error();
}

// An import that runs again (a retry after a failure or a kill) writes each conversation once:
// a conversation the target already holds with the same messages is left out, and one the target
// holds in an older state (all of whose messages the import holds) is replaced.
TEST_F(Moving, AnImportRunAgainWritesEachConversationOnce) {
  for (const char* target : {"local", "server"}) {
    SCOPED_TRACE(target);
    const std::string id = std::string("again-") + target;
    const HistoryScope scope = project(id, "none");
    fill_memory(scope, 3);
    fake().patch_state({{"sessions", {{id, {{"storage", target}}}}}});
    const std::string path = "/sessions/" + id + "/conversations/import";

    ASSERT_TRUE(import_conversations(stores_, scope, target));
    ASSERT_TRUE(import_conversations(stores_, scope, target));
    if (std::string(target) == "local") {
      EXPECT_EQ(local_counts(id), std::make_pair(std::int64_t{3}, std::int64_t{3}));
    } else {
      EXPECT_EQ(fake().state()["conversations"][id].size(), 3u);
      EXPECT_EQ(fake().requests_to(path).size(), 1u);
    }

    // One conversation gains a message where the import reads from.
    const std::string changed = exported(scope)[1]["id"].get<std::string>();
    ASSERT_TRUE(save_chat_message(stores_, scope, changed,
                                  Json{{"role", "assistant"}, {"content", "de plus"}}));
    ASSERT_TRUE(import_conversations(stores_, scope, target));
    if (std::string(target) == "local") {
      EXPECT_EQ(local_counts(id), std::make_pair(std::int64_t{3}, std::int64_t{4}));
    } else {
      // The platform's copy is brought up to date by appending the message it lacks.
      EXPECT_EQ(fake().requests_to(path).size(), 1u);
      const auto appended =
          fake().requests_to("/sessions/" + id + "/conversations/" + changed + "/messages");
      ASSERT_EQ(std::count_if(appended.begin(), appended.end(),
                              [](const auto& r) { return r.method == "POST"; }),
                1);
      EXPECT_EQ(fake().state()["conversations"][id].size(), 3u);
      HistoryScope server = scope;
      server.storage = "server";
      auto loaded = load_conversation_messages(stores_, server, changed);
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_EQ(loaded->size(), 2u);
      EXPECT_EQ((*loaded)[1]["content"], "de plus");
    }
  }
}

TEST_F(Moving, OtherTargetsWriteNothing) {
  const HistoryScope scope = project("p1", "none");
  fill_memory(scope, 2);
  const std::size_t before = fake().requests().size();
  for (const char* target : {"none", "plain", "Local", ""}) {
    auto imported = import_conversations(stores_, scope, target);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, 2u);
  }
  EXPECT_EQ(fake().requests().size(), before);
  EXPECT_EQ(local_counts("p1").first, 0);
}

// The line about conversations kept here that the project's mode does not show agrees in number
// with their count, in each of its sentences, and offers the one step that brings them into the
// store of the project's mode where there is one.
TEST(KeptHereNotice, AgreesInNumberWithTheCountAndOffersTheStepOfTheMode) {
  const std::string changed = "Le mode de conservation de ce projet a été changé ailleurs : ";
  const std::string back = "choisis « 💻 Ce poste (chiffrées) » : rien ne sera mis en double.";
  const std::string sent = "sur le serveur : rien n’y sera supprimé ni mis en double.";
  const struct {
    std::size_t count;
    const char* mode;
    std::string line;
    std::optional<std::string> action;
  } cases[] = {
      {1, "server",
       changed + "1 conversation gardée sur ce poste y est toujours, sans s’afficher ici. Pour la "
                 "retrouver, envoie-la " + sent,
       "Envoyer sur le serveur"},
      {2, "server",
       changed + "2 conversations gardées sur ce poste y sont toujours, sans s’afficher ici. Pour "
                 "les retrouver, envoie-les " + sent,
       "Envoyer sur le serveur"},
      {2, "none",
       changed + "2 conversations gardées sur ce poste y sont toujours, sans s’afficher ici. Pour "
                 "les retrouver, " + back,
       std::nullopt},
      {1, "local",
       changed + "1 conversation gardée sur ce poste y est toujours, sans s’afficher ici. Elle ne "
                 "sera plus là après la fermeture de l’application, à moins de la garder sur ce "
                 "poste.",
       "Garder sur ce poste"},
      {3, "local",
       changed + "3 conversations gardées sur ce poste y sont toujours, sans s’afficher ici. Elles "
                 "ne seront plus là après la fermeture de l’application, à moins de les garder "
                 "sur ce poste.",
       "Garder sur ce poste"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_here_notice(c.count, c.mode), c.line) << c.count << " " << c.mode;
    EXPECT_EQ(kept_here_action(c.mode), c.action) << c.mode;
  }
}

// What the platform holds of a project: opened title -> opened contents, sorted.
using Held = std::vector<std::pair<std::string, std::vector<std::string>>>;

class MovingSides : public Moving {
 protected:
  // A conversation with messages `texts` in the store of `scope`; answers its id.
  std::string write(const HistoryScope& scope, const std::string& title,
                    const std::vector<std::string>& texts) {
    auto rec = create_conversation(stores_, scope);
    EXPECT_TRUE(rec) << rec.error();
    if (!rec) return {};
    const std::string id = (*rec)["id"].get<std::string>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(save_chat_message(stores_, scope, id, Json{{"role", "user"}, {"content", texts[i]}},
                                    i == 0 ? std::optional<std::string>(title) : std::nullopt));
    }
    return id;
  }
  Held held_in(const HistoryScope& scope) {
    Held out;
    auto list = list_project_conversations(stores_, scope);
    EXPECT_TRUE(list) << list.error();
    for (const auto& c : list ? *list : std::vector<Json>{}) {
      auto messages = load_conversation_messages(stores_, scope, c["id"].get<std::string>());
      EXPECT_TRUE(messages) << messages.error();
      std::vector<std::string> contents;
      for (const auto& m : messages ? *messages : std::vector<Json>{}) {
        contents.push_back(m.value("content", "?"));
      }
      out.emplace_back(c["title"].get<std::string>(), std::move(contents));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A project "server" and the scope of its history once this computer keeps it.
  struct Sides {
    HistoryScope server;
    HistoryScope local;
  };
  Sides sides(const std::string& id) {
    Sides out{project(id, "server"), {}};
    out.local = out.server;
    out.local.storage = "local";
    return out;
  }
  // Exports from the store of `from` and writes that into the store of `to`.
  void carry(const HistoryScope& from, const HistoryScope& to) {
    auto exported = export_conversations(stores_, from);
    ASSERT_TRUE(exported) << exported.error();
    ASSERT_TRUE(write_exported_conversations(stores_, to, *exported, to.storage));
  }
  void add(const HistoryScope& scope, const std::string& id, const std::string& text) {
    ASSERT_TRUE(save_chat_message(stores_, scope, id, Json{{"role", "user"}, {"content", text}}));
  }
  // Takes the platform's conversations into history.db, as a move to "local" does.
  void take(const HistoryScope& server) {
    auto taken = export_from_platform(stores_, server);
    ASSERT_TRUE(taken) << taken.error();
    LocalMoveWrite w;
    w.taken = taken->copies;
    ASSERT_TRUE(copy_into_local(stores_, server, taken->conversations, std::move(w), false));
  }
  // A conversation `title` of one message, taken into history.db, then continued here ("ici")
  // and on the platform ("là-bas"); answers its id.
  std::string continued_on_both_sides(const Sides& p, const std::string& title) {
    const std::string id = write(p.server, title, {title});
    take(p.server);
    add(p.local, id, "ici");
    add(p.server, id, "là-bas");
    return id;
  }
};

// A conversation this computer took and continued, that another computer continued on the
// platform too: both versions stay, this computer's beside the platform's under another id with
// its title marked; sent again, nothing is doubled. Into history.db the same: the version held
// here is set aside and the platform's takes its id.
TEST_F(MovingSides, AConversationChangedOnBothSidesKeepsBothVersions) {
  const Sides p1 = sides("p1");
  const std::string budget = continued_on_both_sides(p1, "budget");
  for (int attempt = 0; attempt < 2; ++attempt) {
    carry(p1.local, p1.server);
    EXPECT_EQ(held_in(p1.server), (Held{{"budget", {"budget", "là-bas"}},
                                        {set_aside("budget"), {"budget", "ici"}}}))
        << "attempt " << attempt;
  }
  EXPECT_EQ(held_in(p1.local), (Held{{"budget", {"budget", "ici"}}}));

  // The other way: what the platform holds comes into history.db beside this computer's.
  const Sides p2 = sides("p2");
  const std::string notes = continued_on_both_sides(p2, "notes");
  for (int attempt = 0; attempt < 2; ++attempt) {
    carry(p2.server, p2.local);
    EXPECT_EQ(held_in(p2.local), (Held{{"notes", {"notes", "là-bas"}},
                                       {set_aside("notes"), {"notes", "ici"}}}))
        << "attempt " << attempt;
  }
}

// A version set aside takes an id that neither side of the write holds: not one of a
// conversation coming in (a version set aside by an earlier move, now on the platform), nor one
// of a conversation going out with it (a version set aside earlier in history.db). Every
// version of both sides reads back once, also when the write runs again.
TEST_F(MovingSides, AVersionSetAsideTakesAnIdThatNeitherSideHolds) {
  // Into history.db: the platform holds the version this computer set aside there once; this
  // computer continued its own since, and the platform's changed too.
  const Sides p1 = sides("p1");
  const std::string budget = continued_on_both_sides(p1, "budget");
  carry(p1.local, p1.server);
  add(p1.local, budget, "encore ici");
  for (int attempt = 0; attempt < 2; ++attempt) {
    carry(p1.server, p1.local);
    EXPECT_EQ(held_in(p1.local),
              (Held{{"budget", {"budget", "là-bas"}},
                    {set_aside("budget"), {"budget", "ici"}},
                    {set_aside("budget"), {"budget", "ici", "encore ici"}}}))
        << "attempt " << attempt;
  }

  // To the platform: history.db holds a version set aside when the platform's came in; both
  // sides continued the conversation since.
  const Sides p2 = sides("p2");
  const std::string notes = continued_on_both_sides(p2, "notes");
  carry(p2.server, p2.local);
  add(p2.local, notes, "encore ici");
  add(p2.server, notes, "encore là-bas");
  for (int attempt = 0; attempt < 2; ++attempt) {
    carry(p2.local, p2.server);
    EXPECT_EQ(held_in(p2.server),
              (Held{{"notes", {"notes", "là-bas", "encore là-bas"}},
                    {set_aside("notes"), {"notes", "ici"}},
                    {set_aside("notes"), {"notes", "là-bas", "encore ici"}}}))
        << "attempt " << attempt;
  }
}

// Whichever way a conversation goes, a store that holds it longer (written to since) keeps its
// version: the shorter one holds nothing it lacks.
TEST_F(MovingSides, ALongerVersionIsNeverReplacedByAShorterOne) {
  for (const bool longer_here : {true, false}) {
    SCOPED_TRACE(longer_here ? "longer here" : "longer on the platform");
    const Sides p = sides(longer_here ? "p1" : "p2");
    const std::string budget = write(p.server, "budget", {"budget"});
    take(p.server);
    add(longer_here ? p.local : p.server, budget, "suite");
    const HistoryScope& longer = longer_here ? p.local : p.server;
    carry(longer_here ? p.server : p.local, longer);
    EXPECT_EQ(held_in(longer), (Held{{"budget", {"budget", "suite"}}}));
  }
}

// A title changed on one side only is that side's rename: renamed here, the conversation takes
// its new title to the platform; renamed there, it keeps the platform's. Renamed on both sides,
// both versions stay.
TEST_F(MovingSides, ARenameOnOneSideIsKeptWithoutACopy) {
  const Sides p1 = sides("p1");
  const std::string here = write(p1.server, "ici", {"ici"});
  const std::string there = write(p1.server, "là-bas", {"là-bas"});
  const std::string both = write(p1.server, "partout", {"partout"});
  take(p1.server);
  ASSERT_TRUE(rename_stored_conversation(stores_, p1.local, here, "renommée ici"));
  ASSERT_TRUE(rename_stored_conversation(stores_, p1.server, there, "renommée là-bas"));
  ASSERT_TRUE(rename_stored_conversation(stores_, p1.local, both, "nom d'ici"));
  ASSERT_TRUE(rename_stored_conversation(stores_, p1.server, both, "nom de là-bas"));
  carry(p1.local, p1.server);
  EXPECT_EQ(held_in(p1.server), (Held{{set_aside("nom d'ici"), {"partout"}},
                                      {"nom de là-bas", {"partout"}},
                                      {"renommée ici", {"ici"}},
                                      {"renommée là-bas", {"là-bas"}}}));
}

// Deleted here, a conversation goes from the platform only when this computer took it from there
// and nobody changed it since; what another computer wrote or renamed, and what this computer
// never took, stays. A version the platform holds in full is replaced; one that holds more stays.
TEST_F(MovingSides, ThePlatformLosesOnlyWhatThisComputerTookAndNobodyChangedSince) {
  const Sides p1 = sides("p1");
  std::map<std::string, std::string> ids;
  for (const char* t : {"gardée", "supprimée", "complétée", "renommée", "continuée ici", "continuée là-bas"}) {
    ids[t] = write(p1.server, t, {t});
  }
  take(p1.server);
  write(p1.server, "d'ailleurs", {"d'ailleurs"});  // never taken
  for (const char* t : {"supprimée", "complétée", "renommée"}) {
    ASSERT_TRUE(remove_conversation(stores_, p1.local, ids[t]));
  }
  add(p1.server, ids["complétée"], "en plus");
  ASSERT_TRUE(rename_stored_conversation(stores_, p1.server, ids["renommée"], "nouveau nom"));
  add(p1.local, ids["continuée ici"], "suite");
  add(p1.server, ids["continuée là-bas"], "suite");

  carry(p1.local, p1.server);
  EXPECT_EQ(held_in(p1.server), (Held{{"complétée", {"complétée", "en plus"}},
                                      {"continuée ici", {"continuée ici", "suite"}},
                                      {"continuée là-bas", {"continuée là-bas", "suite"}},
                                      {"d'ailleurs", {"d'ailleurs"}},
                                      {"gardée", {"gardée"}},
                                      {"nouveau nom", {"renommée"}}}));
  for (const char* t : {"gardée", "continuée là-bas"}) {
    for (const auto& r : fake().requests_to("/sessions/p1/conversations/" + ids[t])) {
      EXPECT_NE(r.method, "DELETE") << t;
    }
  }
}

}  // namespace
}  // namespace telva::history
