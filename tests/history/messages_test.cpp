// Saving and loading messages in the three stores: what comes back, what each store keeps, what
// the exchange log says, and how damaged or foreign messages load.
#include "history/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history_fixture.hpp"
#include "vault/sealed.hpp"

namespace telva::history {
namespace {

using namespace std::chrono_literals;
using test::kNow;
using testing::Action;
using testing::Match;

// Each test makes a project scope in some storage mode and a conversation in it, saves messages
// through save_chat_message and reads them back through load_conversation_messages. Both calls
// work on the fixture's shared stores_: the memory store, history.db and a client of a fake
// platform. The fixture's clock, sleeper and log show the times given, the waits taken and the
// entries written. Where a message must be damaged, foreign or already present, a test goes round
// the save and writes straight into the database or the fake's state.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The messages of a turn, with every kind of member the later turns and workflows rely on.
std::vector<Json> turn_messages() {
  // The first message brings its own id, created_at and feedback, so that the round trip can show
  // that saving does not take these over from the caller.
  return {
      parse(R"({"role":"user","content":"Regarde l’image","images":["data:image/png;base64,iVBORw0KGgo="],
                "workflow_id":"w1","workflow_title":"Revue","workflow_note":"Étape 1",
                "id":"ignored","created_at":5,"feedback":"up"})"),
      parse(R"({"role":"assistant","content":null,"reasoning_content":"je lis",
                "tool_calls":[{"id":"call_1","type":"function",
                               "function":{"name":"read_text_file","arguments":"{\"path\":\"a.txt\"}"}}]})"),
      parse(R"({"role":"tool","tool_call_id":"call_1","content":"Erreur : introuvable","is_error":true})"),
      parse(R"({"role":"approval","content":"Écriture refusée","approved":false})"),
      parse(R"({"role":"user","content":"","workflow_stop":true,"workflow_id":"w1"})"),
  };
}

class Messages : public test::HistoryTest {
 protected:
  // A conversation of the project made the way a turn makes it.
  std::string new_conversation(const HistoryScope& scope) {
    // A function that returns a value cannot use ASSERT, so a failure here is recorded and an
    // empty id goes back; the caller has to stop on it if the rest makes no sense without a
    // conversation.
    auto record = create_conversation(stores_, scope);
    EXPECT_TRUE(record) << record.error();
    return record ? (*record)["id"].get<std::string>() : std::string();
  }
  // A conversation already on the platform, made without any request of the client.
  void platform_conversation(const std::string& project, const std::string& id,
                             const Json& messages = Json::array()) {
    // The state is patched directly, so the fake's request list stays as it was and tests that
    // count requests see just those of the operation under test.
    fake().patch_state({{"conversations",
                         {{project, Json::array({{{"id", id}, {"title", "T"}, {"created_at", 1},
                                                  {"updated_at", 1}}})}}},
                        {"messages", {{id, messages}}}});
  }
  // Sealing for a project other than the one that loads gives a text of the right form that does
  // not open there, which is how the tests build foreign messages.
  std::string sealed_for(const std::string& project, const std::string& plaintext) {
    return vault::seal_for_project(*vault_, project, std::nullopt, plaintext).value();
  }
};

TEST_F(Messages, RoundTripInEachStore) {
  // Each mode gets a project id of its own, such as "p-local", so the three rounds share stores_
  // without seeing each other's conversations.
  for (const std::string mode : {"none", "local", "server"}) {
    SCOPED_TRACE(mode);
    const HistoryScope scope = project("p-" + mode, mode);
    const std::string conv = new_conversation(scope);
    ASSERT_FALSE(conv.empty());

    std::vector<Json> saved;
    for (const auto& m : turn_messages()) {
      auto r = save_chat_message(stores_, scope, conv, m);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->contains("feedback"));
      saved.push_back(*r);
    }
    // Ids and times come from the store.
    for (const auto& s : saved) {
      // The memory store gives no id at all, so null is the expected value here and not a missing
      // one; its time is the fixture's clock.
      if (mode == "none") {
        EXPECT_TRUE(s["id"].is_null());
        EXPECT_EQ(s["created_at"], kNow);
      } else if (mode == "local") {
        EXPECT_TRUE(s["id"].is_number_integer());
        EXPECT_EQ(s["created_at"], kNow);
      } else {
        EXPECT_TRUE(s["id"].is_number_integer());  // the platform's id
        EXPECT_NE(s["created_at"], kNow);          // the platform's time
      }
    }
    // The first message is the one that came with an id, so it is the one that could show a
    // caller's id slipping through.
    EXPECT_NE(saved[0]["id"], "ignored");

    auto loaded = load_conversation_messages(stores_, scope, conv);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
      SCOPED_TRACE(i);
      // The expected message is built from a fresh copy of the input: what it brought as metadata
      // comes off, then the id and time that the save answered go on. Comparing by index also
      // checks that loading keeps the order of saving.
      Json expected = strip_message_metadata(turn_messages()[i]);
      expected["id"] = saved[i]["id"];
      expected["created_at"] = saved[i]["created_at"];
      EXPECT_EQ((*loaded)[i], expected);
    }
    auto messages = parse_chat_messages(*loaded);
    ASSERT_TRUE(messages) << messages.error();
    // The typed messages are written with a fixed member order: id follows content, and created_at
    // comes directly after workflow_title. Comparing text catches a change of order that comparing
    // JSON values would miss.
    const std::string reply = chat_messages_to_json(*messages);
    EXPECT_TRUE(reply.starts_with(R"([{"role":"user","content":"Regarde l’image","id":)")) << reply;
    EXPECT_NE(reply.find(R"("workflow_title":"Revue","created_at":)"), std::string::npos) << reply;
  }
}

