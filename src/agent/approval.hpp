// The user's approval of a tool call that can change files: the change described in one
// sentence, refused outright in a read-only project, granted at once when automatic approval
// is on, otherwise asked in a Yes/No dialog while the turn waits (and watches its cancel flag);
// « Non » is the dialog's default answer, and the question says when a file there is replaced.
// Every decision is stored in the conversation as an "approval" record.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "files/fileops_io.hpp"

namespace telva::agent {

// Stores one message of the turn's conversation; answers the message as stored.
using MessageStore = std::function<Result<Json>(const Json& message)>;

inline constexpr std::string_view kApprovalDialogTitle = "Validation requise";
inline constexpr std::string_view kRefusedReadOnly =
    "Action refusée : ce projet est en lecture seule.";
inline constexpr std::string_view kRefusedByUser = "Action refusée par l'utilisateur.";
// How often the wait for the user's answer looks at the turn's cancel flag.
inline constexpr std::chrono::milliseconds kApprovalPoll{100};

struct ApprovalServices {
  EventEmitter& events;
  // Null: no dialog can be shown, which counts as a dialog closed without an answer.
  std::shared_ptr<Dialogs> dialogs;
  // Reads the automatic-approval flag (under its lock, released at once).
  const std::function<bool()>& auto_approve_writes;
  const MessageStore& save_message;
  // The project's folder, where the question looks whether the call replaces a file; none: it
  // does not look.
  const files::ProjectFolder* folder = nullptr;
};

struct Approval {
  bool execute = false;
  std::string refusal;  // when not executed: the tool's result, a success for the model
};

// The sentence that describes the call to the user.
std::string approval_text(std::string_view name, const Json& arguments);

// Decides one write call (name, its arguments object, its id). Fails only when the approval
// record cannot be stored; the tool must not run then.
Result<Approval> approve_write_call(std::string_view name, const Json& arguments,
                                    std::string_view call_id, bool read_only,
                                    const std::atomic<bool>& cancelled,
                                    const ApprovalServices& services);

}  // namespace telva::agent
