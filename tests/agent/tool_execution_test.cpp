#include "agent/tool_execution.hpp"

#include <gtest/gtest.h>

#include "agent/document_index.hpp"
#include "agent/tool_results.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

namespace telva::agent::test {
namespace {

// The plan rules as the workflow services word them, reduced to what these tests need.
class TestRules : public WorkflowRules {
 public:
  // Refuses a plan whose steps are missing, not an array or empty, and one with more than one step
  // in progress. A missing title or status becomes an empty string, and unknown statuses are let
  // through. The error text matters, because the tool's answer repeats it after "Plan refusé : ".
  Result<WorkflowPlan> validate_plan(const Json& arguments) const override {
    const Json* steps = arguments.contains("steps") ? &arguments["steps"] : nullptr;
    if (!steps || !steps->is_array() || steps->empty()) return fail("steps manquant");
    WorkflowPlan plan;
    int in_progress = 0;
    for (const auto& s : *steps) {
      plan.steps.push_back({s.value("title", ""), s.value("status", "")});
      if (plan.steps.back().status == "in_progress") ++in_progress;
    }
    if (in_progress > 1) {
      return fail("Une seule étape peut être in_progress à la fois : corrige le plan.");
    }
    plan.goal = arguments.value("goal", "");
    return plan;
  }
  // Replaces all the steps but keeps the old goal when the new plan has none. The workflow counts
  // as finished until a step is found that is neither done nor skipped, so {done, skipped}
  // finishes it and a single pending step doesn't.
  void apply_plan(RunningWorkflow& workflow, const WorkflowPlan& plan) const override {
    if (!plan.goal.empty()) workflow.goal = plan.goal;
    workflow.steps = plan.steps;
    workflow.finished = true;
    for (const auto& s : plan.steps) {
      if (s.status != "done" && s.status != "skipped") workflow.finished = false;
    }
  }
  // One line per step, numbered from 1, as in "1. [done] A", with no line break after the last;
  // the update_plan test builds the same text by hand.
  std::string render_plan(const std::vector<PlanStep>& steps) const override {
    std::string out;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (k > 0) out += "\n";
      out += std::to_string(k + 1) + ". [" + steps[k].status + "] " + steps[k].title;
    }
    return out;
  }
  // No plan is ever restored from stored messages with these rules; a workflow has to be put into
  // the context or the states by the test.
  std::optional<RunningWorkflow> rebuild_running_workflow(const std::vector<Json>&) const override {
    return std::nullopt;
  }
  // The steps are added only once a plan was recorded, so the text before the first update_plan is
  // the title line alone.
  Json workflow_system_message(const RunningWorkflow& workflow) const override {
    std::string content = "Workflow en cours : « " + workflow.title + " »";
    if (workflow.steps) content += "\n" + render_plan(*workflow.steps);
    return Json{{"role", "system"}, {"content", content}};
  }
};

// Stands in for the office worker: it notes each call before answering, reads succeed with a fixed
// page and writes fail. This way one test sees both the success and the error path, along with the
// arguments passed on.
class RecordingOffice : public OfficeWorker {
 public:
  Result<std::string> read(const OfficeClient& client, const Json& arguments,
                           std::string_view base_url, std::string_view token) const override {
    reads.push_back({client.folder.path, arguments, std::string(base_url), std::string(token)});
    return std::string("Page 1 :\ntexte");
  }
  Result<std::string> write(const OfficeClient& client, const Json& arguments) const override {
    // A write is given no address or token, so those two fields are left empty.
    writes.push_back({client.folder.path, arguments, "", ""});
    return fail("Le travailleur bureautique a échoué.");
  }
  struct Call {
    std::string folder;
    Json arguments;
    std::string base_url;
    std::string token;
  };
  // Mutable because read and write are const in the interface, yet have to add to these lists.
  mutable std::vector<Call> reads;
  mutable std::vector<Call> writes;
};

// Google Test builds a new fixture for each test, so counts, plans and recorded calls don't carry
// over from one test to another.
class ToolExecutionTest : public ::testing::Test {
 public:
  ToolExecutionTest() {
    context.folder = files::ProjectFolder{"/projets/demo"};
    context.office = OfficeClient{*context.folder, "/app"};
    context.base_url = "https://plateforme.test";
  }