TEST_F(Messages, SealedStoresHoldNoPlainText) {
  const HistoryScope local = project("p-local", "local");
  const HistoryScope server = project("p-server", "server");
  const std::string lc = new_conversation(local);
  const std::string sc = new_conversation(server);
  const Json m = parse(R"({"role":"user","content":"secret défense","workflow_id":"w9"})");
  ASSERT_TRUE(save_chat_message(stores_, local, lc, m, "Mon titre"));
  ASSERT_TRUE(save_chat_message(stores_, server, sc, m, "Mon titre"));

  auto rows = local_list_conversations(*stores_.database, "p-local");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(vault::is_sealed_text((*rows)[0].title));
  auto stored = local_load_messages(*stores_.database, "p-local", lc);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(vault::is_sealed_text((*stored)[0].enc));
  // The role stays readable beside the sealed text, so the store can tell user messages from
  // others without opening them.
  EXPECT_EQ((*stored)[0].role, "user");

  auto posts = fake().requests_to("/sessions/p-server/conversations/" + sc + "/messages");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_TRUE(posts[0].json);
  const Json& body = *posts[0].json;
  // The four members are enc, title, role and workflow_id. Checking the count makes the test fail
  // if a further member of the message starts to travel in clear.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_TRUE(vault::is_sealed_text(body["enc"].get<std::string>()));
  EXPECT_TRUE(vault::is_sealed_text(body["title"].get<std::string>()));
  EXPECT_EQ(body["role"], "user");
  EXPECT_EQ(body["workflow_id"], "w9");
  // The searched words are plain ASCII, so they would be found however the accents of the message
  // were escaped in the body.
  EXPECT_EQ(posts[0].body.find("secret"), std::string::npos);
  EXPECT_EQ(posts[0].body.find("Mon titre"), std::string::npos);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + stores_.token);
}

