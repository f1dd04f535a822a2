// What the assistant turn uses of a workflow running in the conversation. The records and the
// rules belong to the workflow services (src/workflows/); the turn reaches the rules through
// this interface so that its tests can put their own in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/running_workflow.hpp"
#include "workflows/workflow_plan.hpp"

namespace telva::agent {

using workflows::PlanStep;
using workflows::RunningWorkflow;
using workflows::WorkflowPlan;
using workflows::dedupe_workflow_block;
using workflows::extract_workflow_block;
using workflows::kWorkflowBlockPlaceholder;

// The plan rules and the workflow's system message.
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

// The application's rules: those of src/workflows/.
const WorkflowRules& workflow_rules();

}  // namespace telva::agent
