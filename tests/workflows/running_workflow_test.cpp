// The workflow running in a conversation: the replay of the stored messages, the default goal,
// the workflow block, and what the model receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workflows/running_workflow.hpp"

namespace telva::workflows {
namespace {

// --- Stored messages as the turn writes them ------------------------------------------------

Json launch(const std::string& title, const std::string& procedure,
            std::optional<Json> note = std::nullopt) {
  // The procedure stands between the tags with one line feed on each side, the two that
  // extract_workflow_block takes away again. A replayed workflow thus gets back exactly the text
  // passed here.
  Json m{{"role", "user"},
         {"content", "Lance ce workflow :\n<workflow>\n" + procedure + "\n</workflow>"},
         {"workflow_id", "w-" + title},
         {"workflow_title", title}};
  // Without a note the key is absent, not null. The type is Json so that a test can store a note
  // that is not text, such as 42.
  if (note) m["workflow_note"] = *note;
  return m;
}
// A plain message: it has neither a title to launch nor a stop mark, so the replay uses it only to
// end a finished workflow.
Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
// What stops the workflow is the boolean workflow_stop; the title appears in the displayed text
// alone.
Json stop(const std::string& title) {
  return Json{{"role", "user"}, {"content", "Workflow « " + title + " » arrêté."},
              {"workflow_stop", true}};
}
// An empty goal leaves the key out, as in a call that gives no goal, so the default goal of the
// launch stays in force.
Json plan_args(std::vector<std::pair<std::string, std::string>> steps, std::string goal = "") {
  Json list = Json::array();
  for (auto& [title, status] : steps) list.push_back({{"title", title}, {"status", status}});
  Json args{{"steps", list}};
  if (!goal.empty()) args["goal"] = goal;
  return args;
}
// An assistant reply with one update_plan call; the arguments stored as JSON text by default.
Json plan_call(const std::string& id, const Json& arguments, bool as_text = true) {
  // With as_text false the value is stored untouched. That serves two cases: arguments kept as an
  // object, and a text that is not valid JSON, such as a list cut short.
  return Json{{"role", "assistant"},
              {"content", nullptr},
              {"tool_calls",
               {{{"id", id},
                 {"type", "function"},
                 {"function",
                  {{"name", "update_plan"},
                   {"arguments", as_text ? Json(json::dump(arguments)) : arguments}}}}}}};
}
// A result is tied to its call by the id, not by its position. The flag is Json so that a text
// "true" can be tried in place of the boolean.
Json result(const std::string& id, Json is_error = false) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", "Plan enregistré"},
              {"is_error", is_error}};
}

// One step is still in progress, so the workflow stays unfinished with this plan; the plan below
// ends with done and skipped and finishes it.
const Json kTwoSteps = plan_args({{"Lire", "done"}, {"Écrire", "in_progress"}});
const Json kAllDone = plan_args({{"Lire", "done"}, {"Écrire", "skipped"}});

// What a replay gave, in one comparable line: "none", or "title|steps|finished|goal".
std::string outcome(const std::optional<RunningWorkflow>& w) {
  // No workflow and a workflow without a plan must read differently: the first gives "none", the
  // second has "no plan" in its second field.
  if (!w) return "none";
  std::string steps = w->steps ? render_plan(*w->steps) : "no plan";
  // Line feeds become semicolons to keep the result on one line: two steps read "1. [fait] Lire;2.
  // [en cours] Écrire".
  for (auto& c : steps) {
    if (c == '\n') c = ';';
  }
  return w->title + "|" + steps + "|" + (w->finished ? "finished" : "running") + "|" + w->goal;
}