TEST_F(Messages, DamagedAndForeignMessagesLoadAsThePlaceholder) {
  const Json placeholder_base = {{"role", "error"}, {"content", std::string(kUnreadableMessage)}};
  // Local: one message sealed under another project's key, one not sealed at all.
  const HistoryScope local = project("p-local", "local");
  // Just the project itself is needed, so that sealed_for can seal under its key below; the
  // returned scope is dropped.
  project("p-other", "local");
  const std::string conv = new_conversation(local);
  ASSERT_TRUE(save_chat_message(stores_, local, conv, parse(R"({"role":"user","content":"a"})")));
  // Writing the row directly skips the sealing that save_chat_message does for its own project.
  // The odd time 42.5 lets the test recognise that the placeholder carries the row's time and not
  // the clock's.
  auto foreign = local_save_message(*stores_.database, "p-local", conv, "assistant",
                                    sealed_for("p-other", R"({"role":"assistant","content":"b"})"),
                                    42.5, std::nullopt);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(local_save_message(*stores_.database, "p-local", conv, "assistant",
                                 "telv1:tronqué", 43, std::nullopt));
  ASSERT_TRUE(save_chat_message(stores_, local, conv, parse(R"({"role":"assistant","content":"c"})")));
  auto loaded = load_conversation_messages(stores_, local, conv);
  ASSERT_TRUE(loaded) << loaded.error();
  // Messages that do not open still take their place in the list: four rows give four messages,
  // with the readable "a" and "c" at either end.
  ASSERT_EQ(loaded->size(), 4u);
  Json expected = placeholder_base;
  expected["id"] = *foreign;
  expected["created_at"] = 42.5;
  EXPECT_EQ((*loaded)[1], expected);
  EXPECT_EQ((*loaded)[2]["role"], "error");
  EXPECT_EQ((*loaded)[3]["content"], "c");

  // Platform: a foreign message keeps its id, time and feedback; a plain one passes unchanged.
  const HistoryScope server = project("p-server", "server");
  const Json plain = parse(R"({"id":1,"role":"user","content":"en clair","created_at":3})");
  // The third message is sealed under the right key but has no role outside enc, no content inside
  // it and a time that is text, to show how each gap is filled.
  platform_conversation("p-server", "c9",
                        Json::array({plain,
                                     {{"id", 2}, {"role", "assistant"}, {"created_at", 4},
                                      {"feedback", "down"},
                                      {"enc", sealed_for("p-other", R"({"role":"assistant"})")}},
                                     {{"id", 3}, {"enc", sealed_for("p-server", R"({"role":"tool"})")},
                                      {"created_at", "hier"}}}));
  auto items = load_conversation_messages(stores_, server, "c9");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], plain);
  expected = placeholder_base;
  expected["id"] = 2;
  expected["created_at"] = 4.0;
  // The feedback stands beside enc and not inside it, so it survives although the sealed text
  // cannot be opened.
  expected["feedback"] = "down";
  EXPECT_EQ((*items)[1], expected);
  // The role comes out of the sealed text, the absent content becomes null, and "hier" is not a
  // number, so the time becomes 0.0.
  EXPECT_EQ((*items)[2], parse(R"({"id":3,"role":"tool","content":null,"created_at":0.0})"));
}

TEST_F(Messages, AMessageWithoutRoleMakesTheConversationUnreadable) {
  const HistoryScope scope = project("p-local", "local");
  const std::string conv = new_conversation(scope);
  ASSERT_TRUE(save_chat_message(stores_, scope, conv, parse(R"({"role":"user","content":"a"})")));
  ASSERT_TRUE(save_chat_message(stores_, scope, conv, parse(R"({"content":"sans rôle"})")));
  auto stored = local_load_messages(*stores_.database, "p-local", conv);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[1].role, "user");  // stored under "user" for the counts

  auto loaded = load_conversation_messages(stores_, scope, conv);
  // Loading hands back generic JSON and accepts the missing role. The refusal comes from
  // parse_chat_messages, which gives up the whole list although the first message is sound.
  ASSERT_TRUE(loaded);
  auto messages = parse_chat_messages(*loaded);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), "historique illisible : missing field `role`");
}

