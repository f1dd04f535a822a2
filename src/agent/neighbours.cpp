// Stand-ins for the services that the assistant uses but that are not part of this build yet.
#include "agent/document_index.hpp"
#include "agent/office_access.hpp"
#include "agent/running_workflow.hpp"

namespace telva::agent {
namespace {

class UnavailableOffice final : public OfficeWorker {
 public:
  Result<std::string> read(const OfficeClient&, const Json&, std::string_view,
                           std::string_view) const override {
    return fail(std::string(kNotAvailableYet));
  }
  Result<std::string> write(const OfficeClient&, const Json&) const override {
    return fail(std::string(kNotAvailableYet));
  }
};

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

const OfficeWorker& unavailable_office_worker() {
  static const UnavailableOffice office;
  return office;
}

const WorkflowRules& unavailable_workflow_rules() {
  static const UnavailableWorkflows workflows;
  return workflows;
}

}  // namespace telva::agent
