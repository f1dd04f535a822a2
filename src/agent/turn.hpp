// The assistant turn started by `send_message`: the message checked and stored, everything the
// agent loop needs prepared (project, guards, conversation, set-up, stored history, system
// prompt, model messages), the loop run, the set-up cached again and the conversation reloaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/document_index.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"

namespace telva::history {
struct ChatMessage;
}

namespace telva::agent {

inline constexpr std::string_view kTurnBusy = "Un traitement est déjà en cours.";
inline constexpr std::size_t kMaxImages = 4;
inline constexpr std::string_view kNoProjectForTurn = "Choisis d'abord une session de travail.";
inline constexpr std::string_view kInvalidImage = "Image jointe invalide.";

// What the user sent.
struct SendRequest {
  std::string content;  // used unchanged, never trimmed
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_title;
  std::optional<std::string> workflow_note;
  std::vector<std::string> images;  // data URLs, in order
};

// At most four images, each at least 11 bytes long and beginning with "data:image/".
Status check_images(const std::vector<std::string>& images);

// The stored user record: role, content, the images when there are any, and the workflow keys
// when the message starts a workflow (keys in byte order).
Json user_record(const SendRequest& request);

// The message with its text and the images as content parts; unchanged without images.
Json attach_images(Json message, const std::vector<std::string>& images);

// True when no stored message is an object whose role is the text "user".
bool is_first_user_message(const std::vector<Json>& stored);

// What a turn uses of the application besides its state.
struct TurnEnvironment {
  std::shared_ptr<shell::AppState> state;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Dialogs> dialogs;
  const Env* env = &Env::process();
  const DocumentIndex* index = &project_document_index();
  ToolServices tools;
  ModelCaller call_model;  // empty: the platform's chat-completion endpoint
};

// The turn task: answers the conversation after the turn, or the French text of the error.
Result<std::vector<history::ChatMessage>> run_send_message_turn(
    const TurnEnvironment& environment, const std::shared_ptr<shell::TurnControl>& turn,
    const SendRequest& request);

// `send_message`: admits at most one running turn that is not cancelled, runs the turn on the
// pool, waits for it and empties the turn slot when it still holds this turn.
shell::CommandResult send_message(shell::CommandContext& ctx, const shell::Args& args);

}  // namespace telva::agent
