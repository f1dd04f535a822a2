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

inline constexpr std::string_view kWorkflowBlockPlaceholder =
    "[Texte complet du workflow : voir « Workflow en cours » dans les instructions.]";

// The text between the first "<workflow>" and the first "</workflow>" after it, without one
// leading and one trailing line feed; empty without such a block.
std::string extract_workflow_block(std::string_view text);

// A user message whose workflow block repeats the running workflow's text gets the block
// replaced by the placeholder; any other message comes back unchanged.
Json dedupe_workflow_block(const Json& message, std::string_view workflow_text);

}  // namespace telva::agent
