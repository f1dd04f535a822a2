// The plan of a running workflow: the records, the checks that an `update_plan` call must pass,
// how an accepted plan changes the running workflow, and how a plan reads as text. The same
// checks serve the tool and the replay of a conversation, so a plan the tool refused never
// enters the replayed state either.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace telva::workflows {

inline constexpr std::size_t kMaxPlanSteps = 30;
inline constexpr std::size_t kMaxStepTitleChars = 200;
inline constexpr std::size_t kMaxGoalChars = 400;

struct PlanStep {
  std::string title;
  std::string status;  // "pending", "in_progress", "done", "blocked" or "skipped"
};

// The validated arguments of an `update_plan` call.
struct WorkflowPlan {
  std::string goal;  // empty: the workflow keeps its goal
  std::vector<PlanStep> steps;
};

// The workflow running in the current conversation.
struct RunningWorkflow {
  std::string title;  // as stored with the launching message
  std::string text;   // the written procedure
  std::string note;   // the user's launch note; empty when none
  std::string goal;   // the goal in force; possibly empty
  std::optional<std::vector<PlanStep>> steps;  // none before the first accepted plan
  bool finished = false;  // every step of the last plan is done or skipped
};

// Every run of Unicode white space removed or turned into one space, then the first `max`
// code points.
std::string collapse_and_clip(std::string_view text, std::size_t max);

// Whether the status is one of the five that a plan may hold (exact, case-sensitive).
bool is_plan_status(std::string_view status);
// The label shown for a status; "?" for any other text.
std::string_view status_label(std::string_view status);
// "done" or "skipped".
bool is_closed_status(std::string_view status);

// The plan of an `update_plan` call, or the French message naming its first fault.
Result<WorkflowPlan> validate_plan(const Json& arguments);

// A non-empty goal replaces the workflow's; the steps replace its plan; the workflow is
// finished once every step is done or skipped.
void apply_plan(RunningWorkflow& workflow, const WorkflowPlan& plan);

// One line "{k}. [{label}] {title}" per step, joined by line feeds; empty for no step.
std::string render_plan(const std::vector<PlanStep>& steps);

}  // namespace telva::workflows