// The replay goes through the messages in order and changes the plan at a tool result, not at the
// call. A call is remembered by its id while a workflow runs; a result that is not an error looks
// it up, and its arguments pass the same kind of checks as a live call. If those fail, the plan in
// force stays: after a valid plan "p", a plan "q" with two steps in progress leaves "p" in place.
TEST(RebuildRunningWorkflow, ReplaysLaunchesPlansAndStops) {
  const std::string plan2 = "1. [fait] Lire;2. [en cours] Écrire";
  const std::string done = "1. [fait] Lire;2. [abandonné] Écrire";
  // Two rows show how long a call is remembered. When the result of "p" comes after the launch of
  // "Bilan", the plan goes to "Bilan", as a launch does not clear waiting calls. When "p" was
  // already answered under "Audit", a second result with that id changes nothing, as the first one
  // used the call up.
  const struct {
    const char* what;
    std::vector<Json> messages;
    std::string expected;
  } cases[] = {
      {"nothing launched", {user("Bonjour"), plan_call("p", kTwoSteps), result("p")}, "none"},
      {"launch only", {launch("Audit", "procédure")}, "Audit|no plan|running|"},
      {"accepted plan", {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p")},
       "Audit|" + plan2 + "|running|"},
      {"arguments stored as an object",
       {launch("Audit", "x"), plan_call("p", kTwoSteps, false), result("p")},
       "Audit|" + plan2 + "|running|"},
      {"arguments that are not JSON replay as null and are refused",
       {launch("Audit", "x"), plan_call("p", Json("{\"steps\": ["), false), result("p")},
       "Audit|no plan|running|"},
      {"error result", {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p", true)},
       "Audit|no plan|running|"},
      {"is_error of another type counts as not true",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p", "true")},
       "Audit|" + plan2 + "|running|"},
      {"an invalid plan is ignored",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p"),
        plan_call("q", plan_args({{"A", "in_progress"}, {"B", "in_progress"}})), result("q")},
       "Audit|" + plan2 + "|running|"},
      {"result without a matching call",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), result("autre")},
       "Audit|no plan|running|"},
      {"a second result with the same id finds nothing",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p"), launch("Bilan", "y"),
        result("p")},
       "Bilan|no plan|running|"},
      {"a call made while no workflow ran is not remembered",
       {plan_call("p", kTwoSteps), launch("Audit", "x"), result("p")}, "Audit|no plan|running|"},
      {"pending calls span launches",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), launch("Bilan", "y"), result("p")},
       "Bilan|" + plan2 + "|running|"},
      {"a plan goal replaces the default goal",
       {launch("Audit", "## Objectif\nVérifier les comptes"),
        plan_call("p", plan_args({{"A", "in_progress"}}, "Rendre un avis")), result("p")},
       "Audit|1. [en cours] A|running|Rendre un avis"},
      {"stop", {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p"), stop("Audit")},
       "none"},
      {"a stop that also names a title launches nothing",
       {launch("Audit", "x"), [] {
          // Carries both marks at once, so the stop must be looked at before the title; the other
          // way round, "Bilan" would be launched.
          Json m = stop("Audit");
          m["workflow_title"] = "Bilan";
          return m;
        }()},
       "none"},
      {"workflow_stop as text is no stop",
       {launch("Audit", "x"), Json{{"role", "user"}, {"content", "c"}, {"workflow_stop", "true"}}},
       "Audit|no plan|running|"},
      {"a finished plan stays until the next user message",
       {launch("Audit", "x"), plan_call("p", kAllDone), result("p")},
       "Audit|" + done + "|finished|"},
      {"a plain message ends a finished workflow",
       {launch("Audit", "x"), plan_call("p", kAllDone), result("p"), user("Merci")}, "none"},
      {"a plain message keeps an unfinished workflow",
       {launch("Audit", "x"), plan_call("p", kTwoSteps), result("p"), user("Continue")},
       "Audit|" + plan2 + "|running|"},
      {"a launch after a finished plan starts the new workflow",
       {launch("Audit", "x"), plan_call("p", kAllDone), result("p"), launch("Bilan", "y")},
       "Bilan|no plan|running|"},
      {"an empty title still launches", {launch("", "x")}, "|no plan|running|"},
      {"a title of another type launches nothing",
       {Json{{"role", "user"}, {"content", "<workflow>x</workflow>"}, {"workflow_title", 3}}},
       "none"},
  };
  // The table mixes outcomes that end the workflow with ones that leave it alone, so the label is
  // printed to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(rebuild_running_workflow(c.messages)), c.expected) << c.what;
  }
}

