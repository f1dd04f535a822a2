/*
 * Checks how a write call gets its permission: the sentence shown to the user, the decision, the
 * event sent and the approval record stored. Some tests call approve_write_call directly with fake
 * dialogs and recorded events; others run a whole scripted turn to see that a refused or cancelled
 * call never reaches the tool. The fixture's stored messages, executed calls and cancel flag are
 * shared by these steps, so loops over cases must reset what they count. A refusal is an ordinary
 * result that lets the turn go on, whereas cancelling or failing to store the record ends in an
 * error.
 */
#include "agent/approval.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/project_folder.hpp"
#include "turn_fixture.hpp"

namespace telva::agent::test {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalText, DescribesEachWriteTool) {
  // Ten characters but twenty bytes in UTF-8, so the expected 10 shows that the text counts
  // characters, not bytes.
  const std::string ten_e_acute = "éééééééééé";
  struct Case {
    std::string name;
    Json arguments;
    std::string text;
  };
  // Arguments come from the model and may have the wrong type. A path that is missing or not a
  // string reads "(non précisé)", content that is not a string counts 0, and edits that are not an
  // array count 0. Only a boolean true means append: the string "true" still describes a full
  // write. Spaces in a path are shown as received, and tool names are case-sensitive, so
  // "Write_File" gets the general sentence.
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "notes/a.md"}, {"content", std::string(1234, 'x')}},
       "Le modèle demande d’écrire le fichier « notes/a.md » (1234 caractères)."},
      {"write_file",
       {{"path", "a.md"}, {"content", ten_e_acute}, {"append", true}},
       "Le modèle demande d’ajouter 10 caractères à la fin du fichier « a.md »."},
      {"write_file",
       {{"path", "a.md"}, {"content", "abc"}, {"append", "true"}},
       "Le modèle demande d’écrire le fichier « a.md » (3 caractères)."},
      {"write_file", {{"path", 3}, {"content", 5}},
       "Le modèle demande d’écrire le fichier « (non précisé) » (0 caractères)."},
      {"create_directory", {{"path", "  archives "}},
       "Le modèle demande de créer le dossier «   archives  »."},
      {"move_file", {{"source", "a.txt"}},
       "Le modèle demande de déplacer « a.txt » vers « (non précisé) »."},
      {"edit_file", {{"path", "b.txt"}, {"edits", Json::array({1, 2, 3})}},
       "Le modèle demande de modifier « b.txt » (3 modification(s))."},
      {"edit_file", {{"path", "b.txt"}, {"edits", "trois"}},
       "Le modèle demande de modifier « b.txt » (0 modification(s))."},
      {"write_office_file", {{"path", "rapport.docx"}, {"operation", "create"}},
       "Le modèle demande de créer ou remplacer le document bureautique « rapport.docx »."},
      {"Write_File", {{"path", "a"}},
       "Le modèle demande une action pouvant modifier les fichiers avec l’outil « Write_File »."},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_text(c.name, c.arguments), c.text) << c.name;
}

class ApprovalTest : public TurnFixture {
 public:
  // Passes no project folder, so the question is the plain sentence with no line about an existing
  // file. The services are taken again on each call, after the test has set its switches.
  Result<Approval> approve(bool read_only = false) {
    services_ = services();
    return approve_write_call("write_file", write_args, "appel-1", read_only, cancelled,
                              {*events, approval_dialogs, services_.auto_approve_writes,
                               services_.save_message});
  }
  const Json write_args = {{"path", "a.txt"}, {"content", "abc"}};
  // Kept apart from dialogs so that a test can pass a null port and still inspect the fake. It
  // copies the pointer at construction: a test that replaces dialogs must set this one again.
  std::shared_ptr<Dialogs> approval_dialogs = dialogs;

 private:
  TurnServices services_;
};

