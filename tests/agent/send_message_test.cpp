// send_message through the dispatcher, end to end over the fake platform and its scripted
// model, on each of the three stores.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "agent/turn.hpp"
#include "agent/turn_commands.hpp"
#include "platform/records.hpp"
#include "platform/test_device.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::agent {
namespace {

namespace model = testing::model;
using testing::Action;
using testing::Match;
using testing::Pki;

// Gives each test a signed-in shell wired to the fake platform. Tests open a project, queue the
// model's answers, send through the dispatcher, then look at the reply, the shell state and the
// requests the fake recorded.
class SendMessage : public testing::FakePlatformTest {
 public:
  // The base set-up comes first because fake() supplies the address and token used here. sign_in()
  // comes last, since it puts the token, client and vault made above it into the state.
  void SetUp() override {
    FakePlatformTest::SetUp();
    h.env.set("AUTH_PROXY_URL", fake().base_url());
    h.env.set("AUTH_PROXY_CERT", Pki::client_cert());
    h.env.set("AUTH_PROXY_KEY", Pki::client_key());
    h.env.set("AUTH_PROXY_CA", Pki::ca());
    token = fake().token_for("marie");
    client = std::make_shared<platform::PlatformClient>(
        platform::test::device_platform(fake().base_url()));
    vault = std::make_shared<vault::UnlockedVault>(vault::Key32::random());
    sign_in();
  }

  // Signed in, enrolled, vault unlocked.
  void sign_in() {
    h.state->user.set(shell::UserSession{token, "marie", 0});
    h.state->platform.set(client);
    h.state->unlocked_vault.set(vault);
  }

  // Opens a project of that storage mode, owned by the user on the platform.
  std::shared_ptr<platform::SessionInfo> open_project(const std::string& id,
                                                      const std::string& storage,
                                                      const std::string& kind = "discussion") {
    // The platform has to know the session, its owner and its storage mode, in agreement with the
    // SessionInfo put in the shell state below.
    fake().patch_state({{"sessions", {{id, {{"owner", "marie"}, {"storage", storage}}}}}});
    auto p = std::make_shared<platform::SessionInfo>();
    p->id = id;
    p->name = "Projet";
    p->kind = kind;
    p->storage = storage;
    p->model = "modele-test";
    // The project key is wrapped by the same vault that sign_in() unlocks; with another vault the
    // turn could not unwrap it.
    p->wrapped_key = vault::create_project_key(*vault, id).wrapped_key;
    h.state->project.set(p);
    // Drops the previous project's conversation and cached set-up, so that a test which opens
    // several projects starts each one with neither.
    h.state->conversation_id.set(std::nullopt);
    h.state->agent_context.clear();
    return p;
  }

  shell::Reply send(const Json& args) { return h.call("send_message", json::dump(args)); }
  // A failed reply is recorded as a test failure and parsed as "null", so the caller goes on with
  // a null value instead of an error text that is not JSON.
  Json ok(const shell::Reply& r) {
    EXPECT_TRUE(r.ok) << r.body;
    auto v = json::parse_value(r.ok ? r.body : "null");
    return v ? *v : Json();
  }
  // A message without a role shows as "?". The null that ok() returns after a failure gives an
  // empty list, so the comparison fails with a readable difference.
  std::vector<std::string> roles(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.value("role", "?"));
    return out;
  }
  std::vector<testing::RecordedRequest> model_requests() {
    return fake().requests_to("/v1/chat/completions");
  }

  testing::ShellHarness h;
  std::string token;
  std::shared_ptr<platform::PlatformClient> client;
  std::shared_ptr<vault::UnlockedVault> vault;
};

using Roles = std::vector<std::string>;

