// The plan of a running workflow: the checks of an update_plan call, how a plan changes the
// workflow, how it reads as text, and the tool through the assistant's executor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tool_execution.hpp"
#include "workflows/workflow_plan.hpp"

namespace telva::workflows {
namespace {

// Checks how an update_plan call becomes the plan of a workflow. The two helpers build the steps
// as Json, so a title or status can also be a number or a boolean. The first tests take one stage
// at a time: white space and length, the checks of the arguments, the change to the workflow, then
// the numbered text. The last test sends calls through the assistant's executor and compares the
// answer text and the progress event, so a change of wording in an earlier stage shows up there
// too.
Json step(Json title, Json status) { return Json{{"title", title}, {"status", status}}; }

// Titles count from 0 ("Étape 0") while the faults of validate_plan count steps from 1. It serves
// the two sides of the size limit, 30 and 31 steps.
Json steps_of(std::size_t n, const std::string& status = "pending") {
  Json steps = Json::array();
  for (std::size_t k = 0; k < n; ++k) steps.push_back(step("Étape " + std::to_string(k), status));
  return steps;
}

// Trimming and joining come first, the cut last, so a cut can leave a space at the end: "ab   cd"
// becomes "ab cd", then its first three characters "ab ". The limit is not in bytes: "ééééé" cut
// at 3 keeps "ééé", which takes six bytes in UTF-8.
TEST(CollapseAndClip, WhiteSpaceRunsBecomeOneSpaceAndTheLimitCountsCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"  Lire \t le\n\n  dossier  ", 100, "Lire le dossier"},
      // non-breaking, ideographic, line separator and next-line spaces are white space too
      {"a\u00A0b\u3000c\u2028d\u0085e\u202Ff", 100, "a b c d e f"},
      {" \t\r\n\u00A0", 100, ""},
      {"", 5, ""},
      {"ééééé", 3, "ééé"},
      {"ab   cd", 3, "ab "},  // the limit applies after the runs are joined
      {"ab cd", 0, ""},
      {"日本語のテキスト", 4, "日本語の"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_and_clip(c.text, c.max), c.expected) << c.text;
  }
}

// The rows also fix the order of the checks: the shape of steps, their number, then for one step
// after the other its title before its status, and last the count of steps in progress. A step
// with neither title nor status is therefore reported for its title.
TEST(ValidatePlan, NamesTheFirstFault) {
  // One message covers five inputs: arguments that are an array or null, and steps that are
  // missing, text or empty.
  const std::string steps_fault =
      "steps doit être la liste non vide des étapes, chacune { title, status }.";
  const std::string status_fault_1 =
      "Étape 1 : status doit valoir pending, in_progress, done, blocked, skipped.";
  // The second title has nothing but spaces and line feeds, so it collapses to an empty text and
  // counts as missing. Its status is valid, which leaves the title as the one possible fault.
  Json blank_second = Json::array({step("Lire", "done"), step("  \n \n ", "pending")});
  const struct {
    const char* what;
    Json arguments;
    std::string fault;
  } cases[] = {
      {"array arguments", Json::array({step("A", "pending")}), steps_fault},
      {"null arguments", nullptr, steps_fault},
      {"no steps", Json{{"goal", "g"}}, steps_fault},
      {"steps as text", Json{{"steps", "A, B"}}, steps_fault},
      {"empty steps", Json{{"steps", Json::array()}}, steps_fault},
      {"31 steps", Json{{"steps", steps_of(31)}}, "Au plus 30 étapes : regroupe-les."},
      {"blank second title", Json{{"steps", blank_second}}, "Étape 2 : title manquant."},
      {"step as text", Json{{"steps", {step("A", "done"), "B", "C"}}},
       "Étape 2 : title manquant."},
      {"numeric title", Json{{"steps", {step(3, "done")}}}, "Étape 1 : title manquant."},
      {"capital status", Json{{"steps", {step("Lire", "Done")}}}, status_fault_1},
      {"status missing", Json{{"steps", {Json{{"title", "Lire"}}}}}, status_fault_1},
      {"status not text", Json{{"steps", {step("Lire", true)}}}, status_fault_1},
      {"neither title nor status", Json{{"steps", {Json::object()}}},
       "Étape 1 : title manquant."},
      {"two in progress",
       Json{{"steps", {step("A", "in_progress"), step("B", "done"), step("C", "in_progress")}}},
       "Une seule étape peut être in_progress à la fois : corrige le plan."},
      // a bad status later in the list wins over two steps in progress: steps come first
      {"in progress twice then bad status",
       Json{{"steps", {step("A", "in_progress"), step("B", "in_progress"), step("C", "x")}}},
       "Étape 3 : status doit valoir pending, in_progress, done, blocked, skipped."},
  };
  for (const auto& c : cases) {
    auto plan = validate_plan(c.arguments);
    // Stops at a plan accepted by mistake, since error() below has a meaning only when validation
    // failed.
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.fault) << c.what;
  }
}