TEST_F(ApprovalTest, DecidesByProjectKindSwitchAndAnswer) {
  const std::string text = "Le modèle demande d’écrire le fichier « a.txt » (3 caractères).";
  struct Case {
    const char* what;
    bool read_only;
    bool automatic;
    std::optional<bool> yes;  // scripted dialog answer; none: closed without an answer
    bool no_dialog_port;
    bool execute;
    std::string refusal;
    std::size_t dialogs_shown;
    std::string event;
    bool approved;
    std::string record_text;
  };
  // The rows follow the order of precedence. A read-only project refuses even with automatic
  // approval on and a yes ready; automatic approval then skips the dialog; otherwise only an
  // explicit yes lets the call run. A closed dialog and a missing dialog service both count as a
  // refusal by the user. Only the read-only refusal adds its reason to the record.
  const std::vector<Case> cases = {
      {"read-only project", true, true, true, false, false, std::string(kRefusedReadOnly), 0,
       "Action refusée (projet en lecture seule)", false,
       text + " Refusé : ce projet est en lecture seule."},
      {"automatic approval", false, true, std::nullopt, false, true, "", 0, "Action autorisée",
       true, text},
      {"user says yes", false, false, true, false, true, "", 1, "Action autorisée", true, text},
      {"user says no", false, false, false, false, false, std::string(kRefusedByUser), 1,
       "Action refusée", false, text},
      {"dialog closed", false, false, std::nullopt, false, false, std::string(kRefusedByUser), 1,
       "Action refusée", false, text},
      {"no dialog service", false, false, std::nullopt, true, false,
       std::string(kRefusedByUser), 0, "Action refusée", false, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh fakes and an empty store for each row, since the checks below expect exactly one event
    // and one record.
    stored.clear();
    dialogs = std::make_shared<testing::FakeDialogs>();
    events = std::make_shared<RecordingEvents>();
    approval_dialogs = c.no_dialog_port ? nullptr : std::shared_ptr<Dialogs>(dialogs);
    auto_approve = c.automatic;
    // Tests whether an answer is scripted, not its value: a scripted no passes here as well.
    if (c.yes) dialogs->script_yes_no(*c.yes);

    auto decided = approve(c.read_only);
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_EQ(decided->execute, c.execute);
    EXPECT_EQ(decided->refusal, c.refusal);
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), c.dialogs_shown);
    if (!shown.empty()) {
      EXPECT_EQ(shown[0].kind, "yes_no");
      EXPECT_EQ(shown[0].title, "Validation requise");
      EXPECT_EQ(shown[0].text, text);
      EXPECT_EQ(shown[0].level, DialogLevel::warning);
    }
    EXPECT_EQ(events->lines(), std::vector<std::string>{"approval: " + c.event});
    ASSERT_EQ(stored.size(), 1u);
    // Compares the whole object, so a field added to the record or dropped from it fails here. The
    // arguments are kept in full, beside the sentence that sums them up.
    EXPECT_EQ(stored[0], (Json{{"role", "approval"},
                               {"content", c.record_text},
                               {"tool_call_id", "appel-1"},
                               {"name", "write_file"},
                               {"arguments", write_args},
                               {"approved", c.approved}}));
  }
}

TEST_F(ApprovalTest, ARecordThatCannotBeStoredIsAFailure) {
  // Automatic approval leaves the store as the only thing that can fail. The call was allowed, yet
  // the error comes back instead of a decision, so no write goes ahead without its record.
  auto_approve = true;
  store_failure = [](const Json&) -> std::optional<std::string> { return "projet non chiffré"; };
  auto decided = approve();
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), "projet non chiffré");
}

TEST_F(ApprovalTest, CancellingDuringTheDialogStopsWaitingAndTheTurn) {
  dialogs->hold_yes_no();
  script({tool_calls({call("w", "write_file", write_args)})});
  // Would succeed if it were reached, so the empty executed list below comes from the refusal and
  // not from a failing tool.
  tool = [](ToolCallEnv&, std::string_view, const Json&) { return ToolOutcome::success("écrit"); };

  std::thread canceller([&] {
    // Waits until the question is open before raising the flag; raised earlier, it could stop the
    // turn before any dialog and leave the wait untested.
    dialogs->wait_for_yes_no(1);
    cancelled = true;
  });
  TurnServices s = services();
  // The dialog is never answered while the turn runs: only the cancel flag can end the wait.
  auto turn = std::async(std::launch::async,
                         [&] { return run_agent_turn(context, messages, "jeton", cancelled, s); });
  // The limit turns an endless wait into a test failure.
  const bool ended = turn.wait_for(20s) == std::future_status::ready;
  canceller.join();
  // Join and release must both come before the ASSERT. Leaving the test with a joinable thread
  // would terminate the process, and the future's destructor waits for the turn, which could still
  // be held by the dialog.
  dialogs->release_yes_no(true);  // the late answer goes nowhere
  ASSERT_TRUE(ended) << "the turn kept waiting for the dialog";

  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Traitement annulé.");
  EXPECT_TRUE(executed.empty());
  // The cancelled question is still recorded as not approved and the call still gets a tool
  // result, so the stored conversation has no call without an answer before the final error.
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"assistant", "approval", "tool", "error"}));
  EXPECT_EQ(stored[1]["approved"], false);
  EXPECT_EQ(stored[2]["content"], kRefusedByUser);
  EXPECT_EQ(stored[2]["is_error"], false);
}

TEST_F(ApprovalTest, ACallApprovedButCancelledMeanwhileDoesNotRun) {
  dialogs->script_yes_no(true);
  // Raises the flag as the approval event goes out, after the user's yes and before the tool would
  // run.
  events->hook = [this](const std::string& stage, const std::string&) {
    if (stage == "approval") cancelled = true;
  };
  script({tool_calls({call("w", "write_file", write_args)})});
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Traitement annulé.");
  EXPECT_TRUE(executed.empty());
  // The record keeps the yes that was given, while the tool result says refused because the call
  // did not run.
  EXPECT_EQ(stored[1]["approved"], true);
  EXPECT_EQ(stored[2]["content"], kRefusedByUser);
}

