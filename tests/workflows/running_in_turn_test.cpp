// A workflow launched, followed and stopped in a conversation, through send_message and
// stop_workflow over the fake platform and its scripted model, on each of the three stores.
#include <gtest/gtest.h>

#include "history/conversations.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"
#include "platform/records.hpp"
#include "vault/unlocked_vault.hpp"
#include "workflows/account.hpp"
#include "workflows/workflow_commands.hpp"

namespace telva::workflows::test {
namespace {

namespace model = testing::model;
using testing::Action;
using testing::Match;
using testing::Pki;

// Runs whole conversation turns against a fake platform whose model answers are queued in advance,
// then reads the recorded requests to see what the model was given. A test opens a project for the
// account, queues the answers, sends a message and looks up a model request by its rank. That rank
// counts from the start of the test or the last reset, and a tool call adds one more request to
// its turn. The last two tests turn to stop_workflow: what it refuses, in which order, and what it
// answers when the store fails.
const std::string kProcedure = "## Objectif\nRelancer les factures\n## Étapes\n1. Lister\n2. Écrire";

class RunningInTurn : public testing::FakePlatformTest {
 protected:
  // The base goes first because new_account reads the address of the fake platform.
  void SetUp() override {
    FakePlatformTest::SetUp();
    new_account();
  }

  // Marie on a computer of her own, enrolled through the environment like the application.
  void new_account() {
    // Replaces the former account along with its state and vault, which gives each store of the
    // loop a fresh start.
    marie = std::make_unique<Account>(fake(), "marie");
    marie->h.env.set("AUTH_PROXY_URL", fake().base_url());
    marie->h.env.set("AUTH_PROXY_CERT", Pki::client_cert());
    marie->h.env.set("AUTH_PROXY_KEY", Pki::client_key());
    marie->h.env.set("AUTH_PROXY_CA", Pki::ca());
  }

  // The platform and the application must describe the same project, so the id and the storage are
  // written on both sides. The project key is wrapped with the vault of the current account: call
  // new_account before this, not after.
  void open_project(const std::string& id, const std::string& storage) {
    fake().patch_state({{"sessions", {{id, {{"owner", "marie"}, {"storage", storage}}}}}});
    auto p = std::make_shared<platform::SessionInfo>();
    p->id = id;
    p->name = "Projet";
    p->kind = "discussion";
    p->storage = storage;
    p->model = "modele-test";
    p->wrapped_key = vault::create_project_key(marie->vault(), id).wrapped_key;
    marie->h.state->project.set(p);
    // With no current conversation and an empty agent context, nothing from an earlier project
    // carries over into this one.
    marie->h.state->conversation_id.set(std::nullopt);
    marie->h.state->agent_context.clear();
  }

  // The messages and tool names of the n-th model request.
  Json sent(std::size_t n) { return *fake().requests_to("/v1/chat/completions").at(n).json; }
  // Keeps the order of the request, which lets callers check that update_plan comes last. A
  // request without tools gives an empty list.
  static std::vector<std::string> tool_names(const Json& request) {
    std::vector<std::string> out;
    for (const auto& t : request.value("tools", Json::array())) out.push_back(t["function"]["name"]);
    return out;
  }

