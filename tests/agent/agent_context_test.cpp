/*
 * Checks the set-up that an agent turn starts from: path normalisation, the choice of model, the
 * context with its plan, and the states copied from it for each turn. The first two run over
 * tables of input and expected output; the context tests change one AgentContext step by step, so
 * their checks depend on the lines before them. The last test records progress events through an
 * emitter that can be told to throw.
 */
#include "agent/agent_context.hpp"

#include <gtest/gtest.h>

#include "agent/turn_state.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

// A ".." with nothing left to remove is dropped, for relative paths too: "a/../.." first cancels
// a, then ends empty, and "../a" is just "a". Three dots are an ordinary name.
TEST(NormalizePath, LexicalOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/p/a/../b/./c", "/p/b/c"},
      {"/p/../../x", "/x"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"a/../..", ""},
      {"../a", "a"},
      {"./a/./b/..", "a"},
      {"", ""},
      {"/a/b/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(ChooseModel, ProjectThenEnvironmentThenDefault) {
  struct Case {
    const char* project;
    std::optional<std::string> model_name;
    std::string expected;
  };
  const Case cases[] = {
      {"mistral-large", "autre", "mistral-large"},
      {" mistral ", std::nullopt, " mistral "},  // used untrimmed
      {"  \u00a0", "depuis-env", "depuis-env"},  // blank project model
      {"", "", ""},                               // set but empty: used as it is
      {"", std::nullopt, "deepseek-v4.1-flash"},
      {"", "\xff", "deepseek-v4.1-flash"},        // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // A fresh environment per row, so that an unset MODEL_NAME is really unset.
    Env env;
    if (c.model_name) env.set("MODEL_NAME", *c.model_name);
    EXPECT_EQ(choose_model(c.project, env), c.expected) << c.project;
  }
}

TEST(BuildAgentContext, NeedsTheEnrolmentAddress) {
  testing::TempDir app;  // the project's index is looked up there
  // Unset, then a lone UTF-8 lead byte, which is not valid text: both must read as a missing
  // address.
  for (const auto& value : std::vector<std::optional<std::string>>{std::nullopt, "\xc3"}) {
    Env env;
    if (value) env.set("AUTH_PROXY_URL", *value);
    auto ctx = build_agent_context("/tmp/p", "unrestricted", app.path(), "p1", "", {.env = env});
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), "AUTH_PROXY_URL manquant : ce poste n'est pas enrôlé");
  }
}

TEST(AgentContextPlan, FinishedWorkflowCountsAsNone) {
  AgentContext ctx;
  ctx.kind = "read_only";
  RunningWorkflow wf{.title = "Audit", .text = "Étapes", .finished = true};
  set_context_plan(ctx, wf);
  EXPECT_FALSE(ctx.plan);
  wf.finished = false;
  set_context_plan(ctx, wf);
  ASSERT_TRUE(ctx.plan);
  EXPECT_EQ(ctx.plan->title, "Audit");

  set_conversation_id(ctx, "c-9");
  EXPECT_EQ(ctx.conversation_id, "c-9");

  // No folder yet, so the request fails; the same context succeeds once office is set.
  EXPECT_EQ(require_office_client(ctx).error(),
            "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");
  ctx.office = OfficeClient{files::ProjectFolder{"/projets/dossier"}, "/app"};
  EXPECT_EQ(require_office_client(ctx)->folder.path, "/projets/dossier");
}

TEST(TurnStates, StartEmptyWithTheSetUpsWorkflowAndKind) {
  AgentContext ctx;
  ctx.kind = "read_only";
  ctx.plan = RunningWorkflow{.title = "W"};
  TurnStates first = TurnStates::start(ctx);
  first.refusal.hidden_tools.insert("search_web");
  first.refusal.refused = 5;
  // Changes the first turn's own copy; the second start below must not see it, nor the refusal
  // state.
  first.plan->goal = "changé pendant le tour";

  const TurnStates next = TurnStates::start(ctx);
  EXPECT_TRUE(next.refusal.hidden_tools.empty());
  EXPECT_EQ(next.refusal.refused, 0u);
  EXPECT_TRUE(next.read_only);
  ASSERT_TRUE(next.plan);
  EXPECT_EQ(next.plan->goal, "");  // the turn's copy never reaches the set-up
  // The kind is compared exactly: one trailing space and the turn is no longer read-only.
  ctx.kind = "read_only ";
  EXPECT_FALSE(TurnStates::start(ctx).read_only);
}

class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (fail) throw std::runtime_error("no web view");
    events.emplace_back(std::string(event), json::dump(payload));
  }
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(AgentProgress, DetailBeforeStageAndFailuresIgnored) {
  RecordingEmitter emitter;
  auto progress = make_progress_emitter(emitter);
  progress("tool", "Exécution de l’outil read_text_file");
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].first, "agent-progress");
  EXPECT_EQ(emitter.events[0].second,
            R"({"detail":"Exécution de l’outil read_text_file","stage":"tool"})");
  // From here the emitter throws std::runtime_error, and the progress call has to swallow it.
  emitter.fail = true;
  EXPECT_NO_THROW(emit_agent_progress(emitter, "model", "x"));
}

}  // namespace
}  // namespace telva::agent