// One damaged entry must not cost the rest of the conversation. The list mixes unusable messages
// and calls with one launch and one valid plan, and expects the outcome that those two alone would
// give.
TEST(RebuildRunningWorkflow, SkipsMalformedMessagesAndCalls) {
  // Starts from a valid call "p" and adds the unusable ones to the same message, so skipping them
  // must not lose "p".
  Json assistant = plan_call("p", kTwoSteps);
  assistant["tool_calls"].push_back("pas un appel");
  // Here function is a text, not an object with a name and arguments, so there is nothing to look
  // up in it.
  assistant["tool_calls"].push_back({{"id", "q"}, {"function", "update_plan"}});
  // Goes with the tool message further down that has no id; the replay has to pass over both.
  assistant["tool_calls"].push_back(
      {{"id", ""}, {"function", {{"name", "update_plan"}, {"arguments", "{}"}}}});
  // A well-formed call of another tool. Its result "r" comes later without an error and must not
  // touch the plan.
  assistant["tool_calls"].push_back(
      {{"id", "r"}, {"function", {{"name", "list_directory"}, {"arguments", "{}"}}}});
  assistant["tool_calls"].push_back({{"id", "s"}, {"function", {{"name", "update_plan"}}}});
  const std::vector<Json> messages = {
      Json("texte"),
      Json::array(),
      Json{{"content", "sans rôle"}},
      Json{{"role", 1}, {"content", "x"}},
      Json{{"role", "system"}, {"workflow_stop", true}},
      Json{{"role", "User"}, {"workflow_stop", true}},
      launch("Audit", "procédure", Json(42)),
      Json{{"role", "assistant"}, {"tool_calls", "update_plan"}},
      assistant,
      Json{{"role", "tool"}, {"content", "sans identifiant"}},
      result("r"),
      result("s"),  // the call without arguments replays null, which is refused
      result("p"),
  };
  auto w = rebuild_running_workflow(messages);
  // The checks below dereference the workflow, so a replay that found none ends the test here.
  ASSERT_TRUE(w);
  EXPECT_EQ(outcome(w), "Audit|1. [fait] Lire;2. [en cours] Écrire|running|");
  EXPECT_EQ(w->note, "");  // a note of another type is no note
  // The text comes from the launch, without the tags and the sentence before them.
  EXPECT_EQ(w->text, "procédure");
}

// The launch gives three values with different treatment: the procedure keeps its lines, the note
// keeps its surrounding spaces, and the goal is the objective section with its two lines joined
// into one.
TEST(RebuildRunningWorkflow, TakesTextNoteAndDefaultGoalFromTheLaunch) {
  auto w = rebuild_running_workflow(
      {launch("Audit", "## Objectif\nVérifier\nles comptes\n## Étapes\n1. Lire", Json("  urgent "))});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text, "## Objectif\nVérifier\nles comptes\n## Étapes\n1. Lire");
  EXPECT_EQ(w->note, "  urgent ");
  EXPECT_EQ(w->goal, "Vérifier les comptes");

  // Content of another type gives an empty procedure.
  auto no_text = rebuild_running_workflow(
      {Json{{"role", "user"}, {"content", Json::array()}, {"workflow_title", "T"}}});
  // The title alone launches the workflow; content that is not text costs it the procedure, not
  // the launch.
  ASSERT_TRUE(no_text);
  EXPECT_EQ(no_text->text, "");
}