TEST_F(Messages, MemoryStoreCountsUserMessagesAndKeepsTheTitlePlain) {
  const HistoryScope scope = project("p-none", "none");
  const std::string conv = new_conversation(scope);
  // Moving the clock between creating and saving lets updated_at (kNow + 10) be told apart from
  // created_at (kNow) below.
  clock_.set_unix(kNow + 10);
  ASSERT_TRUE(save_chat_message(stores_, scope, conv, parse(R"({"role":"user","content":"a"})"),
                                "Premier titre"));
  ASSERT_TRUE(save_chat_message(stores_, scope, conv, parse(R"({"content":"sans rôle"})")));
  ASSERT_TRUE(save_chat_message(stores_, scope, conv, parse(R"({"role":"assistant"})")));
  auto records = list_project_conversations(stores_, scope);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  // The message with role "user" and the one without a role each count, the assistant's does not:
  // 1 + 1 + 0 = 2.
  EXPECT_EQ((*records)[0]["message_count"], 2);
  // The title came with the first save; the two later saves bring none and leave it alone.
  EXPECT_EQ((*records)[0]["title"], "Premier titre");
  EXPECT_EQ((*records)[0]["updated_at"], kNow + 10);
  EXPECT_EQ((*records)[0]["created_at"], kNow);

  // An unknown conversation: the save fails after its log entry; loading gives nothing.
  log_.clear();
  auto lost = save_chat_message(stores_, scope, "inconnue", parse(R"({"role":"user"})"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "conversation introuvable");
  EXPECT_EQ(log_.size(), 1u);
  // Unlike the save, loading an unknown conversation is no error: it answers an empty list.
  auto none = load_conversation_messages(stores_, scope, "inconnue");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The id exists, but under "p-none". Conversations are looked up within their project, so
  // another project gets an empty list for it.
  auto other = load_conversation_messages(stores_, project("p-vide", "none"), conv);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // The platform saw only the listing's cost request.
  for (const auto& r : fake().requests()) EXPECT_EQ(r.path, "/sessions/p-none/costs");
}

TEST_F(Messages, LocalEntriesOfTheExchangeLog) {
  const HistoryScope none = project("p-none", "none");
  const HistoryScope local = project("p-local", "local");
  const std::string nc = new_conversation(none);
  const std::string lc = new_conversation(local);
  const Json m = parse(R"({"role":"user","content":"é","id":3})");
  ASSERT_TRUE(save_chat_message(stores_, none, nc, m));
  ASSERT_TRUE(save_chat_message(stores_, local, lc, m));
  // The log entry is compared with the sealed text that was really stored, so it is read back from
  // the database, not sealed a second time.
  const std::string enc = local_load_messages(*stores_.database, "p-local", lc).value()[0].enc;

  auto entries = log_.snapshot();
  // Two conversations were created and two messages saved, yet there are two entries: creating in
  // these stores logs nothing.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].local && entries[1].local);
  const auto& mem = *entries[0].local;
  EXPECT_EQ(mem.title, "Message gardé en mémoire seulement");
  EXPECT_EQ(mem.where, "Mémoire de l'application (projet « aucune conservation »)");
  EXPECT_EQ(mem.detail, "");
  ASSERT_EQ(mem.stored.size(), 1u);
  EXPECT_EQ(mem.stored[0].where, "Mémoire de l'application");
  // The size is in bytes of the stored JSON: 28 ASCII characters plus two bytes for "é" make 30.
  // Had the message's "id":3 been kept, the figure would be larger.
  EXPECT_EQ(mem.stored[0].what, "le message (30 octets)");  // {"content":"é","role":"user"}
  EXPECT_EQ(mem.stored[0].form,
            "en clair, effacé à la fermeture de l'application ; rien n'est envoyé à la gateway "
            "pour le conserver");

  const auto& loc = *entries[1].local;
  EXPECT_EQ(loc.title, "Message conservé sur ce poste");
  EXPECT_EQ(loc.where, "history.db, dans le dossier de l'application");
  // The entry shows the first 48 characters of the sealed text, while the size given further down
  // is that of the whole text.
  EXPECT_EQ(loc.detail, enc.substr(0, 48) + "…");
  ASSERT_EQ(loc.stored.size(), 1u);
  EXPECT_EQ(loc.stored[0].where, "history.db (ce poste)");
  EXPECT_EQ(loc.stored[0].what, "le message (" + std::to_string(enc.size()) + " caractères chiffrés)");
  EXPECT_EQ(loc.stored[0].form,
            "chiffré avec la clé du projet ; rien n'est envoyé à la gateway pour le conserver");
}

TEST_F(Messages, LogTellsTheTruthWhenHistoryDbFellBackToMemory) {
  auto db = history::open_history_database(":memory:");
  ASSERT_TRUE(db);
  // The database is swapped before the conversation is made, so that the conversation and its
  // message land in the same one. The flag marks it as living in memory.
  stores_.database = std::make_shared<shell::HistoryDb>(std::move(*db), /*in_memory=*/true);
  const HistoryScope local = project("p-local", "local");
  const std::string conv = new_conversation(local);
  ASSERT_TRUE(save_chat_message(stores_, local, conv, parse(R"({"role":"user","content":"a"})")));
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = *entries[0].local;
  EXPECT_EQ(e.title, "Message gardé en mémoire seulement (history.db indisponible)");
  EXPECT_EQ(e.stored[0].where, "Mémoire de l'application");
  // The ordinary local entry says "ce poste" in its title and places; here none of these texts may
  // promise that the message stays on this computer.
  for (const auto* text : {&e.title, &e.where, &e.stored[0].where, &e.stored[0].form}) {
    EXPECT_EQ(text->find("ce poste"), std::string::npos) << *text;
  }
  EXPECT_NE(e.stored[0].form.find("effacé à la fermeture"), std::string::npos);
}

TEST_F(Messages, PlatformRepliesReadAsStored) {
  const HistoryScope scope = project("p-server", "server");
  platform_conversation("p-server", "c1");
  const std::string path = "/sessions/p-server/conversations/c1/messages";
  const struct {
    const char* name;
    Action reply;
    Json id;
    Json created_at;
    const char* error;  // the start of the failure text; nullptr: saved
  } cases[] = {
      {"no id, no time", Action::reply(200, Json::object()), nullptr, kNow, nullptr},
      {"time not a number", Action::reply(200, {{"id", "m-1"}, {"created_at", "hier"}}), "m-1",
       kNow, nullptr},
      {"not an object", Action::reply(200, Json::array()), nullptr, kNow, nullptr},
      {"integer time", Action::reply(200, {{"id", 8}, {"created_at", 7}}), 8, 7, nullptr},
      {"401", Action::reply(401, {{"error", "x"}}), nullptr, nullptr, "non authentifié"},
      {"503", Action::reply(503, {{"error", "maintenance"}}), nullptr, nullptr,
       "enregistrement de l’historique : 503 Service Unavailable : maintenance"},
      {"not JSON", Action::reply_raw(200, "<html>"), nullptr, nullptr,
       "enregistrement de l’historique : réponse de la gateway illisible : "},
  };
  // The cases share one conversation, and each sets up its reply just before its save. A JSON
  // reply with status 200 counts as saved even when it is unusable: the id is then null and the
  // time is the clock's. A body that is not JSON is a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().add_rule(Match::path("POST", path), c.reply);
    auto saved = save_chat_message(stores_, scope, "c1", parse(R"({"role":"user","content":"a"})"));
    if (c.error) {
      ASSERT_FALSE(saved);
      // Just the start is compared, because the text for an unreadable reply goes on with details
      // of the parse error.
      EXPECT_TRUE(saved.error().starts_with(c.error)) << saved.error();
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["id"], c.id);
    EXPECT_EQ((*saved)["created_at"], c.created_at);
  }
}

