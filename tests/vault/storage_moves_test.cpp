// Moving a project's history while the rest of the application goes on: a move runs alone on
// its project (no message saved into it, no second move of it meanwhile), and whatever stops
// it half-way, a retry or the next opening of the project finishes it without losing or
// doubling a message.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "history/moving.hpp"
#include "shell/history_gate.hpp"
#include "storage_fixture.hpp"
#include "support/shell_harness.hpp"

namespace telva::vault {
namespace {

namespace model = testing::model;
using test::Shown;
using test::StorageModes;
using testing::Action;
using testing::Match;

class StorageMoves : public StorageModes {
 protected:
  void SetUp() override {
    StorageModes::SetUp();
    enable_turns();
  }
  shell::Reply call(const std::string& name, const Json& args = Json::object()) {
    return h.call(name, json::dump(args));
  }
  // The id of the project's conversation with that title in the store of `storage`.
  std::string conversation_titled(const std::string& id, const std::string& storage,
                                  const std::string& title) {
    auto list = history::list_project_conversations(stores(), scope(id, storage));
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& c : *list) {
        if (c["title"] == title) return c["id"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no conversation " << title;
    return {};
  }
};

// While a move of the project waits on the platform, every write of that project is refused
// with the same French text (nothing is stored that the end of the move would erase), and so is
// a second move of it; another project moves meanwhile. Once the move is over, the project
// takes messages again, in its new store.
TEST_F(StorageMoves, WhileAMoveRunsItsProjectTakesNoWriteAndNoSecondMove) {
  add_project("p1", "local");
  seed("p1", "local");
  add_project("p2", "none");
  const std::string budget = conversation_titled("p1", "local", "budget");
  open_as_current("p1", budget);
  fake().add_rule(Match::path("PATCH", "/sessions/p1/storage"), Action::pass().hold("move"));

  testing::AnswerProbe moving;
  ASSERT_TRUE(h.invoke("set_project_storage", R"({"sessionId":"p1","storage":"server"})", moving));
  ASSERT_TRUE(fake().wait_held("move"));

  fake().queue_model({model::answer("Réponse pendant le déplacement")});
  const struct {
    const char* command;
    Json args;
  } refused[] = {
      {"send_message", {{"content", "écrit pendant le déplacement"}}},
      {"stop_workflow", {{"title", "Plan"}}},
      {"rename_conversation", {{"conversationId", budget}, {"title", "Renommée"}}},
      {"delete_conversation", {{"conversationId", budget}}},
      {"set_project_storage", {{"sessionId", "p1"}, {"storage", "none"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, shell::msg::kHistoryMoving);
  }
  auto other = call("set_project_storage", {{"sessionId", "p2"}, {"storage", "local"}});
  EXPECT_TRUE(other.ok) << other.body;

  fake().release("move");
  auto done = moving.wait();
  ASSERT_TRUE(done && done->ok) << (done ? done->body : "no answer");
  EXPECT_EQ(shown_in("p1", "server"), seeded_shown());
  EXPECT_EQ(local_conversations("p1"), 0);
  EXPECT_TRUE(fake().requests_to("/v1/chat/completions").empty());

  auto sent = call("send_message", {{"content", "après"}});
  ASSERT_TRUE(sent.ok) << sent.body;
  Shown expected = seeded_shown();
  expected.emplace_back("après",
                        std::vector<std::string>{"après", "Réponse pendant le déplacement"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown_in("p1", "server"), expected);
}

// A stopped turn may still be saving its last messages: the project does not move until it has
// finished (the running turn itself is refused by the busy guard), and a move afterwards carries
// everything the turn stored.
TEST_F(StorageMoves, AMoveWaitsUntilAStoppedTurnHasSavedItsLastMessage) {
  add_project("p1", "local");
  seed("p1", "local");
  open_as_current("p1");
  Json held_answer = model::answer("Réponse tardive");
  held_answer["hold"] = "model";
  fake().queue_model({held_answer});

  testing::AnswerProbe turn;
  ASSERT_TRUE(h.invoke("send_message", R"({"content":"Question"})", turn));
  ASSERT_TRUE(fake().wait_held("model"));

  auto busy = call("set_project_storage", {{"sessionId", "p1"}, {"storage", "server"}});
  EXPECT_EQ(busy.body, shell::msg::kTurnRunning);
  ASSERT_TRUE(call("cancel_message").ok);
  auto writing = call("set_project_storage", {{"sessionId", "p1"}, {"storage", "server"}});
  EXPECT_FALSE(writing.ok);
  EXPECT_EQ(writing.body, shell::msg::kHistoryWriting);
  EXPECT_EQ(platform_storage("p1"), "local");

  fake().release("model");
  ASSERT_TRUE(turn.wait());
  const Shown before = shown_in("p1", "local");
  ASSERT_EQ(before.size(), 3u);  // the two seeded conversations and the turn's

  auto moved = call("set_project_storage", {{"sessionId", "p1"}, {"storage", "server"}});
  ASSERT_TRUE(moved.ok) << moved.body;
  EXPECT_EQ(shown_in("p1", "server"), before);
  EXPECT_EQ(local_conversations("p1"), 0);
}

// Whatever a failed move leaves, the open project holds the mode the platform records, so
// that its next messages go where it reads from: a move that failed after the platform
// recorded the new mode (and could not take it back) leaves the project in that mode, its
// conversation deselected; one that changed nothing leaves project and conversation as they
// were. The error says which (reopen the project, or try again); the next opening then
// finishes the move.
TEST_F(StorageMoves, AFailedMoveLeavesTheOpenProjectInTheModeThePlatformRecords) {
  const struct {
    const char* name;
    bool update_kept;  // the platform keeps "server"
  } cases[] = {{"import and restoring the mode fail", true}, {"storage update refused", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    add_project(id, "local");
    seed(id, "local");
    const std::string budget = conversation_titled(id, "local", "budget");
    open_as_current(id, budget);
    const std::string storage_path = "/sessions/" + id + "/storage";
    if (c.update_kept) {
      fake().add_rule(Match::path("POST", "/sessions/" + id + "/conversations/import"),
                      Action::reply(503, {{"error", "occupé"}}));
      fake().add_rule(Match::path("PATCH", storage_path), Action::pass());
    }
    fake().add_rule(Match::path("PATCH", storage_path), Action::reply(500, {{"error", "non"}}));

    auto r = call("set_project_storage", {{"sessionId", id}, {"storage", "server"}});
    EXPECT_FALSE(r.ok);
    // The error says what to do now.
    EXPECT_TRUE(r.body.ends_with(" — " + std::string(c.update_kept ? kMoveToFinish : kMoveNotMade)))
        << r.body;
    const std::string mode = c.update_kept ? "server" : "local";
    EXPECT_EQ(platform_storage(id), mode);
    auto current = h.state->project.get();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->storage, mode);
    EXPECT_EQ(current->name, "Projet " + id);
    EXPECT_EQ(h.state->conversation_id.get(),
              c.update_kept ? std::nullopt : std::optional<std::string>(budget));

    auto opened = call("switch_work_session", {{"sessionId", id}});
    ASSERT_TRUE(opened.ok) << opened.body;
    EXPECT_EQ(shown_in(id, mode), seeded_shown());
    if (c.update_kept) {
      EXPECT_EQ(local_conversations(id), 0);
    }
  }
}

// A storage update whose answer is lost after the platform recorded it is a done update: the
// move goes on to its end and answers the record.
TEST_F(StorageMoves, AStorageUpdateWhoseAnswerIsLostStillEndsTheMove) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"local", "server"}, {"none", "server"}, {"server", "local"},
               {"none", "local"},   {"local", "none"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const std::string id = "u" + std::to_string(++n);
    add_project(id, c.from);
    seed(id, c.from);
    fake().add_rule(Match::path("PATCH", "/sessions/" + id + "/storage"), Action::partial(0));

    auto r = call("set_project_storage", {{"sessionId", id}, {"storage", c.to}});
    ASSERT_TRUE(r.ok) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["storage"], c.to);
    if (std::string(c.to) != "none") {
      EXPECT_EQ(shown_in(id, c.to), seeded_shown());
    }
    if (std::string(c.to) != "local") {
      EXPECT_EQ(local_conversations(id), 0);
    }
    EXPECT_EQ(memory_conversations(id), 0u);
  }
}


// A move whose outcome is unknown: the platform takes "local" but its answer is lost, and its
// project list cannot be read just then, so this computer cannot tell which store the project's
// history is in. Until the project is opened again, no command stores anything into it (a
// message sent now would land in a store that is being left); the refusal says so. Opening it
// reads the platform's record and finishes the move; the next message then goes to the new store
// and survives a move back.
TEST_F(StorageMoves, AMoveOfUnknownOutcomeTakesNoWriteUntilTheProjectIsOpenedAgain) {
  add_project("p1", "server");
  seed("p1", "server");
  const std::string budget = conversation_titled("p1", "server", "budget");
  open_as_current("p1", budget);
  fake().add_rule(Match::path("PATCH", "/sessions/p1/storage"), Action::partial(0));
  fake().add_rule(Match::path("GET", "/sessions"), Action::pass());  // the move's own reading
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply(503, {{"error", "occupé"}}), 2);

