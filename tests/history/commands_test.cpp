// The six conversation commands through the dispatcher: their guards in order, what they change
// in the application state (and what they leave alone when they fail), their replies.
#include <gtest/gtest.h>

#include <set>

#include "history/commands.hpp"
#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "platform/records.hpp"
#include "platform/test_device.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"

namespace telva::history {
namespace {

using testing::Action;
using testing::Match;

enum class Cond { busy, project, token, platform, vault, blank };

std::string_view message_of(Cond c) {
  switch (c) {
    case Cond::busy: return shell::msg::kTurnRunning;
    case Cond::project: return shell::msg::kNoProject;
    case Cond::token: return platform::UNAUTHENTICATED;
    case Cond::platform: return shell::msg::kNotEnrolled;
    case Cond::vault: return shell::msg::kVaultLocked;
    case Cond::blank: return kBlankTitle;
  }
  return "";
}

class Commands : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    token_ = fake().token_for("marie");
    client_ = std::make_shared<platform::PlatformClient>(
        platform::test::device_platform(fake().base_url()));
    vault_ = std::make_shared<vault::UnlockedVault>(vault::Key32::random());
    open_project("p1", "none");
    set_state({});
  }

  // Opens a project of the given mode (its key in the vault; on the platform, the user's).
  void open_project(const std::string& id, const std::string& storage) {
    fake().patch_state({{"sessions", {{id, {{"owner", "marie"}}}}}});
    project_ = std::make_shared<platform::SessionInfo>();
    project_->id = id;
    project_->name = "Projet";
    project_->kind = "discussion";
    project_->storage = storage;
    project_->wrapped_key = vault::create_project_key(*vault_, id).wrapped_key;
    h_.state->project.set(project_);
  }

  // Every part of the state in place except the failing ones.
  void set_state(const std::set<Cond>& failing) {
    auto& s = *h_.state;
    s.turn.set(failing.contains(Cond::busy) ? std::make_shared<shell::TurnControl>() : nullptr);
    s.project.set(failing.contains(Cond::project) ? nullptr : project_);
    s.user.set(failing.contains(Cond::token)
                   ? std::nullopt
                   : std::optional<shell::UserSession>(shell::UserSession{token_, "marie", 0}));
    s.platform.set(failing.contains(Cond::platform) ? nullptr : client_);
    s.unlocked_vault.set(failing.contains(Cond::vault) ? nullptr : vault_);
  }

  HistoryStores stores() {
    return history_stores(*h_.state, client_, token_, vault_);
  }
  HistoryScope scope() { return history_scope_of_project(*project_); }

  testing::ShellHarness h_;
  std::string token_;
  std::shared_ptr<platform::PlatformClient> client_;
  std::shared_ptr<vault::UnlockedVault> vault_;
  std::shared_ptr<platform::SessionInfo> project_;
};

TEST_F(Commands, GuardsRefuseInOrder) {
  const struct {
    const char* command;
    const char* args;
    std::vector<Cond> guards;  // in the order they are checked
  } cases[] = {
      {"list_conversations", "{}", {Cond::project, Cond::token, Cond::platform, Cond::vault}},
      {"switch_conversation", R"({"conversationId":"c"})",
       {Cond::busy, Cond::project, Cond::token, Cond::platform, Cond::vault}},
      {"new_conversation", "{}", {Cond::busy, Cond::project}},
      // A blank title is refused before the later guards run.
      {"rename_conversation", R"({"conversationId":"c","title":" \t\u00a0"})",
       {Cond::project, Cond::blank}},
      {"rename_conversation", R"({"conversationId":"c","title":"T"})",
       {Cond::project, Cond::token, Cond::platform, Cond::vault}},
      {"delete_conversation", R"({"conversationId":"c"})",
       {Cond::busy, Cond::project, Cond::token, Cond::platform, Cond::vault}},
      {"rate_message", R"({"sessionId":"p1","messageId":1,"rating":"up"})",
       {Cond::token, Cond::platform}},
  };
  for (const auto& c : cases) {
    // Everything fails at first; each step mends the guard that refused.
    std::set<Cond> failing = {Cond::busy, Cond::project, Cond::token, Cond::platform, Cond::vault};
    for (Cond g : c.guards) {
      SCOPED_TRACE(std::string(c.command) + " refused by " + std::string(message_of(g)));
      set_state(failing);
      auto reply = h_.call(c.command, c.args);
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.body, message_of(g));
      failing.erase(g);
    }
  }
  EXPECT_TRUE(fake().requests().empty());
}

