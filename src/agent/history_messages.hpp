// From the stored conversation to the chat-completion messages of a turn: only the roles the
// model understands, every tool result paired with its call, calls without result answered
// with a placeholder, images kept on the most recent user messages only, and then the
// selection of whole turns, newest first, within the token budget.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_messages.hpp"
#include "core/env.hpp"
#include "core/json.hpp"

namespace telva::agent {

inline constexpr std::string_view kInterruptedToolResult =
    "Tour interrompu : résultat non enregistré, exécution inconnue. Ne pas supposer que l’action "
    "a réussi ni la rejouer automatiquement.";
inline constexpr std::string_view kImageOnlyText = "Voici l’image jointe.";
// User messages (counted from the newest) that keep their images.
inline constexpr std::size_t kRecentImageMessages = 3;

// Converts stored messages (taken by value: pass an rvalue to let the contents move).
ModelMessages history_to_model_messages(std::vector<Json> stored);

// Appends one interrupted placeholder per pending call id, in order, and empties the list.
void interrupted_tool_results(std::vector<std::string>& pending, ModelMessages& out);

// [{type: text, text}, {type: image_url, image_url: {url}}...]; a blank text becomes
// "Voici l’image jointe.".
Json image_content_parts(std::string_view text, const std::vector<std::string>& images);

// A turn: the messages [begin, end) of a list. Turns start at each user message; the first
// turn starts at the first message whatever its role.
struct TurnSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TurnSpan&) const = default;
};
std::vector<TurnSpan> split_into_turns(const ModelMessages& messages);

// The history that fits beside the fixed messages (system prompt, workflow message, new user
// message): every turn but the last compacted to its texts, then whole turns from the newest
// backwards while they fit. Oldest first.
ModelMessages select_history(const ModelMessages& fixed, const ModelMessages& history,
                             const Env& env = Env::process());

// Appends the selection; while a workflow runs, each message's repeated workflow block is
// replaced by a pointer to the workflow's system message.
void append_history_messages(ModelMessages& out, const ModelMessages& selected,
                             const std::optional<std::string>& workflow_text);

}  // namespace telva::agent