TEST_F(SendMessage, AnswersTheReloadedConversationOnEachStore) {
  // The loop variable is a std::string, not a const char*, because "p-" + storage below has to
  // concatenate.
  for (const std::string storage : {"none", "local", "server"}) {
    SCOPED_TRACE(storage);
    // The request counts below start from one on each pass, so the fake is reset first. The token
    // is then taken again and the user set with it, before open_project() registers the session.
    fake().reset();
    token = fake().token_for("marie");
    h.state->user.set(shell::UserSession{token, "marie", 0});
    open_project("p-" + storage, storage);
    // One answer for each of the two sends, used in this order.
    fake().queue_model({model::answer("Bonjour ! Que puis-je faire ?"), model::answer("Voilà.")});

    Json first = ok(send({{"content", "  Bonjour\n  l'assistant  "}}));
    EXPECT_EQ(roles(first), (Roles{"user", "assistant"}));
    EXPECT_EQ(first[0]["content"], "  Bonjour\n  l'assistant  ");
    EXPECT_EQ(first[1]["content"], "Bonjour ! Que puis-je faire ?");
    // Kept to check that the second send stays in the conversation the first one created, and that
    // the model request named it in its header.
    const auto conversation = h.state->conversation_id.get();
    ASSERT_TRUE(conversation);
    // A turn that succeeds leaves its set-up cached for the next one and clears the running turn.
    EXPECT_TRUE(h.state->agent_context.has_value());
    EXPECT_FALSE(h.state->turn.has_value());

    // The model saw the system prompt and the question, with the project's ids.
    auto requests = model_requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json& sent = (*requests[0].json)["messages"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_EQ(sent[1], (Json{{"role", "user"}, {"content", "  Bonjour\n  l'assistant  "}}));
    EXPECT_EQ(requests[0].header("X-Conversation-Id"), *conversation);
    EXPECT_EQ(requests[0].header("X-Session-Id"), "p-" + storage);
    EXPECT_EQ((*requests[0].json)["model"], "modele-test");

    // A second message continues the same conversation with its history.
    Json second = ok(send({{"content", "Et ensuite ?"}}));
    EXPECT_EQ(roles(second), (Roles{"user", "assistant", "user", "assistant"}));
    EXPECT_EQ(h.state->conversation_id.get(), conversation);
    requests = model_requests();
    ASSERT_EQ(requests.size(), 2u);
    // Four messages: the system prompt, the first question, its answer and the new question.
    EXPECT_EQ((*requests[1].json)["messages"].size(), 4u);

    // The conversation took its title from the first message only.
    Json listed = ok(h.call("list_conversations"));
    ASSERT_EQ(listed.size(), 1u);
    // The message began "  Bonjour\n  l'assistant  ". The title keeps its first line without the
    // leading blanks, while the stored content above is unchanged.
    EXPECT_EQ(listed[0]["title"], "Bonjour");
  }
}

TEST_F(SendMessage, TheUserMessageIsStoredBeforeTheModelIsCalled) {
  // Server storage makes each history write a request, so the writes and the model call can be put
  // in order from one recorded list.
  open_project("p1", "server");
  fake().queue_model({model::answer("ok")});
  ok(send({{"content", "Question"}}));
  std::vector<std::string> order;
  for (const auto& r : fake().requests()) {
    // Reads such as loading the history are left out, so their number and place do not affect the
    // order checked below.
    if (r.path == "/v1/chat/completions" || r.method == "POST") order.push_back(r.method + " " + r.path);
  }
  // Creation of the conversation, the user's message, the model call and at least one later POST.
  // If the message were stored after the call, a failing model would lose the question.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "POST /sessions/p1/conversations");
  EXPECT_TRUE(order[1].starts_with("POST /sessions/p1/conversations/") &&
              order[1].ends_with("/messages"));
  EXPECT_EQ(order[2], "POST /v1/chat/completions");
}

TEST_F(SendMessage, ImagesAndWorkflowKeysAreStoredWhileTheModelGetsContentParts) {
  open_project("p1", "local");
  const std::string image = "data:image/png;base64,iVBORw0KGgo=";
  fake().queue_model({model::answer("Une image.")});
  // Empty content is accepted here alongside an image and workflow keys. The note holds blanks
  // alone, so its key must be missing from the stored message.
  Json reply = ok(send({{"content", ""},
                        {"images", {image}},
                        {"workflowId", "wf-1"},
                        {"workflowTitle", "Revue"},
                        {"workflowNote", "   "}}));
  ASSERT_EQ(roles(reply), (Roles{"user", "assistant"}));
  EXPECT_EQ(reply[0]["images"], Json::array({image}));
  EXPECT_EQ(reply[0]["workflow_id"], "wf-1");
  EXPECT_EQ(reply[0]["workflow_title"], "Revue");
  EXPECT_FALSE(reply[0].contains("workflow_note"));

  const Json sent = (*model_requests().at(0).json)["messages"].back();
  // The content becomes a list of parts, and a stock sentence fills the text part because the user
  // wrote nothing. The workflow keys do not go to the model.
  EXPECT_EQ(sent, (Json{{"role", "user"},
                        {"content",
                         {{{"type", "text"}, {"text", "Voici l’image jointe."}},
                          {{"type", "image_url"}, {"image_url", {{"url", image}}}}}}}));
  Json listed = ok(h.call("list_conversations"));
  // The message has no text to take a title from, so the workflow's title is used with a mark in
  // front.
  EXPECT_EQ(listed.at(0)["title"], "▶ Revue");
}

TEST_F(SendMessage, ChecksRunImagesFirstThenProjectThenGuards) {
  const std::string image = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    const char* what;
    Json args;
    std::function<void(SendMessage&)> arrange;
    std::string error;
  };
  auto no_project = [](SendMessage& t) { t.h.state->project.clear(); };
  // Several cases break more than one rule at once, and the error returned shows which check runs
  // first. Five images without a project give the image error, and signed out without a project
  // gives the project error. The order is images, project, user, enrolment, vault.
  const std::vector<Case> cases = {
      {"five images without a project",
       {{"content", "x"}, {"images", {image, image, image, image, image}}},
       no_project, "4 images au plus par message."},
      {"an image in capitals", {{"content", "x"}, {"images", {"DATA:IMAGE/png;base64,AA"}}},
       no_project, "Image jointe invalide."},
      {"no project while signed out", {{"content", "x"}},
       [](SendMessage& t) {
         t.h.state->project.clear();
         t.h.state->user.set(std::nullopt);
       },
       "Choisis d'abord une session de travail."},
      {"signed out", {{"content", "x"}},
       [](SendMessage& t) {
         // The platform client goes too, so the answer shows that the user is checked before
         // enrolment.
         t.h.state->user.set(std::nullopt);
         t.h.state->platform.clear();
       },
       std::string(shell::msg::kUnauthenticated)},
      {"not enrolled", {{"content", "x"}},
       [](SendMessage& t) {
         // The vault is cleared as well: enrolment has to be reported ahead of the locked vault.
         t.h.state->platform.clear();
         t.h.state->unlocked_vault.clear();
       },
       std::string(shell::msg::kNotEnrolled)},
      {"vault locked", {{"content", "x"}},
       [](SendMessage& t) { t.h.state->unlocked_vault.clear(); },
       std::string(shell::msg::kVaultLocked)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores what the previous case cleared. arrange() has to run after both calls, or they
    // would undo it.
    sign_in();
    open_project("p1", "none");
    c.arrange(*this);
    auto reply = send(c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, c.error);
    // A refused send must leave nothing behind, neither a conversation nor a turn that would block
    // the next send.
    EXPECT_FALSE(h.state->conversation_id.get());
    EXPECT_FALSE(h.state->turn.has_value());
  }
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(SendMessage, ASecondSendDuringATurnIsRefusedUntilTheTurnIsCancelled) {
  open_project("p1", "local");
  // The first turn waits for the user's approval of a write.
  h.fakes.dialogs->hold_yes_no();
  // The tool call is for the first turn and the answer for the second. The cancelled turn must not
  // ask the model again, or it would take the answer meant for the other.
  fake().queue_model({model::tool_calls({model::call("w1", "write_file",
                                                     {{"path", "a.txt"}, {"content", "abc"}})}),
                      model::answer("Nouvelle réponse.")});
  testing::AnswerProbe first;
  // invoke() hands the reply to the probe, so the test can go on while this turn waits at the
  // dialog; send() would wait for the reply.
  ASSERT_TRUE(h.invoke("send_message", R"({"content":"Écris a.txt"})", first));
  // Once the question has been asked the turn is certainly under way, so the next send meets a
  // running turn and not one about to start.
  ASSERT_TRUE(h.fakes.dialogs->wait_for_yes_no(1));

  auto busy = send({{"content", "Autre chose"}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.body, "Un traitement est déjà en cours.");

  // Cancelled, the turn no longer counts as running: a new conversation and a new turn start
  // while it may still be finishing.
  const std::string first_conversation = *h.state->conversation_id.get();
  EXPECT_TRUE(h.call("cancel_message").ok);
  EXPECT_TRUE(h.call("new_conversation").ok);
  Json second = ok(send({{"content", "Autre chose"}}));
  EXPECT_EQ(roles(second), (Roles{"user", "assistant"}));

  // The reply has to arrive while the dialog is still held, so cancelling cannot depend on the
  // user's answer. The dialog is released before the assertion, which would otherwise leave the
  // test with the question still pending.
  auto first_reply = first.wait();
  h.fakes.dialogs->release_yes_no(true);  // answered too late: nothing runs
  ASSERT_TRUE(first_reply);
  EXPECT_FALSE(first_reply->ok);
  EXPECT_EQ(first_reply->body, "Traitement annulé.");
  EXPECT_FALSE(h.state->turn.has_value());

  Json reloaded =
      ok(h.call("switch_conversation", json::dump(Json{{"conversationId", first_conversation}})));
  // Cancelling at the dialog is stored as a refusal: the approval is false and the tool call still
  // gets a result. The error that ended the turn closes the conversation.
  EXPECT_EQ(roles(reloaded), (Roles{"user", "assistant", "approval", "tool", "error"}));
  EXPECT_EQ(reloaded[2]["approved"], false);
  EXPECT_EQ(reloaded[3]["content"], "Action refusée par l'utilisateur.");
  EXPECT_EQ(reloaded[4]["content"], "Traitement annulé.");
}

TEST_F(SendMessage, AFailedTurnStoresItsErrorAndLeavesTheSetUpUncached) {
  open_project("p1", "none");
  // An empty answer that ended with "length" means the model used up its output without saying
  // anything, which the turn reports as an error.
  fake().queue_model({model::answer("", "length")});
  auto reply = send({{"content", "Résume tout"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.body.find("tout le temps de réponse disponible"), std::string::npos);
  EXPECT_FALSE(h.state->agent_context.has_value());
  EXPECT_FALSE(h.state->turn.has_value());
  // The failed turn keeps its conversation current, so its id can be used to reload what was
  // stored.
  Json reloaded = ok(h.call("switch_conversation",
                            json::dump(Json{{"conversationId", *h.state->conversation_id.get()}})));
  EXPECT_EQ(roles(reloaded), (Roles{"user", "error"}));
  // The stored error is the same text the user was shown, so a reload tells the same story as the
  // reply.
  EXPECT_EQ(reloaded[1]["content"], reply.body);
}

TEST_F(SendMessage, ATurnThatEndsAfterAProjectSwitchDoesNotCacheItsSetUp) {
  open_project("p1", "none");
  h.fakes.dialogs->hold_yes_no();
  fake().queue_model({model::tool_calls({model::call("w1", "create_directory", {{"path", "d"}})}),
                      model::answer("Fini.")});
  testing::AnswerProbe probe;
  ASSERT_TRUE(h.invoke("send_message", R"({"content":"Crée d"})", probe));
  ASSERT_TRUE(h.fakes.dialogs->wait_for_yes_no(1));
  // Opening p2 clears the cached set-up while p1's turn waits at the dialog. That turn then ends
  // normally, but caching its set-up would give p2 the context of p1.
  auto other = open_project("p2", "none");
  h.fakes.dialogs->release_yes_no(true);
  auto reply = probe.wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->body;
  EXPECT_FALSE(h.state->agent_context.has_value());
}

// The turn holds the set-up out of the cache while it runs. Whatever empties the cache
// meanwhile (a new model for the project, an indexing job of the project starting and ending)
// must still hold when the turn ends: the next turn builds the set-up afresh.
TEST_F(SendMessage, WhatEmptiesTheSetUpDuringATurnStillHoldsAfterIt) {
  // One pass for each thing that may happen during the turn; cached_after says whether the set-up
  // may be in the cache once the turn has ended.
  struct Case {
    const char* what;
    std::function<void(SendMessage&)> during;
    bool cached_after;
  };
  const Case cases[] = {
      {"nothing happens", [](SendMessage&) {}, true},
      {"the project's model changes",
       [](SendMessage& t) {
         auto r = t.h.call("set_session_model", R"({"sessionId":"p1","model":"modele-neuf"})");
         EXPECT_TRUE(r.ok) << r.body;
       },
       false},
      {"an indexing job of the project starts and ends",
       [](SendMessage& t) {
         shell::reset_agent_context(*t.h.state, "p1");
         // The start and the end of the job each reset the set-up. The second reset must not
         // cancel the effect of the first.
         shell::reset_agent_context(*t.h.state, "p1");
       },
       false},
  };
  std::size_t questions = 0;  // the dialogs count every question asked
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    token = fake().token_for("marie");
    sign_in();
    auto project = open_project("p1", "none");
    // Fills in the platform's record of p1 with the model and wrapped key that the open project
    // holds. It follows open_project() because that is where the key is made.
    fake().patch_state({{"sessions",
                         {{"p1",
                           {{"name", "Projet"},
                            {"working_dir", ""},
                            {"kind", "discussion"},
                            {"created_at", 1.0},
                            {"estimated_cost_eur", 0.0},
                            {"model", "modele-test"},
                            {"wrapped_key", *project->wrapped_key}}}}}});
    // The turn waits for the user's approval of a write while the test acts.
    h.fakes.dialogs->hold_yes_no();
    // Two answers serve the first turn, the tool call and the closing text after approval, and the
    // third serves the next turn. That makes the three requests counted below.
    fake().queue_model({model::tool_calls({model::call("w1", "create_directory", {{"path", "d"}})}),
                        model::answer("Fini."), model::answer("Encore.")});
    testing::AnswerProbe probe;
    ASSERT_TRUE(h.invoke("send_message", R"({"content":"Crée d"})", probe));
    // The count runs on across the passes, so they wait for questions 1, 2 and 3. Waiting for 1
    // each time would return at once on later passes.
    ASSERT_TRUE(h.fakes.dialogs->wait_for_yes_no(++questions));
    c.during(*this);
    h.fakes.dialogs->release_yes_no(true);
    auto reply = probe.wait();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->body;
    EXPECT_EQ(h.state->agent_context.has_value(), c.cached_after);

    // The next turn asks the model of the project as it is now.
    ok(send({{"content", "Et maintenant ?"}}));
    auto requests = model_requests();
    ASSERT_EQ(requests.size(), 3u);
    // Compared with the project in the state, not with a fixed name, because one case changes the
    // model during the first turn. A stale set-up would still ask for the old one.
    EXPECT_EQ((*requests.back().json)["model"], h.state->project.get()->model);
  }
}

// The conversation that the turn creates is on its way back when the user cancels and signs
// out: it does not become anybody's current conversation.
TEST_F(SendMessage, AConversationCreatedForASessionThatEndedIsNotMadeCurrent) {
  open_project("p1", "server");
  // The request goes through and its response is held under the name "conv", which leaves a gap
  // between creating the conversation and learning its id.
  fake().add_rule(Match::path("POST", "/sessions/p1/conversations"), Action::pass().hold("conv"));
  testing::AnswerProbe probe;
  ASSERT_TRUE(h.invoke("send_message", R"({"content":"Bonjour"})", probe));
  // Without this wait, the cancel and the logout could run before the creation request reached the
  // platform.
  ASSERT_TRUE(fake().wait_held("conv"));
  EXPECT_TRUE(h.call("cancel_message").ok);
  EXPECT_TRUE(h.call("logout").ok);
  fake().release("conv");
  auto reply = probe.wait();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // The turn was both cancelled and signed out; the user is told about the sign-out.
  EXPECT_EQ(reply->body, shell::msg::kUnauthenticated);
  EXPECT_FALSE(h.state->conversation_id.get());
  EXPECT_FALSE(h.state->agent_context.has_value());
  // No model answer is queued, as the turn has to stop before it reaches the model.
  EXPECT_TRUE(model_requests().empty());
}

// With the history on the platform, the message store refuses the assistant's answer: the
// user reads why, with the platform's context, and still reads the answer.
TEST_F(SendMessage, AnAnswerThePlatformDoesNotStoreIsShownWithTheError) {
  open_project("p1", "server");
  const Match saves = Match::regex("POST", "/sessions/p1/conversations/[^/]+/messages");
  // Both rules match the same path and serve one request each, in the order added. The user's
  // message is stored, and the failure falls on the assistant's answer.
  fake().add_rule(saves, Action::pass());  // the user's message
  fake().add_rule(saves, Action::reply(500, {{"error", "panne"}}));
  fake().queue_model({model::answer("Voici ce que j’ai trouvé.")});
  auto reply = send({{"content", "Cherche"}});
  EXPECT_FALSE(reply.ok);
  // The text gives the operation, the status and the platform's own error, then the answer after a
  // blank line. This reply is where the user can still read it, since the history does not have
  // it.
  EXPECT_EQ(reply.body,
            "enregistrement de l’historique : 500 Internal Server Error : panne\n\nRéponse de "
            "l'assistant, non enregistrée dans l'historique du projet :\n\nVoici ce que j’ai "
            "trouvé.");
}

}  // namespace
}  // namespace telva::agent
