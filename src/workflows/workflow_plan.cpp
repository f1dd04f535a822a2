/*
 * Checks a plan received as JSON, turns it into whitespace-collapsed, length-bounded records,
 * merges it into the running workflow and prints it as numbered lines. validate_plan returns
 * either a complete plan or the message of the first fault found, and changes no state; apply_plan
 * checks nothing itself, so a plan goes through validate_plan first. One status table drives both
 * the membership check and the labels that render_plan prints.
 */
#include "workflows/workflow_plan.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace telva::workflows {
namespace {

struct StatusRow {
  std::string_view status;
  std::string_view label;
};

// bad_status spells these names out by hand, so a new row needs that message changed too, and
// is_closed_status if the new status ends a step.
constexpr std::array<StatusRow, 5> kStatuses = {{
    {"pending", "à faire"},
    {"in_progress", "en cours"},
    {"done", "fait"},
    {"blocked", "bloqué"},
    {"skipped", "abandonné"},
}};

constexpr std::string_view kStepsRequired =
    "steps doit être la liste non vide des étapes, chacune { title, status }.";
constexpr std::string_view kOneInProgress =
    "Une seule étape peut être in_progress à la fois : corrige le plan.";

std::string too_many_steps() {
  return "Au plus " + std::to_string(kMaxPlanSteps) + " étapes : regroupe-les.";
}
std::string missing_title(std::size_t k) {
  return "Étape " + std::to_string(k) + " : title manquant.";
}
std::string bad_status(std::size_t k) {
  return "Étape " + std::to_string(k) +
         " : status doit valoir pending, in_progress, done, blocked, skipped.";
}

}  // namespace

std::string collapse_and_clip(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size() && kept < max) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(text, i);
    if (text::is_white_space(cp)) {
      // White space at the start is dropped because out is still empty, and a trailing run is
      // never written, as the space waits for the next character.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The space counts towards max: "ab  cd" gives "ab c" for 4, and "ab " for 3, where the clip
      // falls right after it.
      if (++kept == max) break;
    }
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

bool is_plan_status(std::string_view status) {
  return std::ranges::any_of(kStatuses, [&](const StatusRow& r) { return r.status == status; });
}

std::string_view status_label(std::string_view status) {
  for (const auto& r : kStatuses) {
    if (r.status == status) return r.label;
  }
  return "?";
}

bool is_closed_status(std::string_view status) { return status == "done" || status == "skipped"; }

Result<WorkflowPlan> validate_plan(const Json& arguments) {
  if (!arguments.is_object()) return fail(std::string(kStepsRequired));
  auto steps = arguments.find("steps");
  if (steps == arguments.end() || !steps->is_array() || steps->empty()) {
    return fail(std::string(kStepsRequired));
  }
  if (steps->size() > kMaxPlanSteps) return fail(too_many_steps());

  WorkflowPlan plan;
  plan.steps.reserve(steps->size());
  std::size_t in_progress = 0;
  std::size_t k = 0;
  for (const Json& element : *steps) {
    ++k;
    const std::string* title = json::string_member(element, "title");
    std::string clipped = title ? collapse_and_clip(*title, kMaxStepTitleChars) : std::string();
    // A title of white space alone collapses to nothing and reads as missing.
    if (clipped.empty()) return fail(missing_title(k));
    const std::string* status = json::string_member(element, "status");
    if (!status || !is_plan_status(*status)) return fail(bad_status(k));
    if (*status == "in_progress") ++in_progress;
    plan.steps.push_back(PlanStep{std::move(clipped), *status});
  }
  // Counted over the whole list, so a fault inside one step is reported before this one.
  if (in_progress > 1) return fail(std::string(kOneInProgress));

  if (const std::string* goal = json::string_member(arguments, "goal")) {
    plan.goal = collapse_and_clip(*goal, kMaxGoalChars);
  }
  return plan;
}

void apply_plan(RunningWorkflow& workflow, const WorkflowPlan& plan) {
  if (!plan.goal.empty()) workflow.goal = plan.goal;
  workflow.steps = plan.steps;
  // all_of is true for an empty list; validate_plan refuses one, so an accepted plan cannot finish
  // a workflow that way.
  workflow.finished = std::ranges::all_of(
      plan.steps, [](const PlanStep& s) { return is_closed_status(s.status); });
}

std::string render_plan(const std::vector<PlanStep>& steps) {
  std::string out;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (k) out += '\n';
    out += std::to_string(k + 1);
    out += ". [";
    out += status_label(steps[k].status);
    out += "] ";
    out += steps[k].title;
  }
  return out;
}

}  // namespace telva::workflows