TEST(ValidatePlan, AcceptsUpToThirtyStepsWithTitlesCollapsedAndGoalsRead) {
  // Thirty is still accepted; the 31-step row of the previous test is the first size refused.
  auto thirty = validate_plan(Json{{"steps", steps_of(30)}});
  ASSERT_TRUE(thirty) << thirty.error();
  EXPECT_EQ(thirty->steps.size(), 30u);

  const std::string long_title(250, 'x');
  // Keys the plan does not know, "note" in a step and "autre" beside steps, are passed over
  // without a fault. The 250-character title is shortened to 200 characters, not refused.
  auto plan = validate_plan(Json{
      {"steps",
       {step("   Lire\tle \n  dossier ", "in_progress"), step(long_title, "blocked"),
        Json{{"title", "C"}, {"status", "skipped"}, {"note", "ignorée"}}}},
      {"goal", "  Rendre   le rapport\n"},
      {"autre", 1}});
  ASSERT_TRUE(plan) << plan.error();
  // Must stop the test on a wrong size, as the lines below index the steps.
  ASSERT_EQ(plan->steps.size(), 3u);
  EXPECT_EQ(plan->steps[0].title, "Lire le dossier");
  EXPECT_EQ(plan->steps[0].status, "in_progress");
  EXPECT_EQ(plan->steps[1].title, std::string(200, 'x'));
  EXPECT_EQ(plan->steps[2].status, "skipped");
  EXPECT_EQ(plan->goal, "Rendre le rapport");

  // No step in progress is fine; a goal of another type is ignored, a long one clipped.
  for (const Json& goal : {Json(12), Json(nullptr), Json::array({"g"}), Json("")}) {
    auto p = validate_plan(Json{{"steps", {step("A", "pending")}}, {"goal", goal}});
    ASSERT_TRUE(p);
    // An unusable goal reads as the empty text, which apply_plan takes as "no new goal".
    EXPECT_EQ(p->goal, "") << goal;
  }
  // 500 characters come back as the first 400.
  auto long_goal = validate_plan(Json{{"steps", {step("A", "done")}}, {"goal", std::string(500, 'g')}});
  ASSERT_TRUE(long_goal);
  EXPECT_EQ(long_goal->goal, std::string(400, 'g'));
}

// A workflow is finished when its steps are all done or skipped: done and skipped give true, and
// adding a blocked step gives false again. The steps are replaced as a whole, never merged with
// the former ones.
TEST(ApplyPlan, ReplacesTheStepsKeepsAGoalInForceAndRecomputesFinished) {
  RunningWorkflow w{.title = "Audit", .text = "t", .goal = "Objectif initial"};
  apply_plan(w, WorkflowPlan{"", {{"A", "done"}, {"B", "skipped"}}});
  EXPECT_EQ(w.goal, "Objectif initial");
  // The steps are optional until a first plan is applied, so they are checked before being
  // dereferenced.
  ASSERT_TRUE(w.steps);
  EXPECT_EQ(w.steps->size(), 2u);
  EXPECT_TRUE(w.finished);

  // A later plan can make a finished workflow unfinished again, and a new goal replaces it.
  apply_plan(w, WorkflowPlan{"Nouveau", {{"A", "done"}, {"B", "skipped"}, {"C", "blocked"}}});
  EXPECT_EQ(w.goal, "Nouveau");
  EXPECT_EQ(w.steps->size(), 3u);
  EXPECT_FALSE(w.finished);
}

