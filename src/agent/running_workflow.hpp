// What the assistant needs of a workflow running in the conversation: its record, and the
// replacement of the repeated procedure in the user messages sent to the model. Replaying the
// conversation, the plan rules and the workflow's system message belong to the workflow
// services.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace telva::agent {

struct PlanStep {
  std::string title;
  std::string status;  // "pending", "in_progress", "done", "blocked" or "skipped"
};

struct RunningWorkflow {
  std::string title;
  std::string text;  // the written procedure
  std::optional<std::string> note;
  std::string goal;  // possibly empty
  std::optional<std::vector<PlanStep>> steps;  // none before the first plan
  bool finished = false;
};

// The validated arguments of an `update_plan` call.
struct WorkflowPlan {
  std::string goal;  // possibly empty: the workflow keeps its goal
  std::vector<PlanStep> steps;
};

// The plan rules and the workflow's system message, which the workflow services provide.
class WorkflowRules {
 public:
  virtual ~WorkflowRules() = default;
  // The plan of an `update_plan` call, or the message naming its first fault.
  virtual Result<WorkflowPlan> validate_plan(const Json& arguments) const = 0;
  // A non-empty goal replaces the workflow's; the steps replace its plan; the workflow is
  // finished once every step is "done" or "skipped".
  virtual void apply_plan(RunningWorkflow& workflow, const WorkflowPlan& plan) const = 0;
  // One line "{k}. [{label}] {title}" per step, joined by line feeds.
  virtual std::string render_plan(const std::vector<PlanStep>& steps) const = 0;
  // The workflow running at the end of the stored messages (in conversation order), or none.
  virtual std::optional<RunningWorkflow> rebuild_running_workflow(
      const std::vector<Json>& messages) const = 0;
  // The system message {role: "system", content} that carries the workflow to the model.
  virtual Json workflow_system_message(const RunningWorkflow& workflow) const = 0;
};

// The stand-in used while the application has no workflow services: no conversation has a
// running workflow then (the workflow's procedure reaches the model as the user wrote it), and
// every plan is refused as not available yet.
const WorkflowRules& unavailable_workflow_rules();

inline constexpr std::string_view kWorkflowBlockPlaceholder =
    "[Texte complet du workflow : voir « Workflow en cours » dans les instructions.]";

// The text between the first "<workflow>" and the first "</workflow>" after it, without one
// leading and one trailing line feed; empty without such a block.
std::string extract_workflow_block(std::string_view text);

// A user message whose workflow block repeats the running workflow's text gets the block
// replaced by the placeholder; any other message comes back unchanged.
Json dedupe_workflow_block(const Json& message, std::string_view workflow_text);

}  // namespace telva::agent