// A section opens at two "#" signs, optional white space and a word that begins with "Objectif",
// so "##Objectif" and "## Objectifs du workflow" both open one, but "### Objectif" and "## Objet"
// do not. Closing is stricter and needs white space and a title after the signs: in the CRLF row
// "##Suite" stays in the goal, while "##", tab, "Fin" ends it and leaves out "D". The lines are
// then collapsed and cut at 400 characters. The first objective section wins.
TEST(ObjectiveSection, ReadsTheFirstLevelTwoObjectiveHeading) {
  const struct {
    std::string text;
    std::string goal;
  } cases[] = {
      {"## Objectif\nligne 1\nligne 2\n## Étapes\n1. x", "ligne 1 ligne 2"},
      {"### Objectif\ntexte", ""},
      {"#Objectif\ntexte", ""},
      {"##Objectif\n  a  \n", "a"},
      {"## \t Objectifs du workflow\nBut", "But"},
      {"## Objet\nx", ""},
      {"## Objectif", ""},
      {"## Objectif\n\n\n## Étapes\nx", ""},
      {"## Contexte\nc\n## Objectif\ny\n## Objectif\nz", "y"},
      // "##" alone, deeper headings and "##" glued to a word do not end the section
      {"## Objectif\r\nA\r\n##\r\n### Détail\r\nB\r\n##Suite\r\nC\r\n##\tFin\r\nD",
       "A ## ### Détail B ##Suite C"},
      {"## Objectif\n" + std::string(450, 'o'), std::string(400, 'o')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(objective_section(c.text), c.goal) << c.text;
}

// One line feed is dropped right after the opening tag and one right before the closing tag;
// further ones belong to the procedure, so a blank line on each side leaves "\nA\n". A carriage
// return is not removed: with CRLF the text begins with CR, so nothing is dropped there, and only
// the last line feed goes, giving "\r\nA\r". An unclosed block and an empty one both give the
// empty text, so callers cannot tell them apart.
TEST(ExtractWorkflowBlock, TakesTheFirstBlockWithoutOneLineFeedEachSide) {
  const struct {
    std::string text;
    std::string block;
  } cases[] = {
      {"avant <workflow>\nprocédure\nen deux lignes\n</workflow> après",
       "procédure\nen deux lignes"},
      {"<workflow>sans fin", ""},
      {"<workflow></workflow>", ""},
      {"<workflow>\n</workflow>", ""},
      {"<workflow>\n\nA\n\n</workflow>", "\nA\n"},
      {"</workflow><workflow>A</workflow>", "A"},
      {"<workflow>A</workflow><workflow>B</workflow>", "A"},
      {"<workflow>\r\nA\r\n</workflow>", "\r\nA\r"},
      {"rien", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_workflow_block(c.text), c.block) << c.text;
}

// The block is compared with the running procedure after extraction, so the line feeds next to the
// tags do not matter. On a match the whole block, tags included, gives way to the placeholder; the
// text around it and the other fields, here the images, stay the same.
TEST(DedupeWorkflowBlock, ReplacesOnlyARepeatOfTheRunningProcedure) {
  const std::string procedure = "1. Lire\n2. Écrire";
  const std::string placeholder(kWorkflowBlockPlaceholder);
  Json launching{{"role", "user"},
                 {"content", "Voici :\n<workflow>\n" + procedure + "\n</workflow>\nMerci."},
                 {"images", {"data:image/png;base64,AA=="}}};
  // A copy with nothing but the content changed, so that losing another field would make the
  // comparison fail.
  Json expected = launching;
  expected["content"] = "Voici :\n" + placeholder + "\nMerci.";
  EXPECT_EQ(dedupe_workflow_block(launching, procedure), expected);

  // These come back untouched for different reasons: another procedure, another role, content that
  // is not text, a procedure without tags, and a message that is not an object. The fourth
  // extracts the empty text, which differs from the procedure.
  const Json unchanged[] = {
      Json{{"role", "user"}, {"content", "<workflow>\nautre procédure\n</workflow>"}},
      Json{{"role", "assistant"}, {"content", "<workflow>\n" + procedure + "\n</workflow>"}},
      Json{{"role", "user"}, {"content", Json::array({"<workflow>" + procedure})}},
      Json{{"role", "user"}, {"content", procedure}},
      Json("texte"),
  };
  for (const auto& m : unchanged) EXPECT_EQ(dedupe_workflow_block(m, procedure), m) << m;

  // An unclosed block extracts the empty text: it repeats an empty procedure, and everything
  // from the tag on is replaced.
  Json unclosed{{"role", "user"}, {"content", "avant <workflow> reste"}};
  EXPECT_EQ(dedupe_workflow_block(unclosed, "")["content"], "avant " + placeholder);
}

// The fixed part of the system message, between the plan and the procedure, shared by the two
// expectations below. It is compared character by character, so a change to the rules has to be
// made here as well. Its last line announces the procedure, which follows at once in its tags.
const std::string kRules =
    "Règles pour suivre ce workflow :\n"
    "- Si aucun plan n'existe, appelle d'abord update_plan avec les étapes du workflow "
    "(reprends leurs intitulés, dans l'ordre), la première en in_progress.\n"
    "- Une seule étape in_progress à la fois. Dès qu'une étape est terminée, appelle update_plan "
    "pour la marquer done et passer la suivante in_progress (dans le même appel).\n"
    "- Ne marque done qu'une étape réellement effectuée, avec les outils si elle en demande.\n"
    "- S'il te manque une information pour une étape, marque-la blocked, pose ta question à "
    "l'utilisateur et arrête-toi : tu reprendras à sa réponse.\n"
    "- Une étape devenue sans objet : skipped. Si l'utilisateur demande d'arrêter le workflow, "
    "marque toutes les étapes restantes skipped.\n"
    "- Quand toutes les étapes sont faites, vérifie que le « Résultat attendu » est atteint, "
    "puis donne ta réponse finale.\n"
    "- Le plan s'affiche déjà à l'utilisateur : ne le recopie pas dans tes réponses.\n"
    "\n"
    "Texte du workflow :\n";

TEST(WorkflowSystemMessage, CarriesGoalNotePlanRulesAndProcedure) {
  // With no goal, note or steps, the message falls back on set phrases: the goal points to the
  // section in the procedure, the note line is left out altogether, and the plan says that none
  // exists yet.
  RunningWorkflow fresh{.title = "Audit", .text = "### Objectif\n1. Lire"};
  EXPECT_EQ(workflow_system_message(fresh),
            Json({{"role", "system"},
                  {"content", "Workflow en cours : « Audit »\nObjectif : voir la section « "
                              "Objectif » du workflow.\n\nPlan actuel :\nAucun plan pour "
                              "l'instant.\n\n" + kRules +
                                  "<workflow>\n### Objectif\n1. Lire\n</workflow>"}}));

  // All the optional parts are filled in, so each takes the place of its fallback: the goal as
  // text, the note on a line of its own, and the steps as render_plan writes them.
  RunningWorkflow planned{.title = "Audit",
                          .text = "1. Lire",
                          .note = "Seulement 2024",
                          .goal = "Vérifier",
                          .steps = std::vector<PlanStep>{{"Lire", "done"}, {"Écrire", "blocked"}}};
  // Compares the content alone; the role is already covered by the first expectation.
  EXPECT_EQ(workflow_system_message(planned)["content"],
            "Workflow en cours : « Audit »\nObjectif : Vérifier\nPrécisions de l'utilisateur au "
            "lancement : Seulement 2024\n\nPlan actuel :\n1. [fait] Lire\n2. [bloqué] Écrire\n\n" +
                kRules + "<workflow>\n1. Lire\n</workflow>");
}

// Blank means white space in the wide sense, the non-breaking space included, and gives no value.
// Any other text comes back whole: " x " keeps its spaces, as the launch note does.
TEST(NonBlankText, KeepsTextsWithSomethingBesidesWhiteSpace) {
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string(" \u00A0\n\t")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string(" x ")), std::string(" x "));
  // The result is an offset from the start of the text, here 1 for the tag after "a". A text not
  // found gives an empty optional instead of a special number.
  EXPECT_EQ(find_text("a<workflow>b", "<workflow>"), std::optional<std::size_t>(1));
  EXPECT_EQ(find_text("ab", "<workflow>"), std::nullopt);
}

}  // namespace
}  // namespace telva::workflows