// Lines are joined by a line feed with none after the last, and no steps give the empty text.
// Statuses are compared exactly: "Done" is not known and shows as [?] instead of failing.
TEST(RenderPlan, NumbersTheStepsWithTheirLabels) {
  EXPECT_EQ(render_plan({}), "");
  EXPECT_EQ(render_plan({{"Lire le dossier", "done"}}), "1. [fait] Lire le dossier");
  EXPECT_EQ(render_plan({{"A", "pending"},
                         {"B", "in_progress"},
                         {"C", "done"},
                         {"D", "blocked"},
                         {"E", "skipped"},
                         {"F", "Done"}}),
            "1. [à faire] A\n2. [en cours] B\n3. [fait] C\n4. [bloqué] D\n5. [abandonné] E\n"
            "6. [?] F");
}

// The tool as the assistant runs it, with the application's rules.
TEST(UpdatePlanTool, RecordsThePlanAndAnswersItsTextWithTheApplicationRules) {
  agent::AgentContext context;
  agent::TurnStates states;
  // Keeps stage and detail of a progress message as one string, so a single comparison covers
  // both.
  std::vector<std::string> events;
  agent::ProgressEmitter progress = [&](std::string_view stage, std::string_view detail) {
    events.push_back(std::string(stage) + " " + std::string(detail));
  };
  agent::ToolServices services;  // the defaults: the application's rules
  agent::ToolCallEnv env{states, context, "jeton", progress, services};

  // The plan itself is valid; the call fails because states holds no running workflow yet.
  auto none = agent::execute_tool_call(env, "update_plan", Json{{"steps", {step("A", "done")}}});
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text, "aucun workflow en cours : update_plan sert uniquement à suivre un "
                       "workflow lancé.");

  states.plan = RunningWorkflow{.title = "Audit", .text = "t", .goal = "Vérifier"};
  auto refused = agent::execute_tool_call(env, "update_plan", Json{{"steps", Json::array()}});
  EXPECT_EQ(refused.text, "Plan refusé : steps doit être la liste non vide des étapes, chacune "
                          "{ title, status }.");
  // A refused plan leaves the workflow as it was, still without steps.
  EXPECT_FALSE(states.plan->steps);

  // Skipped counts as completed in the total: done, skipped and pending give 2/3. As no step is in
  // progress, the answer ends with a reminder to start the next one.
  auto outcome = agent::execute_tool_call(
      env, "update_plan",
      Json{{"steps", {step("Lire", "done"), step("Trier", "skipped"), step("Écrire", "pending")}}});
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(outcome.text,
            "Plan enregistré (2/3 étapes terminées).\n1. [fait] Lire\n2. [abandonné] Trier\n"
            "3. [à faire] Écrire\n\nAucune étape n'est en cours : passe la prochaine étape à "
            "faire en in_progress avant d'agir.");
  // Three calls were made but one event is expected: neither the call without a workflow nor the
  // refused plan reports progress.
  ASSERT_EQ(events.size(), 1u);
  // The call gave no goal, so the event carries the one in force, "Vérifier".
  EXPECT_EQ(events[0],
            "plan {\"finished\":false,\"goal\":\"Vérifier\",\"steps\":[{\"status\":\"done\","
            "\"title\":\"Lire\"},{\"status\":\"skipped\",\"title\":\"Trier\"},{\"status\":"
            "\"pending\",\"title\":\"Écrire\"}],\"title\":\"Audit\"}");
}

}  // namespace
}  // namespace telva::workflows