  // Each call gets a new ToolCallEnv around the same states and context, so what one run changes
  // is there for the next run of the same test.
  ToolOutcome run(std::string_view name, const Json& arguments = Json::object()) {
    ToolCallEnv env{states, context, "jeton", progress, services};
    return execute_tool_call(env, name, arguments);
  }

  // Replaces any earlier workflow with one that has a goal but no steps yet.
  void start_workflow() {
    states.plan = RunningWorkflow{.title = "Audit", .text = "procédure", .goal = "Vérifier"};
  }

  AgentContext context;
  TurnStates states;
  std::vector<std::pair<std::string, std::string>> progressed;
  // Copies both views into strings, since the text they point to need not outlive the callback.
  ProgressEmitter progress = [this](std::string_view stage, std::string_view detail) {
    progressed.emplace_back(stage, detail);
  };
  TestRules rules;
  RecordingOffice office;
  // Holds pointers to the two members declared above it, which are therefore built before it and
  // destroyed after it.
  ToolServices services{.office = &office, .workflows = &rules};
};

// The cases fix the order of the checks. With 4 refusals the nudge replaces the answer even for an
// unknown tool, while 3 still let the call run; update_plan is exempt. Next comes the folder:
// without one, edit_file is reported as unavailable, with one as unknown. read_text_file and
// read_web_page give their own argument errors even without a folder.
TEST_F(ToolExecutionTest, PicksTheToolByExactNameAfterTheNudgeAndFolderChecks) {
  const std::string nudge(kFinalAnswerNudge);
  testing::TempDir folder;
  testing::write_file(folder / "a.txt", "texte");
  struct Case {
    std::string name;
    bool folder;
    std::uint64_t refused;
    Json arguments;
    ToolOutcome outcome;
  };
  const Json none = Json::object();
  const std::vector<Case> cases = {
      {"edit_file", true, 0, none, ToolOutcome::error("outil inconnu : edit_file")},
      {"edit_file", false, 0, none,
       ToolOutcome::error("Outil « edit_file » indisponible : ce projet n'a pas de dossier "
                          "associé.")},
      {"List_directory", true, 0, none, ToolOutcome::error("outil inconnu : List_directory")},
      {"list_directory", false, 0, none,
       ToolOutcome::error("Outil « list_directory » indisponible : ce projet n'a pas de dossier "
                          "associé.")},
      {"list_directory", true, 4, none, ToolOutcome::error(nudge)},
      {"outil_inconnu", true, 4, none, ToolOutcome::error(nudge)},
      {"list_directory", true, 3, none, ToolOutcome::success("[FILE] a.txt")},
      // read_text_file refuses what it cannot read before it looks for a folder
      {"read_text_file", false, 0, {{"path", "rapport.pdf"}},
       ToolOutcome::error("Lecture texte refusée pour « rapport.pdf » : ce fichier est binaire "
                          "(pdf). Le contenu ZIP/binaire ne doit pas être envoyé au modèle. "
                          "Utilise un outil spécialisé pour ce format.")},
      {"read_web_page", false, 0, none, ToolOutcome::error("url ne peut pas être vide")},
      {"read_files_batch", true, 0, none, ToolOutcome::error("paths doit être un tableau")},
      {"update_plan", true, 4, none,
       ToolOutcome::error("aucun workflow en cours : update_plan sert uniquement à suivre un "
                          "workflow lancé.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states.refusal.refused = c.refused;
    if (c.folder) {
      // The temporary folder's path is resolved, symbolic links included, before it is pinned as
      // the project folder.
      context.folder = files::pinned_now(std::filesystem::canonical(folder.path()).string());
    } else {
      // The context is shared by all the cases, so the folder of an earlier one has to be removed
      // here.
      context.folder.reset();
    }
    EXPECT_EQ(run(c.name, c.arguments), c.outcome);
    // None of these outcomes, errors included, may change the refusal count; a call that did would
    // bring the nudge closer for the calls after it.
    EXPECT_EQ(states.refusal.refused, c.refused);
  }
}

// A query of blanks is refused but still uses up one search of the answer. The general refusal
// count isn't touched, so the two limits stay independent.
TEST_F(ToolExecutionTest, TheDocumentSearchKeepsItsPerAnswerCount) {
  EXPECT_EQ(run("search_project_documents", {{"query", " \t "}}),
            ToolOutcome::error("query ne peut pas être vide"));
  EXPECT_EQ(states.documents.count, 1u);
  EXPECT_EQ(states.refusal.refused, 0u);
}

TEST_F(ToolExecutionTest, OfficeToolsGoToTheWorkerOrNeedAFolder) {
  // The "sheet" argument is there to be dropped: the worker must receive the path alone.
  auto read = run("read_office_file", {{"path", "budget.xlsx"}, {"sheet", "Feuil2"}});
  EXPECT_EQ(read, ToolOutcome::success("Page 1 :\ntexte"));
  ASSERT_EQ(office.reads.size(), 1u);
  // Only the path is passed on: the worker reads every sheet.
  EXPECT_EQ(office.reads[0].arguments, (Json{{"path", "budget.xlsx"}}));
  EXPECT_EQ(office.reads[0].base_url, "https://plateforme.test");
  EXPECT_EQ(office.reads[0].token, "jeton");

  // Unlike a read, a write is passed on with all its arguments, and the worker's error text comes
  // back unchanged as the tool's error.
  const Json write_args = {{"path", "r.docx"}, {"operation", "create"}, {"title", "T"}};
  EXPECT_EQ(run("write_office_file", write_args),
            ToolOutcome::error("Le travailleur bureautique a échoué."));
  ASSERT_EQ(office.writes.size(), 1u);
  EXPECT_EQ(office.writes[0].arguments, write_args);

  context.office.reset();
  context.folder.reset();
  const auto no_folder = ToolOutcome::error(
      "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");
  EXPECT_EQ(run("read_office_file", {{"path", "a.docx"}}), no_folder);
  EXPECT_EQ(run("write_office_file", write_args), no_folder);
  // Still the one read and one write from before: without a folder the worker isn't called at all.
  EXPECT_EQ(office.reads.size() + office.writes.size(), 2u);
}

// Each case runs a plan and checks the answer, the stored state and the event. A skipped step
// counts as finished, so {done, skipped} gives "2/2". A blocked step decides the hint even when
// another step is in progress, because the model then has to stop and ask.
TEST_F(ToolExecutionTest, UpdatePlanRecordsThePlanAnswersAHintAndReportsIt) {
  struct Case {
    std::vector<std::string> statuses;
    std::string counts;
    std::string hint;
    bool finished;
  };
  const std::string all_done =
      "Toutes les étapes sont faites : vérifie que le « Résultat attendu » du workflow est "
      "atteint, puis donne ta réponse finale.";
  const std::string none_running =
      "Aucune étape n'est en cours : passe la prochaine étape à faire en in_progress avant "
      "d'agir.";
  const std::string blocked =
      "Une étape est bloquée : pose ta question à l'utilisateur et arrête-toi en attendant sa "
      "réponse.";
  const std::vector<Case> cases = {
      {{"done", "in_progress", "pending"}, "1/3", "Poursuis avec l'étape en cours.", false},
      {{"done", "skipped"}, "2/2", all_done, true},
      {{"blocked", "in_progress"}, "0/2", blocked, false},
      {{"pending", "pending"}, "0/2", none_running, false},
  };
  for (const auto& c : cases) {
    start_workflow();
    // Clears the events of the previous case, since exactly one is expected for each plan.
    progressed.clear();
    Json steps = Json::array();
    std::string rendered;
    for (std::size_t k = 0; k < c.statuses.size(); ++k) {
      // One-letter titles by position: A, B, C.
      const std::string title(1, static_cast<char>('A' + k));
      steps.push_back({{"title", title}, {"status", c.statuses[k]}});
      rendered += (k ? "\n" : "") + std::to_string(k + 1) + ". [" + c.statuses[k] + "] " + title;
    }
    // The empty goal leaves "Vérifier" from start_workflow in place, which the event below must
    // show.
    auto outcome = run("update_plan", {{"steps", steps}, {"goal", ""}});
    EXPECT_EQ(outcome, ToolOutcome::success("Plan enregistré (" + c.counts +
                                            " étapes terminées).\n" + rendered + "\n\n" + c.hint));
    EXPECT_EQ(states.plan->finished, c.finished);

    // The plan event: compact JSON, keys in byte order, the goal kept when none is given.
    Json listed = Json::array();
    for (const auto& s : steps) listed.push_back({{"status", s["status"]}, {"title", s["title"]}});
    ASSERT_EQ(progressed.size(), 1u);
    EXPECT_EQ(progressed[0].first, "plan");
    EXPECT_EQ(progressed[0].second,
              json::dump(Json{{"finished", c.finished}, {"goal", "Vérifier"}, {"steps", listed},
                              {"title", "Audit"}}));
    // None of the titles, goals or statuses used here contains a space, so a space could only come
    // from JSON that isn't compact.
    EXPECT_EQ(progressed[0].second.find(' '), std::string::npos);
  }
}

TEST_F(ToolExecutionTest, AnInvalidPlanIsRefusedAndChangesNothing) {
  start_workflow();
  states.refusal.refused = 4;  // update_plan is never replaced by the nudge
  // Two steps in progress at once are what TestRules refuses; the rest of the plan is well formed.
  auto outcome = run("update_plan", {{"steps", {{{"title", "A"}, {"status", "in_progress"}},
                                                {{"title", "B"}, {"status", "in_progress"}}}}});
  EXPECT_EQ(outcome, ToolOutcome::error("Plan refusé : Une seule étape peut être in_progress à "
                                        "la fois : corrige le plan."));
  // The workflow still has no steps, and no event was sent: a refused plan is dropped before it is
  // applied or reported.
  EXPECT_FALSE(states.plan->steps);
  EXPECT_TRUE(progressed.empty());
}

class WorkflowTurnTest : public TurnFixture {};

// Two scripted model replies make two model calls: the first reply records a plan, the second ends
// the turn. The workflow's system message sits at index 1 and is rewritten before each call, so
// the first call sees the title only and the second sees the step just recorded.
TEST_F(WorkflowTurnTest, AWorkflowAddsUpdatePlanAndRefreshesItsSystemMessageForEachCall) {
  TestRules rules;
  context.plan = RunningWorkflow{.title = "Audit", .text = "procédure"};
  // The second message holds outdated text on purpose; it must be replaced in place rather than
  // kept next to a new one.
  messages = ModelMessages({Json{{"role", "system"}, {"content", "prompt"}},
                            Json{{"role", "system"}, {"content", "ancien message du workflow"}},
                            Json{{"role", "user"}, {"content", "Lance"}}});
  script({tool_calls({call("p", "update_plan",
                           {{"steps", {{{"title", "Lire"}, {"status", "in_progress"}}}}})}),
          answer("fin")});
  // Starts from the fixture's services and adds the rules, which the turn needs to check the plan
  // and to word the system message.
  TurnServices s = services();
  s.tools.workflows = &rules;
  ASSERT_TRUE(run_agent_turn(context, messages, "jeton", cancelled, s));

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_names.back(), "update_plan");
  EXPECT_EQ(calls[0].messages[1]["content"], "Workflow en cours : « Audit »");
  EXPECT_EQ(calls[1].messages[1]["content"], "Workflow en cours : « Audit »\n1. [in_progress] Lire");
  // The rules accepted the plan, so the stored entry isn't marked as an error.
  EXPECT_EQ(stored[1]["is_error"], false);
  // The set-up's copy is not the turn's: the next turn rebuilds the plan from the messages.
  EXPECT_FALSE(context.plan->steps);
}

}  // namespace
}  // namespace telva::agent::test
