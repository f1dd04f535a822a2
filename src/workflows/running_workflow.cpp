/*
 * Replays a conversation to find the workflow running at its end, then turns that workflow into
 * what the model reads. The replay carries two pieces of state from message to message, the
 * current workflow and the plan calls still waiting for a result: a user message starts, replaces
 * or ends the workflow, an assistant message queues calls, and a tool message settles one of them.
 * From the outcome come a system message with goal, plan and procedure, and a shortened view of
 * user messages that repeat the procedure.
 */
#include "workflows/running_workflow.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace telva::workflows {
namespace {

constexpr std::string_view kNoGoal = "voir la section « Objectif » du workflow.";
constexpr std::string_view kNoPlanYet = "Aucun plan pour l'instant.";

constexpr std::string_view kRules[] = {
    "Règles pour suivre ce workflow :",
    "- Si aucun plan n'existe, appelle d'abord update_plan avec les étapes du workflow "
    "(reprends leurs intitulés, dans l'ordre), la première en in_progress.",
    "- Une seule étape in_progress à la fois. Dès qu'une étape est terminée, appelle "
    "update_plan pour la marquer done et passer la suivante in_progress (dans le même appel).",
    "- Ne marque done qu'une étape réellement effectuée, avec les outils si elle en demande.",
    "- S'il te manque une information pour une étape, marque-la blocked, pose ta question à "
    "l'utilisateur et arrête-toi : tu reprendras à sa réponse.",
    "- Une étape devenue sans objet : skipped. Si l'utilisateur demande d'arrêter le workflow, "
    "marque toutes les étapes restantes skipped.",
    "- Quand toutes les étapes sont faites, vérifie que le « Résultat attendu » est atteint, "
    "puis donne ta réponse finale.",
    "- Le plan s'affiche déjà à l'utilisateur : ne le recopie pas dans tes réponses.",
    "",
    "Texte du workflow :",
};

using json::member;
using json::string_member;

// A level-two heading: "##" not followed by a third "#".
bool is_level_two(std::string_view line) {
  return line.size() >= 2 && line.starts_with("##") && !line.starts_with("###");
}

// No blank is needed after the marks and the word may go on, so "##Objectif" and "## Objectifs du
// mois" both open the section, while "### Objectif" does not.
bool is_objective_heading(std::string_view line) {
  if (!is_level_two(line)) return false;
  std::string_view rest = line.substr(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.starts_with("Objectif");
}

// The heading that closes the section: "## " or "##\t" followed by anything.
bool ends_section(std::string_view line) {
  // Stricter than the opening test: "##Notes" and a bare "##" stay in the section as ordinary
  // text. The length check also guards the read of line[2].
  return line.size() > 2 && is_level_two(line) && (line[2] == ' ' || line[2] == '\t');
}

// The lines are views into `text`, which must outlive them. A final line feed adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      if (!text.empty()) lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// An `update_plan` call seen while a workflow ran, waiting for its tool result.
struct PendingPlanCall {
  std::string id;
  Json arguments;
};

// A malformed entry is passed over without dropping its neighbours. A call without arguments is
// still queued, with null, so that its result finds it.
void remember_plan_calls(const Json& message, std::vector<PendingPlanCall>& pending) {
  const Json* calls = member(message, "tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const Json& call : *calls) {
    const Json* function = member(call, "function");
    if (!function || !function->is_object()) continue;
    const std::string* name = string_member(*function, "name");
    const std::string* id = string_member(call, "id");
    if (!name || *name != "update_plan" || !id || id->empty()) continue;
    const Json* arguments = member(*function, "arguments");
    pending.push_back(PendingPlanCall{*id, arguments ? *arguments : Json(nullptr)});
  }
}

// Arguments may be stored as JSON text or as a value already parsed. Text that does not parse
// becomes null, which is left to validate_plan.
Json replayed_arguments(const Json& stored) {
  if (!stored.is_string()) return stored;
  auto parsed = json::parse(stored.get_ref<const std::string&>(), json::Duplicates::keep_last);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// Starts from a fresh object, so no plan carries over from a workflow it replaces. A message
// without a block still launches, with an empty text and an empty goal.
RunningWorkflow launched_workflow(const Json& message, const std::string& title) {
  RunningWorkflow w;
  w.title = title;
  const std::string* content = string_member(message, "content");
  w.text = extract_workflow_block(content ? std::string_view(*content) : std::string_view());
  if (const std::string* note = string_member(message, "workflow_note")) w.note = *note;
  w.goal = objective_section(w.text);
  return w;
}

}  // namespace

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  return text;
}

std::optional<std::size_t> find_text(std::string_view text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string extract_workflow_block(std::string_view text) {
  const auto open = find_text(text, kWorkflowOpenTag);
  if (!open) return {};
  // The closing tag is searched after the opening one, so a stray "</workflow>" earlier in the
  // text does not count.
  const std::string_view rest = text.substr(*open + kWorkflowOpenTag.size());
  const auto close = find_text(rest, kWorkflowCloseTag);
  if (!close || *close == 0) return {};
  std::string_view block = rest.substr(0, *close);
  // One line feed goes on each side: "\n\nA\n" becomes "\nA". A block that is a single line feed
  // is emptied here, and the next test then finds nothing to remove.
  if (block.starts_with('\n')) block.remove_prefix(1);
  if (block.ends_with('\n')) block.remove_suffix(1);
  return std::string(block);
}

std::string objective_section(std::string_view workflow_text) {
  const auto lines = split_lines(workflow_text);
  auto heading = std::ranges::find_if(lines, is_objective_heading);
  if (heading == lines.end()) return {};
  std::string joined;
  for (auto it = heading + 1; it != lines.end() && !ends_section(*it); ++it) {
    // The space keeps the last word of a line apart from the first word of the next one.
    if (it != heading + 1) joined += ' ';
    joined.append(*it);
  }
  return collapse_and_clip(joined, kMaxGoalChars);
}

std::optional<RunningWorkflow> rebuild_running_workflow(const std::vector<Json>& messages) {
  std::optional<RunningWorkflow> current;
  std::vector<PendingPlanCall> pending;
  for (const Json& message : messages) {
    const std::string* role = string_member(message, "role");
    if (!role) continue;
    if (*role == "assistant") {
      // Calls made while no workflow runs are not queued, so their results cannot set the plan of
      // one launched later.
      if (current) remember_plan_calls(message, pending);
    } else if (*role == "tool") {
      const std::string* call_id = string_member(message, "tool_call_id");
      // A result without an id searches for the empty text, which matches nothing because
      // remember_plan_calls drops empty ids.
      const std::string_view id = call_id ? std::string_view(*call_id) : std::string_view();
      auto match = std::ranges::find_if(pending, [&](const PendingPlanCall& p) { return p.id == id; });
      if (match == pending.end()) continue;
      // Taken out before the erase, which destroys the entry that `match` points to.
      const Json arguments = replayed_arguments(match->arguments);
      pending.erase(match);
      // The call is already used up at this point, even if its result is an error or the workflow
      // was stopped in the meantime. Such a call leaves the plan as it was.
      if (!current || json::true_member(message, "is_error")) continue;
      if (auto plan = validate_plan(arguments)) apply_plan(*current, *plan);
    } else if (*role == "user") {
      // Tested before the title, so a message that carries both keys stops the workflow instead of
      // launching one.
      if (json::true_member(message, "workflow_stop")) {
        current.reset();
      } else if (const std::string* title = string_member(message, "workflow_title")) {
        current = launched_workflow(message, *title);
      } else if (current && current->finished) {
        current.reset();
      }
    }
  }
  return current;
}

Json workflow_system_message(const RunningWorkflow& workflow) {
  std::string content = "Workflow en cours : « ";
  content += workflow.title;
  content += " »\nObjectif : ";
  content += workflow.goal.empty() ? kNoGoal : std::string_view(workflow.goal);
  if (!workflow.note.empty()) {
    content += "\nPrécisions de l'utilisateur au lancement : ";
    content += workflow.note;
  }
  content += "\n\nPlan actuel :\n";
  content += workflow.steps ? render_plan(*workflow.steps) : std::string(kNoPlanYet);
  content += "\n\n";
  // The rules come right before the block because their last line introduces it.
  for (std::string_view line : kRules) {
    content += line;
    content += '\n';
  }
  content += kWorkflowOpenTag;
  content += '\n';
  content += workflow.text;
  content += '\n';
  content += kWorkflowCloseTag;
  return Json{{"content", std::move(content)}, {"role", "system"}};
}

Json dedupe_workflow_block(const Json& message, std::string_view workflow_text) {
  const std::string* role = string_member(message, "role");
  const std::string* content = string_member(message, "content");
  if (!role || *role != "user" || !content) return message;
  const auto open = find_text(*content, kWorkflowOpenTag);
  // A block from another workflow keeps its full text, since the system message carries only the
  // running one.
  if (!open || extract_workflow_block(*content) != workflow_text) return message;

  std::string replaced = content->substr(0, *open);
  replaced += kWorkflowBlockPlaceholder;
  // In "Go <workflow>\nA\n</workflow> now" the opening tag is at 3, so after_open is 3 + 10 = 13.
  // The closing tag is 3 bytes further and 11 long, so the kept tail " now" starts at 27.
  const std::size_t after_open = *open + kWorkflowOpenTag.size();
  if (auto close = find_text(std::string_view(*content).substr(after_open), kWorkflowCloseTag)) {
    replaced.append(*content, after_open + *close + kWorkflowCloseTag.size());
  }
  Json out = message;
  out["content"] = std::move(replaced);
  return out;
}

}  // namespace telva::workflows