TEST_F(Messages, ConnectRetriesWaitTwoFourSix) {
  const HistoryScope scope = project("p-server", "server");
  platform_conversation("p-server", "c1");
  fake().fail_handshakes(3);
  auto saved = save_chat_message(stores_, scope, "c1", parse(R"({"role":"user","content":"a"})"));
  ASSERT_TRUE(saved) << saved.error();
  // The wait grows by two seconds with each failed attempt, and the fourth attempt succeeds
  // without a further wait.
  EXPECT_EQ(sleeper_.waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  auto entries = log_.snapshot();
  // Each attempt has its own log entry: three with an error, then the one that got a response.
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(entries[i].error) << i;
  ASSERT_TRUE(entries[3].response);
  EXPECT_EQ(entries[3].response->status, 200);
  // The failed handshakes never became requests, so the message reached the platform once and is
  // not doubled by the retries.
  EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(Messages, UnreachablePlatformAfterFourAttempts) {
  // The client is copied and the copy's address changed, then the copy is put into stores_, so the
  // original client stays as it was.
  auto down = std::make_shared<platform::PlatformClient>(*stores_.platform);
  down->base_url = testing::FakePlatform::refused_url();
  stores_.platform = down;
  const HistoryScope scope = project("p-server", "server");
  auto saved = save_chat_message(stores_, scope, "c1", parse(R"({"role":"user"})"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("enregistrement de l’historique : ")) << saved.error();
  auto created = create_conversation(stores_, scope);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("création de la conversation : ")) << created.error();
  // Saving and creating each make four attempts, which gives 2 × 4 = 8 entries. Waits fall between
  // attempts, so there are 2 × 3 = 6 of them.
  EXPECT_EQ(log_.size(), 8u);
  EXPECT_EQ(sleeper_.waits().size(), 6u);
  auto loaded = load_conversation_messages(stores_, scope, "c1");  // no retry
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("connexion à la gateway : ")) << loaded.error();
  // Loading tries once and adds a single entry, 8 + 1 = 9.
  EXPECT_EQ(log_.size(), 9u);
}

// A mode other than "server", "local" and "none" takes each operation's own default branch.
TEST_F(Messages, PlainProjectTakesTheDefaultBranches) {
  const HistoryScope plain = plain_project("p-plain");
  auto record = create_conversation(stores_, plain);  // memory store
  ASSERT_TRUE(record) << record.error();
  const std::string id = (*record)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Creating for this mode stays in the memory store, so the platform hears nothing of it.
  EXPECT_EQ(fake().requests().size(), 0u);
  stores_.memory->with([&](MemoryHistory::Projects& p) { EXPECT_EQ(p["p-plain"].size(), 1u); });

  // The conversation exists in the memory store, yet the save is refused: saving has its own
  // default branch and does not follow the one that created the conversation.
  auto saved = save_chat_message(stores_, plain, id, parse(R"({"role":"user"})"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "projet non chiffré");

  // Loading goes to the platform, whose plain messages pass unchanged.
  const Json plain_message = parse(R"({"id":5,"role":"user","content":"avant","created_at":1})");
  platform_conversation("p-plain", "c-old", Json::array({plain_message}));
  auto loaded = load_conversation_messages(stores_, plain, "c-old");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], plain_message);
}

}  // namespace
}  // namespace telva::history