TEST_F(ApprovalTest, ReadOnlyRefusalReachesTheModelAsAResultAndOnlyWritesAreAsked) {
  context.kind = "read_only";
  // Two writes and one read in a single reply. The move has no arguments, which gives "(non
  // précisé)" twice in its sentence.
  script({tool_calls({call("w", "write_file", write_args), call("m", "move_file"),
                      call("g", "get_file_info", {{"path", "a.txt"}})}),
          answer("fin")});
  tool = [](ToolCallEnv&, std::string_view, const Json&) { return ToolOutcome::success("infos"); };
  ASSERT_TRUE(run());
  EXPECT_TRUE(dialogs->shown().empty());
  // The read runs without an approval, and the two refusals before it do not stop the calls that
  // follow.
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].first, "get_file_info");
  EXPECT_EQ(stored_roles(), (std::vector<std::string>{"assistant", "approval", "tool", "approval",
                                                      "tool", "tool", "assistant"}));
  // Positions of the tool results for the two writes: each comes right after its approval record,
  // at 1 and 3. Position 5 is the result of the read.
  for (std::size_t i : {2u, 4u}) {
    EXPECT_EQ(stored[i]["content"], kRefusedReadOnly);
    EXPECT_EQ(stored[i]["is_error"], false);
  }
  EXPECT_EQ(stored[3]["content"],
            "Le modèle demande de déplacer « (non précisé) » vers « (non précisé) ». Refusé : ce "
            "projet est en lecture seule.");
}

// The question says when the call replaces a file that is there, after the sentence that
// describes the call; the record keeps the sentence alone.
TEST_F(ApprovalTest, TheQuestionSaysWhenAFileThereIsReplaced) {
  testing::ProjectBesideSecret project;
  testing::write_file(project.proj + "/notes.txt", "ancien");
  testing::write_file(project.proj + "/sub/a.txt", "a");
  context.folder = project.pinned();
  const std::string replaced = "\nLe fichier « notes.txt » existe déjà : il sera remplacé.";
  struct Case {
    std::string name;
    Json arguments;
    std::string line;  // added to approval_text in the question
  };
  // The extra line appears only when an existing file would lose its content. Appending keeps the
  // old text, "sub" is a directory, and a path leading out of the project adds nothing. For a move
  // it is the destination that counts, so a missing one adds no line either.
  const std::vector<Case> cases = {
      {"write_file", {{"path", "notes.txt"}, {"content", "abc"}}, replaced},
      {"write_file", {{"path", "nouveau.txt"}, {"content", "abc"}}, ""},
      {"write_file", {{"path", "notes.txt"}, {"content", "abc"}, {"append", true}}, ""},
      {"write_file", {{"path", "sub"}, {"content", "abc"}}, ""},
      {"write_file", {{"path", "../outside/secret.txt"}, {"content", "abc"}}, ""},
      {"move_file", {{"source", "sub/a.txt"}, {"destination", "notes.txt"}}, replaced},
      {"move_file", {{"source", "sub/a.txt"}, {"destination", "b.txt"}}, ""},
      {"move_file", {{"source", "sub/a.txt"}}, ""},
      {"create_directory", {{"path", "notes.txt"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + json::dump(c.arguments));
    dialogs = std::make_shared<testing::FakeDialogs>();
    stored.clear();
    TurnServices s = services();
    // The last argument points into the optional held by context, so the folder must stay set
    // during the call.
    auto decided = approve_write_call(c.name, c.arguments, "appel-1", false, cancelled,
                                      {*events, dialogs, s.auto_approve_writes, s.save_message,
                                       &*context.folder});
    ASSERT_TRUE(decided) << decided.error();
    // No answer is scripted, so the dialog closes without one and the call is refused.
    EXPECT_FALSE(decided->execute);
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, approval_text(c.name, c.arguments) + c.line);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["content"], approval_text(c.name, c.arguments));
  }
  // Asking only looks at the file: its content is the same after all the cases.
  EXPECT_EQ(testing::read_file(project.proj + "/notes.txt"), "ancien");
}

// The loop hands the project's folder to the question.
TEST_F(ApprovalTest, TheTurnAsksAboutTheFileItsFolderHolds) {
  testing::ProjectBesideSecret project;
  testing::write_file(project.proj + "/notes.txt", "ancien");
  context.folder = project.pinned();
  script({tool_calls({call("w", "write_file", {{"path", "notes.txt"}, {"content", "abc"}})}),
          answer("fin")});
  // The unanswered question refuses the write, but the turn succeeds because the model receives
  // the refusal and replies "fin".
  ASSERT_TRUE(run());
  const auto shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Le modèle demande d’écrire le fichier « notes.txt » (3 caractères).\nLe fichier « "
            "notes.txt » existe déjà : il sera remplacé.");
  EXPECT_EQ(testing::read_file(project.proj + "/notes.txt"), "ancien");
}

}  // namespace
}  // namespace telva::agent::test
