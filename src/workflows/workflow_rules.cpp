// The workflow rules as the assistant turn reaches them.
#include "agent/running_workflow.hpp"

namespace telva::agent {
namespace {

// Forwards each call to the free function of the same name. The workflows:: qualifier is needed:
// without it the name would resolve to the method itself, which would then call itself without
// end.
class Rules final : public WorkflowRules {
 public:
  Result<WorkflowPlan> validate_plan(const Json& arguments) const override {
    return workflows::validate_plan(arguments);
  }
  void apply_plan(RunningWorkflow& workflow, const WorkflowPlan& plan) const override {
    workflows::apply_plan(workflow, plan);
  }
  std::string render_plan(const std::vector<PlanStep>& steps) const override {
    return workflows::render_plan(steps);
  }
  std::optional<RunningWorkflow> rebuild_running_workflow(
      const std::vector<Json>& messages) const override {
    return workflows::rebuild_running_workflow(messages);
  }
  Json workflow_system_message(const RunningWorkflow& workflow) const override {
    return workflows::workflow_system_message(workflow);
  }
};

}  // namespace

const WorkflowRules& workflow_rules() {
  // Created on the first call, once even if threads race for it; the object has no state, so
  // callers can share the reference.
  static const Rules rules;
  return rules;
}

}  // namespace telva::agent