// Commands that may run during a turn, or without the parts they do not need, do run.
TEST_F(Commands, GuardsOnlyWhatEachCommandNeeds) {
  fake().patch_state({{"conversations", {{"p1", Json::array({{{"id", "c1"}}})}}},
                      {"messages", {{"c1", Json::array({{{"id", 1}, {"role", "user"}}})}}}});
  const struct {
    const char* command;
    const char* args;
    std::set<Cond> failing;
  } cases[] = {
      {"list_conversations", "{}", {Cond::busy}},
      {"rename_conversation", R"({"conversationId":"c","title":"T"})", {Cond::busy}},
      {"new_conversation", "{}", {Cond::token, Cond::platform, Cond::vault}},
      {"rate_message", R"({"sessionId":"p1","messageId":1,"rating":"up"})",
       {Cond::busy, Cond::project, Cond::vault}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    set_state(c.failing);
    auto reply = h_.call(c.command, c.args);
    EXPECT_TRUE(reply.ok) << reply.body;
  }
}

TEST_F(Commands, RenameTrimsAndListShowsIt) {
  auto record = create_conversation(stores(), scope());
  ASSERT_TRUE(record);
  const std::string id = (*record)["id"];
  auto renamed = h_.call("rename_conversation",
                         json::dump(Json{{"conversationId", id}, {"title", "\u00a0 Mon titre \t"}}));
  ASSERT_TRUE(renamed.ok) << renamed.body;
  EXPECT_EQ(renamed.body, "null");
  auto listed = h_.call("list_conversations");
  ASSERT_TRUE(listed.ok) << listed.body;
  EXPECT_EQ(listed.body, R"([{"id":")" + id + R"(","title":"Mon titre","created_at":)" +
                             json::dump(Json((*record)["created_at"])) +
                             R"(,"updated_at":)" + json::dump(Json((*record)["updated_at"])) +
                             R"(,"message_count":0,"estimated_cost_eur":0.0}])");
  // An id that names no conversation changes nothing and succeeds.
  EXPECT_TRUE(h_.call("rename_conversation", R"({"conversationId":"x","title":"T"})").ok);
}

TEST_F(Commands, RenameOnThePlatformSendsTheSealedTitle) {
  open_project("p2", "server");
  fake().patch_state({{"conversations", {{"p2", Json::array({{{"id", "c7"}, {"title", "old"}}})}}}});
  auto reply = h_.call("rename_conversation", R"({"conversationId":"c7","title":"Nouveau nom"})");
  ASSERT_TRUE(reply.ok) << reply.body;
  auto patches = fake().requests_to("/sessions/p2/conversations/c7");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  ASSERT_TRUE(patches[0].json);
  ASSERT_EQ(patches[0].json->size(), 1u);
  const std::string sealed = (*patches[0].json)["title"];
  EXPECT_EQ(vault::open_or_fallback(*vault_, "p2", std::nullopt, sealed, "?"), "Nouveau nom");

  fake().add_rule(Match::path("PATCH", "/sessions/p2/conversations/c7"),
                  Action::reply(401, Json::object()));
  EXPECT_EQ(h_.call("rename_conversation", R"({"conversationId":"c7","title":"X"})").body,
            "non authentifié");
}

TEST_F(Commands, SwitchSetsTheCurrentConversationOnlyOnSuccess) {
  open_project("p3", "local");
  auto s = stores();
  auto record = create_conversation(s, scope());
  ASSERT_TRUE(record);
  const std::string good = (*record)["id"];
  ASSERT_TRUE(save_chat_message(s, scope(), good, Json{{"role", "user"}, {"content", "Bonjour"}}));
  auto bad_record = create_conversation(s, scope());
  ASSERT_TRUE(bad_record);
  const std::string bad = (*bad_record)["id"];
  ASSERT_TRUE(save_chat_message(s, scope(), bad, Json{{"content", "sans rôle"}}));

  h_.state->conversation_id.set("avant");
  auto failed = h_.call("switch_conversation", json::dump(Json{{"conversationId", bad}}));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "historique illisible : missing field `role`");
  EXPECT_EQ(h_.state->conversation_id.get(), "avant");

  set_state({Cond::busy});
  EXPECT_EQ(h_.call("switch_conversation", json::dump(Json{{"conversationId", good}})).body,
            shell::msg::kTurnRunning);
  EXPECT_EQ(h_.state->conversation_id.get(), "avant");
  set_state({});

  auto switched = h_.call("switch_conversation", json::dump(Json{{"conversationId", good}}));
  ASSERT_TRUE(switched.ok) << switched.body;
  EXPECT_TRUE(switched.body.starts_with(R"([{"role":"user","content":"Bonjour","id":1,"created_at":)"))
      << switched.body;
  EXPECT_EQ(h_.state->conversation_id.get(), good);

  // An id the store does not hold loads as no messages and becomes the current one.
  auto unknown = h_.call("switch_conversation", R"({"conversationId":"inconnue"})");
  ASSERT_TRUE(unknown.ok) << unknown.body;
  EXPECT_EQ(unknown.body, "[]");
  EXPECT_EQ(h_.state->conversation_id.get(), "inconnue");

  // A platform failure changes nothing either.
  open_project("p4", "server");
  auto refused = h_.call("switch_conversation", R"({"conversationId":"c-absente"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "404 Not Found : conversation introuvable");
  EXPECT_EQ(h_.state->conversation_id.get(), "inconnue");
}

TEST_F(Commands, DeleteClearsOnlyTheCurrentConversation) {
  auto s = stores();
  const std::string a = (*create_conversation(s, scope()))["id"];
  const std::string b = (*create_conversation(s, scope()))["id"];
  h_.state->conversation_id.set(a);
  ASSERT_TRUE(h_.call("delete_conversation", json::dump(Json{{"conversationId", b}})).ok);
  EXPECT_EQ(h_.state->conversation_id.get(), a);
  ASSERT_TRUE(h_.call("delete_conversation", json::dump(Json{{"conversationId", a}})).ok);
  EXPECT_EQ(h_.state->conversation_id.get(), std::nullopt);
  EXPECT_EQ(h_.call("list_conversations").body, "[]");
  // Unknown ids delete nothing and succeed.
  EXPECT_TRUE(h_.call("delete_conversation", R"({"conversationId":"x"})").ok);

  // On the platform, a 401 keeps the conversation (and the current one).
  open_project("p5", "server");
  fake().patch_state({{"conversations", {{"p5", Json::array({{{"id", "c1"}}})}}}});
  h_.state->conversation_id.set("c1");
  fake().add_rule(Match::path("DELETE", "/sessions/p5/conversations/c1"),
                  Action::reply(401, Json::object()));
  EXPECT_EQ(h_.call("delete_conversation", R"({"conversationId":"c1"})").body, "non authentifié");
  EXPECT_EQ(h_.state->conversation_id.get(), "c1");
  EXPECT_EQ(fake().state()["conversations"]["p5"].size(), 1u);
  ASSERT_TRUE(h_.call("delete_conversation", R"({"conversationId":"c1"})").ok);
  EXPECT_EQ(fake().state()["conversations"]["p5"].size(), 0u);
  EXPECT_EQ(h_.state->conversation_id.get(), std::nullopt);
}

TEST_F(Commands, NewConversationOnlyClearsTheCurrentOne) {
  h_.state->conversation_id.set("c1");
  auto reply = h_.call("new_conversation");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(h_.state->conversation_id.get(), std::nullopt);
  EXPECT_TRUE(h_.call("new_conversation").ok);  // none was current
  stores().memory->with([](MemoryHistory::Projects& p) { EXPECT_TRUE(p.empty()); });
}

TEST_F(Commands, RateMessage) {
  fake().patch_state(
      {{"conversations", {{"p9", Json::array({{{"id", "c1"}}})}}},
       {"sessions", {{"p9", {{"owner", "marie"}}}}},
       {"messages", {{"c1", Json::array({{{"id", 41}, {"role", "assistant"}, {"feedback", "up"}}})}}}});
  auto reply = h_.call("rate_message", R"({"sessionId":"p9","messageId":41,"rating":null})");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(reply.body, "null");
  auto sent = fake().requests_to("/sessions/p9/messages/41/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].body, R"({"rating":null})");
  EXPECT_TRUE(fake().state()["messages"]["c1"][0]["feedback"].is_null());

  ASSERT_TRUE(h_.call("rate_message", R"({"sessionId":"p9","messageId":41,"rating":"down"})").ok);
  EXPECT_EQ(fake().state()["messages"]["c1"][0]["feedback"], "down");

  auto fraction = h_.call("rate_message", R"({"sessionId":"p9","messageId":41.5,"rating":"up"})");
  EXPECT_FALSE(fraction.ok);
  auto missing = h_.call("rate_message", R"({"sessionId":"p9","messageId":7,"rating":"up"})");
  EXPECT_EQ(missing.body, "404 Not Found : message introuvable");
  // An id that cannot name a path segment is never sent.
  EXPECT_FALSE(h_.call("rate_message", R"({"sessionId":"..","messageId":1,"rating":"up"})").ok);
  EXPECT_EQ(fake().requests_to("/sessions/p9/messages/41/feedback").size(), 2u);
  EXPECT_EQ(fake().requests().size(), 3u);
}

}  // namespace
}  // namespace telva::history
