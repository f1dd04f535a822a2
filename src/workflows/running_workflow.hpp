// A workflow running inside a conversation. Nothing about it is stored apart from the
// conversation's own messages: the user message that launches it (keys `workflow_title`,
// `workflow_note` and the procedure between "<workflow>" and "</workflow>" in its content), the
// assistant's `update_plan` calls with their tool results, and a user message whose
// `workflow_stop` is true. Every turn replays the messages to find the running workflow; while
// one runs the model gets it as a second system message, and the copies of the procedure in the
// user messages are replaced, in the model's view only, by a short pointer to that message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "workflows/workflow_plan.hpp"

namespace telva::workflows {

inline constexpr std::string_view kWorkflowOpenTag = "<workflow>";
inline constexpr std::string_view kWorkflowCloseTag = "</workflow>";
inline constexpr std::string_view kWorkflowBlockPlaceholder =
    "[Texte complet du workflow : voir « Workflow en cours » dans les instructions.]";

// The text unchanged when it holds a character other than Unicode white space; none otherwise.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

// Byte position of the first occurrence of `needle`, or none.
std::optional<std::size_t> find_text(std::string_view text, std::string_view needle);

// The text between the first "<workflow>" and the first "</workflow>" after it, without one
// leading and one trailing line feed; empty without such a block.
std::string extract_workflow_block(std::string_view text);

// The default goal: the text under the first level-two heading that begins with "Objectif",
// up to the next level-two heading, collapsed and clipped to 400 characters.
std::string objective_section(std::string_view workflow_text);

// The workflow running after the last of the messages (in conversation order), or none. Never
// fails: malformed messages and members of the wrong type are skipped.
std::optional<RunningWorkflow> rebuild_running_workflow(const std::vector<Json>& messages);

// The system message {role: "system", content} that carries the workflow, its goal, the
// user's note, the current plan and the rules for following it.
Json workflow_system_message(const RunningWorkflow& workflow);

// A user message whose workflow block repeats the running workflow's text byte for byte gets
// the block replaced by the placeholder; any other message comes back unchanged.
Json dedupe_workflow_block(const Json& message, std::string_view workflow_text);

}  // namespace telva::workflows
