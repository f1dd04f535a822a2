// The assistant's tool `search_project_documents`: the per-answer rules (no question twice, at
// most 12 searches), then the document search.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/turn_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "index/hybrid.hpp"

namespace telva::index {

inline constexpr std::uint64_t kDocumentSearchesPerAnswer = 12;
inline constexpr std::string_view kDocumentSearchTool = "search_project_documents";

// Runs one call of the tool with its arguments {query}. A question already searched in this
// answer (compared trimmed and lower-cased) and a thirteenth search are refused, each refusal
// counted in the turn's refusals; from the twelfth search on the tool is no longer offered.
// Every search that passes these rules counts, an empty one included. The answer text, or the
// error text that the model reads.
Result<std::string> search_project_documents(agent::TurnStates& states, const Json& arguments,
                                             const agent::AgentContext& context,
                                             std::string_view token,
                                             const SearchServices& services = {});

}  // namespace telva::index
