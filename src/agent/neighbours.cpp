// Stand-ins for the services that the assistant uses but that are not part of this build yet.
#include "agent/document_index.hpp"
#include "agent/running_workflow.hpp"

namespace telva::agent {
namespace {

class UnavailableWorkflows final : public WorkflowRules {
 public:
  Result<WorkflowPlan> validate_plan(const Json&) const override {
    return fail(std::string(kNotAvailableYet));
  }
  void apply_plan(RunningWorkflow&, const WorkflowPlan&) const override {}
  std::string render_plan(const std::vector<PlanStep>&) const override { return {}; }
  std::optional<RunningWorkflow> rebuild_running_workflow(
      const std::vector<Json>&) const override {
    return std::nullopt;
  }
  Json workflow_system_message(const RunningWorkflow& workflow) const override {
    return Json{{"role", "system"}, {"content", "Workflow en cours : « " + workflow.title + " »"}};
  }
};

}  // namespace

const WorkflowRules& unavailable_workflow_rules() {
  static const UnavailableWorkflows workflows;
  return workflows;
}

}  // namespace telva::agent
