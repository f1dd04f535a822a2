// One call to the language model: the conversation fitted into the context window (the oldest
// tool results give way to a short placeholder), the final-answer nudge when the loop forces
// an answer, the chat-completion request and the reading of its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/model_messages.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace telva::agent {

inline constexpr std::string_view kContextPlaceholder =
    "[Résultat d'outil omis pour respecter la fenêtre de contexte du modèle ; l'action a bien eu "
    "lieu.]";

// A tool result that tells of a failure, a refusal or an interrupted call is never given the
// placeholder above, which says the action took place: it keeps its text, cut to this many
// characters with the note below when it is longer.
inline constexpr std::size_t kKeptFailureChars = 1000;
inline constexpr std::string_view kCutFailureNote =
    " […] [Suite du résultat omise pour respecter la fenêtre de contexte du modèle ; l'action "
    "n'a pas abouti.]";

// The tokens left for the messages of one call: the input window less the reserve and the
// estimate of the whole catalogue, saturating at 0.
std::uint64_t context_budget(const AgentContext& context, std::uint64_t input_window);

// One forward pass from the oldest message: while the estimate exceeds the budget, the next
// tool message whose content is not yet the placeholder gets the placeholder; a result that
// did not succeed is cut instead (and left whole when it is short). Messages of
// other roles never change; when nothing is left to replace the list stays over budget.
ModelMessages trim_to_budget(const ModelMessages& messages, std::uint64_t budget);

struct ChatRequest {
  std::string_view model;
  const ModelMessages* messages = nullptr;  // already trimmed
  const std::vector<Json>* tools = nullptr;  // offered for this call
  bool forced = false;
  std::uint64_t max_tokens = 0;
  double temperature = 0.3;
};

// The request body as compact JSON with its keys in byte order: max_tokens, messages (then the
// nudge when forced), model, temperature, tool_choice "none" (forced, with tools), tools.
std::string chat_request_body(const ChatRequest& request);

}  // namespace telva::agent
