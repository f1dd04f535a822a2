/*
 * Maps a tool name asked for by the model to the function that does the work, and turns each
 * result or failure into a tool outcome. Control enters at execute_tool_call, which tests names
 * one by one and leaves the rest to the file tools. The order of the tests matters: the plan tool
 * comes before the refusal limit, and the unknown-name answer comes last. The handlers share the
 * turn's states through ToolCallEnv; update_plan changes the running workflow held there.
 */
#include "agent/tool_execution.hpp"

#include "agent/batch_read.hpp"
#include "agent/file_tools.hpp"
#include "agent/tool_results.hpp"
#include "agent/web_tools.hpp"
#include "index/search_tool.hpp"

namespace telva::agent {
namespace {

constexpr std::string_view kNoWorkflow =
    "aucun workflow en cours : update_plan sert uniquement à suivre un workflow lancé.";

std::string_view plan_hint(const RunningWorkflow& workflow) {
  const auto& steps = *workflow.steps;
  auto any = [&](std::string_view status) {
    for (const auto& s : steps) {
      if (s.status == status) return true;
    }
    return false;
  };
  constexpr std::string_view kNothingInProgress =
      "Aucune étape n'est en cours : passe la prochaine étape à faire en in_progress avant "
      "d'agir.";
  if (workflow.finished) {
    return "Toutes les étapes sont faites : vérifie que le « Résultat attendu » du workflow est "
           "atteint, puis donne ta réponse finale.";
  }
  if (steps.empty()) return kNothingInProgress;
  if (any("blocked")) {
    return "Une étape est bloquée : pose ta question à l'utilisateur et arrête-toi en attendant "
           "sa réponse.";
  }
  if (any("in_progress")) return "Poursuis avec l'étape en cours.";
  return kNothingInProgress;
}

// Validates first and applies afterwards, so a refused plan leaves the running workflow as it was.
// After that it reports the new state twice: as a progress event for the interface and as text for
// the model.
ToolOutcome update_plan(ToolCallEnv& env, const Json& arguments) {
  if (!env.states.plan) return ToolOutcome::error(std::string(kNoWorkflow));
  const WorkflowRules& rules = *env.services.workflows;
  auto plan = rules.validate_plan(arguments);
  if (!plan) return ToolOutcome::error("Plan refusé : " + plan.error());

  RunningWorkflow& workflow = *env.states.plan;
  rules.apply_plan(workflow, *plan);
  if (!workflow.steps) workflow.steps.emplace();  // a plan was applied: it has steps now
  const auto& steps = *workflow.steps;

  Json listed = Json::array();
  std::size_t finished = 0;
  for (const auto& s : steps) {
    listed.push_back(Json{{"status", s.status}, {"title", s.title}});
    // Counts by is_closed_status, the workflow module's own rule, instead of comparing with one
    // status here. With 2 closed steps out of 5 the text begins "Plan enregistré (2/5 étapes
    // terminées)".
    if (workflows::is_closed_status(s.status)) ++finished;
  }
  env.progress("plan", json::dump(Json{{"finished", workflow.finished},
                                       {"goal", workflow.goal},
                                       {"steps", std::move(listed)},
                                       {"title", workflow.title}}));

  std::string text = "Plan enregistré (" + std::to_string(finished) + "/" +
                     std::to_string(steps.size()) + " étapes terminées).\n";
  text += rules.render_plan(steps);
  text += "\n\n";
  text += plan_hint(workflow);
  return ToolOutcome::success(std::move(text));
}

ToolOutcome read_office_file(ToolCallEnv& env, const Json& arguments) {
  auto client = require_office_client(env.context);
  if (!client) return ToolOutcome::error(client.error());
  // Only the path goes to the worker: it reads every sheet whatever else the model asked.
  Json request = Json::object();
  // An absent path is not refused here: the request goes out as an empty object and the reader
  // decides what to answer.
  if (auto path = arguments.find("path"); path != arguments.end()) request["path"] = *path;
  auto text = env.services.office->read(*client, request, env.context.base_url, env.token);
  if (!text) return ToolOutcome::error(text.error());
  return ToolOutcome::success(std::move(*text));
}

ToolOutcome search_documents(ToolCallEnv& env, const Json& arguments) {
  auto text = index::search_project_documents(env.states, arguments, env.context, env.token,
                                              {.env = *env.services.env});
  if (!text) return ToolOutcome::error(text.error());
  return ToolOutcome::success(std::move(*text));
}

// Unlike the reading tool, this one hands over all the arguments, because the parameters that
// count depend on the operation.
ToolOutcome write_office_file(ToolCallEnv& env, const Json& arguments) {
  auto client = require_office_client(env.context);
  if (!client) return ToolOutcome::error(client.error());
  auto text = env.services.office->write(*client, arguments);
  if (!text) return ToolOutcome::error(text.error());
  return ToolOutcome::success(std::move(*text));
}

}  // namespace

ToolOutcome execute_tool_call(ToolCallEnv& env, std::string_view name, const Json& arguments) {
  // Tested before the refusal limit, so the model can still bring its plan up to date once its
  // other calls are being turned away.
  if (name == "update_plan") return update_plan(env, arguments);
  // With refused at 3 the call still runs; from 4 on, each call other than update_plan gets the
  // nudge, and no tool is started.
  if (env.states.refusal.refused > 3) return ToolOutcome::error(std::string(kFinalAnswerNudge));

  TurnStates& states = env.states;
  if (name == "search_web") {
    return search_web(env.context, env.token, states.web, states.refusal, arguments);
  }
  if (name == "read_web_page") {
    return read_web_page(env.context, env.token, states.pages, states.refusal, arguments,
                         env.progress);
  }
  if (name == "read_files_batch") {
    return read_files_batch(env.context, env.token, arguments, env.progress,
                            {.office = *env.services.office});
  }
  if (name == "read_office_file") return read_office_file(env, arguments);
  if (name == "write_office_file") return write_office_file(env, arguments);
  if (name == "search_project_documents") return search_documents(env, arguments);

  // The file tools answer the folder requirement themselves, read_text_file after its early
  // refusals of formats it does not read.
  if (auto outcome = run_file_tool(name, env.context, arguments)) return std::move(*outcome);
  // Comes before the unknown-name answer, so without a folder any name that reaches this point
  // gets the folder text.
  if (!env.context.folder) return ToolOutcome::error(no_folder_tool_text(name));
  return ToolOutcome::error("outil inconnu : " + std::string(name));
}

}  // namespace telva::agent