  std::unique_ptr<Account> marie;
};

// One pass makes four model requests: 0 is the launch, 1 the call that follows the tool result, 2
// the next turn, and 3 the turn after the stop. An extra model call anywhere shifts the ranks used
// below.
TEST_F(RunningInTurn, LaunchPlanFollowUpAndStopOnEachStore) {
  for (const std::string storage : {"none", "local", "server"}) {
    SCOPED_TRACE(storage);
    // Forgets the requests of the previous store, so that sent(0) is the launch of this pass.
    fake().reset();
    new_account();
    open_project("p-" + storage, storage);

    // Launch: the model records its plan, then answers.
    fake().queue_model(
        {model::tool_calls({model::call("c1", "update_plan",
                                        {{"steps", {{{"title", "Lister"}, {"status", "done"}},
                                                    {{"title", "Écrire"}, {"status", "in_progress"}}}}})}),
         model::answer("J'écris les relances.")});
    Json launched = marie->ok("send_message",
                              {{"content", "Lance :\n<workflow>\n" + kProcedure + "\n</workflow>"},
                               {"workflowId", "w1"},
                               {"workflowTitle", "Relances"},
                               {"workflowNote", "  seulement mars  "}});
    // The four messages are the launch, the assistant's tool call, the tool result and the final
    // answer; index 2 below is thus the tool result.
    ASSERT_EQ(launched.size(), 4u);
    EXPECT_EQ(launched[0]["workflow_title"], "Relances");
    EXPECT_EQ(launched[2]["is_error"], false);  // the plan was accepted

    const Json first = sent(0);
    // The workflow message is expected at index 1 and the user's message at the end, which takes
    // at least three entries.
    ASSERT_GE(first["messages"].size(), 3u);
    EXPECT_EQ(first["messages"][1]["role"], "system");
    const std::string system = first["messages"][1]["content"];
    // Searching backwards from position 0 can match only there, so this is a test of the beginning
    // of the text. The goal comes from the "## Objectif" section of the procedure, and the note
    // keeps its spaces on both sides.
    EXPECT_EQ(system.rfind("Workflow en cours : « Relances »\nObjectif : Relancer les factures\n"
                           "Précisions de l'utilisateur au lancement :   seulement mars  \n\n"
                           "Plan actuel :\nAucun plan pour l'instant.\n\n",
                           0),
              0u)
        << system;
    // The procedure reaches the model once, in the system message; the user message points to it.
    EXPECT_EQ(first["messages"].back()["content"],
              "Lance :\n[Texte complet du workflow : voir « Workflow en cours » dans les "
              "instructions.]");
    // The tool is offered while a workflow runs; after the stop below it must be gone from the
    // list.
    EXPECT_EQ(tool_names(first).back(), "update_plan");
    // The second call of the same turn sees the recorded plan.
    EXPECT_NE(sent(1)["messages"][1]["content"].get<std::string>().find(
                  "Plan actuel :\n1. [fait] Lister\n2. [en cours] Écrire\n"),
              std::string::npos);

    // Next turn: the plan is rebuilt from the stored conversation.
    fake().queue_model({model::answer("Suite.")});
    marie->ok("send_message", {{"content", "Continue"}});
    const Json second = sent(2);
    EXPECT_NE(second["messages"][1]["content"].get<std::string>().find(
                  "Plan actuel :\n1. [fait] Lister\n2. [en cours] Écrire\n"),
              std::string::npos);
    EXPECT_EQ(tool_names(second).back(), "update_plan");

    // Stop: the marker is stored and answered last; the next turn runs without the workflow.
    const Json after_stop = marie->ok("stop_workflow", {{"title", "Relances"}});
    // back() needs a message to exist, so an empty answer ends the test here.
    ASSERT_FALSE(after_stop.empty());
    EXPECT_EQ(after_stop.back()["role"], "user");
    EXPECT_EQ(after_stop.back()["content"], "Workflow « Relances » arrêté.");
    EXPECT_EQ(after_stop.back()["workflow_stop"], true);

    fake().queue_model({model::answer("Entendu.")});
    marie->ok("send_message", {{"content", "Autre chose"}});
    const Json third = sent(3);
    // Begins at 1, the place where the workflow message stood in the earlier requests; message 0
    // is not examined.
    for (std::size_t i = 1; i < third["messages"].size(); ++i) {
      EXPECT_NE(third["messages"][i]["role"], "system") << i;
    }
    const auto names = tool_names(third);
    EXPECT_EQ(std::ranges::count(names, "update_plan"), 0);
  }
}

// Done and skipped finish the plan, yet the workflow lasts until the user writes again. The three
// queued answers serve two messages: the tool call and "Terminé." go to the first, "Bonjour." to
// the second, whose request therefore has rank 2.
TEST_F(RunningInTurn, AFinishedPlanEndsAtTheNextPlainMessage) {
  open_project("p1", "none");
  fake().queue_model(
      {model::tool_calls({model::call("c1", "update_plan",
                                      {{"steps", {{{"title", "Lister"}, {"status", "done"}},
                                                  {{"title", "Écrire"}, {"status", "skipped"}}}}})}),
       model::answer("Terminé."), model::answer("Bonjour.")});
  marie->ok("send_message", {{"content", "<workflow>\n" + kProcedure + "\n</workflow>"},
                             {"workflowId", "w1"}, {"workflowTitle", "Relances"}});
  marie->ok("send_message", {{"content", "Merci"}});
  const Json next = sent(2);
  EXPECT_EQ(next["messages"][1]["role"], "user");  // no workflow message any more
}

TEST_F(RunningInTurn, StopWorkflowGuardsAndMarker) {
  const std::string busy_prefix = "L'assistant n'a pas fini de répondre";
  // No project, then no conversation.
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}), "Aucun projet ouvert.");
  // Opening a project clears the current conversation, which sets up the second refusal.
  open_project("p1", "none");
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}), "Aucune conversation ouverte.");
  {  // a conversation of the memory store, made current
    shell::AppState& state = *marie->h.state;
    const auto stores = history::history_stores(state, *shell::require_platform(state),
                                                *shell::require_token(state),
                                                *shell::require_unlocked_vault(state));
    // Created directly through the history, not by sending a message, so that no model request is
    // made and the count of requests further down can stay at zero.
    auto created = history::create_conversation(
        stores, history::history_scope_of_project(**shell::require_project(state)));
    ASSERT_TRUE(created) << created.error();
    state.conversation_id.set((*created)["id"].get<std::string>());
  }

  // A running turn comes first; a cancelled one lets the command through.
  auto turn = std::make_shared<shell::TurnControl>();
  marie->h.state->turn.set(turn);
  // Compares the beginning of the message alone, whatever follows the prefix.
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}).rfind(busy_prefix, 0), 0u);
  // Signed out with a turn still running, the answer remains the busy one: the turn is checked
  // before the sign-in.
  marie->sign_out();
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}).rfind(busy_prefix, 0), 0u);
  turn->cancelled = true;
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}), "non authentifié");
  // From here the turn is out of the way, and sign_in restores the account between one refusal and
  // the next.
  marie->h.state->turn.clear();
  marie->sign_in();
  marie->unenrol();
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}),
            "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).");
  marie->sign_in();
  marie->lock();
  EXPECT_EQ(marie->error("stop_workflow", {{"title", "T"}}), "conversations verrouillées");
  marie->sign_in();
  // Neither the refusals nor the creation in the memory store reached the platform.
  EXPECT_TRUE(fake().requests().empty());

  // Memory store: the marker is held in memory only; an empty title is kept as it is.
  const Json listed = marie->ok("stop_workflow", {{"title", ""}});
  // A single message shows that the refused calls above left no marker behind.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["content"], "Workflow «  » arrêté.");
  EXPECT_EQ(listed[0]["workflow_stop"], true);
  EXPECT_TRUE(fake().requests().empty());
  // The title is put in as given, spaces included: " T " ends up with two spaces on each side, its
  // own and the one inside the quotation marks.
  EXPECT_EQ(stop_marker(" T "), (Json{{"role", "user"}, {"content", "Workflow «  T  » arrêté."},
                                      {"workflow_stop", true}}));
}

// The server store is used because its write goes through a request that the fake platform can be
// told to fail.
TEST_F(RunningInTurn, AStopThatCannotBeStoredIsAnsweredWithTheHistoryError) {
  open_project("p1", "server");
  // This turn creates the conversation; without one, stop_workflow would be refused before it
  // tried to store anything.
  fake().queue_model({model::answer("ok")});
  marie->ok("send_message", {{"content", "Bonjour"}});
  // Added after the first message, so that turn does not meet the rule. The pattern accepts any
  // conversation id, since the test does not know the one created.
  fake().add_rule(Match::regex("POST", "/sessions/p1/conversations/[^/]+/messages"),
                  Action::reply(500, {{"error", "disque plein"}}), std::nullopt);
  // The platform's own text must survive inside the command's error; the words around it are left
  // open.
  const std::string error = marie->error("stop_workflow", {{"title", "T"}});
  EXPECT_NE(error.find("disque plein"), std::string::npos) << error;
}

}  // namespace
}  // namespace telva::workflows::test