  auto moved = call("set_project_storage", {{"sessionId", "p1"}, {"storage", "local"}});
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(platform_storage("p1"), "local");

  fake().queue_model({model::answer("Réponse perdue")});
  const struct {
    const char* command;
    Json args;
  } refused[] = {
      {"send_message", {{"content", "écrit sans savoir où"}}},
      {"rename_conversation", {{"conversationId", budget}, {"title", "Renommée"}}},
      {"delete_conversation", {{"conversationId", budget}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, shell::msg::kHistoryUnsettled);
  }
  EXPECT_TRUE(fake().requests_to("/v1/chat/completions").empty());
  EXPECT_EQ(shown_in("p1", "local"), seeded_shown());

  auto opened = call("switch_work_session", {{"sessionId", "p1"}});
  ASSERT_TRUE(opened.ok) << opened.body;
  EXPECT_EQ(h.state->project.get()->storage, "local");
  ASSERT_TRUE(call("new_conversation").ok);
  auto sent = call("send_message", {{"content", "après"}});
  ASSERT_TRUE(sent.ok) << sent.body;
  Shown expected = seeded_shown();
  expected.emplace_back("après", std::vector<std::string>{"après", "Réponse perdue"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown_in("p1", "local"), expected);

  auto back = call("set_project_storage", {{"sessionId", "p1"}, {"storage", "server"}});
  ASSERT_TRUE(back.ok) << back.body;
  EXPECT_EQ(shown_in("p1", "server"), expected);
  EXPECT_EQ(local_conversations("p1"), 0);
}


// A move stopped the way a kill stops it, after the platform recorded "server" and before the
// history was sent: opening the project finishes the move, and while that fails (the platform
// refuses the import) the project shows but takes no write; the next opening that finishes it
// lets the message through, after the history it follows.
TEST_F(StorageMoves, AnOpeningThatCannotFinishAStoppedMoveKeepsTheProjectFromWrites) {
  add_project("p1", "local");
  seed("p1", "local");
  history::HistoryStores s = stores();
  s.on_step = [](std::string_view step) {
    if (step == "import") throw std::runtime_error("arrêt");
  };
  EXPECT_THROW((void)change_storage_mode(s, "p1", "server"), std::runtime_error);
  ASSERT_EQ(platform_storage("p1"), "server");

  fake().add_rule(Match::path("POST", "/sessions/p1/conversations/import"),
                  Action::reply(503, {{"error", "occupé"}}));
  ASSERT_TRUE(call("switch_work_session", {{"sessionId", "p1"}}).ok);
  fake().queue_model({model::answer("Réponse")});
  auto refused = call("send_message", {{"content", "après"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, shell::msg::kHistoryUnsettled);
  EXPECT_TRUE(fake().requests_to("/v1/chat/completions").empty());

  ASSERT_TRUE(call("switch_work_session", {{"sessionId", "p1"}}).ok);
  EXPECT_EQ(local_conversations("p1"), 0);
  ASSERT_TRUE(call("new_conversation").ok);
  auto sent = call("send_message", {{"content", "après"}});
  ASSERT_TRUE(sent.ok) << sent.body;
  Shown expected = seeded_shown();
  expected.emplace_back("après", std::vector<std::string>{"après", "Réponse"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown_in("p1", "server"), expected);
}


// A failed move whose outcome the platform's list tells, but that left the history in the
// store the project is leaving (the import failed, and so did giving the former mode back):
// the project follows the platform's "server" and takes no write until an opening has sent
// that history; what was written after it is then kept too.
TEST_F(StorageMoves, AFailedMoveThatLeftHistoryBehindTakesNoWriteUntilTheProjectIsOpenedAgain) {
  add_project("p1", "local");
  seed("p1", "local");
  open_as_current("p1");
  fake().add_rule(Match::path("POST", "/sessions/p1/conversations/import"),
                  Action::reply(503, {{"error", "occupé"}}));
  fake().add_rule(Match::path("PATCH", "/sessions/p1/storage"), Action::pass());
  fake().add_rule(Match::path("PATCH", "/sessions/p1/storage"),
                  Action::reply(500, {{"error", "non"}}));
  EXPECT_FALSE(call("set_project_storage", {{"sessionId", "p1"}, {"storage", "server"}}).ok);
  EXPECT_EQ(h.state->project.get()->storage, "server");
  EXPECT_EQ(local_conversations("p1"), 2);

  auto refused = call("send_message", {{"content", "après"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, shell::msg::kHistoryUnsettled);

  ASSERT_TRUE(call("switch_work_session", {{"sessionId", "p1"}}).ok);
  ASSERT_TRUE(call("new_conversation").ok);
  fake().queue_model({model::answer("Réponse")});
  ASSERT_TRUE(call("send_message", {{"content", "après"}}).ok);
  Shown expected = seeded_shown();
  expected.emplace_back("après", std::vector<std::string>{"après", "Réponse"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown_in("p1", "server"), expected);
  EXPECT_EQ(local_conversations("p1"), 0);
}


// A move of a "none" project to "local" stopped after its copy into history.db, before the
// platform heard of it. Opening the project takes the copy back while the memory store still
// holds those conversations; once the memory store is gone (the application ended, or the user
// signed out), the copy is all that is left of them: it stays, the window says so, and moving
// the project to "local" from here shows each of them once.
TEST_F(StorageMoves, AStoppedMoveOutOfMemoryKeepsItsCopyWhenTheMemoryIsGone) {
  for (const bool memory_gone : {false, true}) {
    SCOPED_TRACE(memory_gone ? "memory gone" : "memory kept");
    const std::string id = memory_gone ? "p2" : "p1";
    add_project(id, "none");
    seed(id, "none");
    history::HistoryStores s = stores();
    s.on_step = [](std::string_view step) {
      if (step == "storage update") throw test::Stop{};
    };
    EXPECT_THROW((void)change_storage_mode(s, id, "local"), test::Stop);
    ASSERT_EQ(platform_storage(id), "none");
    if (memory_gone) history::drop_memory_conversations(*history::memory_store(*h.state), id);

    auto opened = call("switch_work_session", {{"sessionId", id}});
    ASSERT_TRUE(opened.ok) << opened.body;
    auto reply = json::parse(opened.body);
    ASSERT_TRUE(reply);
    if (memory_gone) {
      EXPECT_EQ((*reply)["kept_here"], history::kept_here_notice(2, "none"));
      EXPECT_EQ(shown_in(id, "local"), seeded_shown()) << "the copy stays";
      auto back = call("set_project_storage", {{"sessionId", id}, {"storage", "local"}});
      ASSERT_TRUE(back.ok) << back.body;
      EXPECT_EQ(shown_in(id, "local"), seeded_shown());
    } else {
      EXPECT_FALSE(reply->contains("kept_here"));
      EXPECT_EQ(local_conversations(id), 0) << "the copy taken back";
      EXPECT_EQ(shown_in(id, "none"), seeded_shown());
    }
  }
}

// The platform's record alone says that a project whose history this computer keeps is in
// another mode: another computer moved it (with its own history), a move from here was taken
// back before another computer moved it, or the platform just says so. Without a move noted here, opening the project erases nothing and
// sends nothing: the history stays in history.db, the project opens in the platform's mode, and
// the reply carries the line the window shows. Moving the project to "local" from here then shows
// every conversation once, and the line goes.
TEST_F(StorageMoves, APlatformModeThisComputerDidNotSetErasesAndSendsNothing) {
  // A conversation written on the platform by another client.
  const auto written_elsewhere = [&](const std::string& id, const std::string& topic) {
    const auto s = scope(id, "server");
    auto conv = history::create_conversation(stores(), s);
    ASSERT_TRUE(conv) << conv.error();
    const std::string cid = (*conv)["id"].get<std::string>();
    ASSERT_TRUE(history::save_chat_message(stores(), s, cid,
                                           Json{{"role", "user"}, {"content", topic}}, topic));
    ASSERT_TRUE(history::save_chat_message(
        stores(), s, cid, Json{{"role", "assistant"}, {"content", "re " + topic}}));
  };
  const auto said = [&](const std::string& id, const std::string& mode) {
    add_project(id, "local");
    seed(id, "local");
    fake().patch_state({{"sessions", {{id, {{"storage", mode}}}}}});
  };
  const struct {
    const char* name;
    const char* mode;
    bool elsewhere;  // the platform holds another computer's "rapport"
    std::function<void(const std::string&)> arrange;
  } cases[] = {
      {"the platform alone says none", "none", false, [&](const std::string& id) { said(id, "none"); }},
      {"the platform alone says server", "server", false,
       [&](const std::string& id) { said(id, "server"); }},
      {"another computer moved the project to the platform", "server", true,
       [&](const std::string& id) {
         said(id, "server");
         written_elsewhere(id, "rapport");
       }},
      {"a move to the platform from here was taken back, then another computer moved it", "server",
       true,
       [&](const std::string& id) {
         add_project(id, "local");
         seed(id, "local");
         fake().add_rule(Match::path("POST", "/sessions/" + id + "/conversations/import"),
                         Action::reply(503, {{"error", "occupé"}}));
         EXPECT_FALSE(call("set_project_storage", {{"sessionId", id}, {"storage", "server"}}).ok);
         ASSERT_EQ(platform_storage(id), "local");
         fake().patch_state({{"sessions", {{id, {{"storage", "server"}}}}}});
         written_elsewhere(id, "rapport");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    c.arrange(id);
    const std::size_t on_platform = platform_conversations(id);
    const std::size_t before = fake().requests().size();

    for (int opening = 0; opening < 2; ++opening) {
      auto opened = call("switch_work_session", {{"sessionId", id}});
      ASSERT_TRUE(opened.ok) << opened.body;
      auto reply = json::parse(opened.body);
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["kept_here"], history::kept_here_notice(2, c.mode));
      EXPECT_EQ(h.state->project.get()->storage, c.mode);
      EXPECT_EQ((*reply)["session"]["storage"], c.mode) << "the window shows the platform's mode";
      EXPECT_EQ(shown_in(id, "local"), seeded_shown()) << "kept here";
    }
    const auto requests = fake().requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method != "GET") {
        ADD_FAILURE() << "sent " << requests[i].method << " " << requests[i].path;
      }
    }
    EXPECT_EQ(platform_conversations(id), on_platform);

    auto back = call("set_project_storage", {{"sessionId", id}, {"storage", "local"}});
    ASSERT_TRUE(back.ok) << back.body;
    Shown expected = seeded_shown();
    if (c.elsewhere) {
      expected.emplace_back("rapport", std::vector<std::string>{"rapport", "re rapport"});
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(shown_in(id, "local"), expected);
    auto opened = call("switch_work_session", {{"sessionId", id}});
    ASSERT_TRUE(opened.ok) << opened.body;
    EXPECT_FALSE(json::parse(opened.body)->contains("kept_here"));
  }
}

// A project kept "local" by another computer, of which this computer holds nothing: its opening
// shows the platform's mode and says in one line where its conversations are, with no step to
// offer; once this computer keeps a conversation of it, the line goes.
TEST_F(StorageMoves, AProjectKeptOnAnotherComputerSaysSoWhereNothingOfItIsKept) {
  add_project("p1", "server");
  seed("p1", "server");
  fake().patch_state({{"sessions", {{"p1", {{"storage", "local"}}}}}});
  auto opened = call("switch_work_session", {{"sessionId", "p1"}});
  ASSERT_TRUE(opened.ok) << opened.body;
  auto reply = json::parse(opened.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["session"]["storage"], "local");
  EXPECT_EQ((*reply)["kept_here"], history::kKeptElsewhere);
  EXPECT_FALSE(reply->contains("kept_here_action"));
  EXPECT_EQ((*reply)["conversations"], Json::array());

  auto conv = history::create_conversation(stores(), scope("p1", "local"));
  ASSERT_TRUE(conv) << conv.error();
  opened = call("switch_work_session", {{"sessionId", "p1"}});
  ASSERT_TRUE(opened.ok) << opened.body;
  EXPECT_FALSE(json::parse(opened.body)->contains("kept_here"));
}

}  // namespace
}  // namespace telva::vault
