// One assistant turn: the model is called again and again; each reply is stored, the tools it
// asks for are approved (writes), run, numbered for citation, stored and fed back, until a
// reply without tool calls ends the turn. Fixed limits, a stall rule and one retry of an empty
// reply bound the loop; every stop stores its French text as an "error" message. Progress
// events tell the page what the turn is doing.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/approval.hpp"
#include "agent/model_messages.hpp"
#include "agent/tool_execution.hpp"
#include "agent/tool_outcome.hpp"
#include "agent/turn_state.hpp"
#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"

namespace telva::agent {

inline constexpr std::uint64_t kMaxModelCalls = 100;
inline constexpr std::uint64_t kMaxToolCalls = 400;
// Forced model calls (after more than 3 refusals) allowed before the turn gives up.
inline constexpr std::uint64_t kMaxStalls = 3;

inline constexpr std::string_view kTurnCancelled = "Traitement annulé.";
inline constexpr std::string_view kNoMessage = "réponse du modèle sans message";
inline constexpr std::string_view kStallText =
    "Le modèle n'arrive pas à conclure : il continue de demander des recherches alors que la "
    "limite est atteinte. Reformule ta question de façon plus ciblée, ou essaie un autre modèle "
    "dans l'en-tête du projet.";
inline constexpr std::string_view kEmptyReplyNudge =
    "Ta réponse précédente était vide. N'appelle plus aucun outil : réponds maintenant "
    "directement à ma question, de façon concise, à partir des éléments déjà réunis. Si certains "
    "points restent incertains, dis-le simplement.";

// One model call: the set-up, the messages, the token, the tools offered and whether a final
// answer is forced; the reply's JSON value or the French text of the failure.
using ModelCaller =
    std::function<Result<Json>(const AgentContext& context, const ModelMessages& messages,
                               std::string_view token, const std::vector<Json>& tools,
                               bool forced)>;
using ToolExecutor =
    std::function<ToolOutcome(ToolCallEnv& env, std::string_view name, const Json& arguments)>;

// What a turn uses around it.
struct TurnServices {
  std::shared_ptr<EventEmitter> events;  // null: events go nowhere
  std::shared_ptr<Dialogs> dialogs;      // null: every write is refused as unanswered
  std::function<bool()> auto_approve_writes;
  MessageStore save_message;  // stores into the turn's conversation
  ModelCaller call_model;     // empty: call_chat_model with the process's services
  ToolExecutor execute_tool;  // empty: execute_tool_call
  ToolServices tools;
};

// The arguments of a tool call (its name, its arguments' text, the finish reason of the reply
// it came in) read as an object within the bounds of that reply (platform::kReplyLimits), or
// the error outcome that the model receives instead: a cut call's advice when the reply was
// cut or the text ends early.
std::expected<Json, ToolOutcome> parse_tool_arguments(std::string_view name,
                                                      std::string_view arguments,
                                                      const std::optional<std::string>& finish);

// The text of a stop for an empty reply, by its finish reason.
std::string empty_answer_text(const std::optional<std::string>& finish_reason);

// The most characters of an error record's text: it is stored with the conversation and sent
// back with it every time it is opened. A longer text is cut there and "…" added.
inline constexpr std::size_t kStoredErrorChars = 2000;

// Stores the error record {role "error", content text} and answers the text, with a note when
// the record could not be stored. The text is first cut to kStoredErrorChars characters.
std::string fail_turn(const MessageStore& save_message, std::string_view text);

// Creates the turn's empty states and runs the loop. Success: the final message list.
Result<ModelMessages> run_agent_turn(const AgentContext& context, ModelMessages messages,
                                     std::string_view token, const std::atomic<bool>& cancelled,
                                     const TurnServices& services);

// The loop itself, over states that the caller created.
Result<ModelMessages> agent_turn_loop(const AgentContext& context, ModelMessages messages,
                                      std::string_view token, const std::atomic<bool>& cancelled,
                                      TurnStates& states, const TurnServices& services);

}  // namespace telva::agent
