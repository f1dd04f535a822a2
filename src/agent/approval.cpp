/*
 * Puts a tool call that changes files before the user and turns the answer into an Approval.
 * approve_write_call settles read-only projects and automatic approval by itself; otherwise
 * ask_user shows the dialog on a second thread while wait_for_answer watches the AnswerChannel
 * that both threads share. The decision is saved before it is returned, so a failed save yields an
 * error and the caller does not run the tool.
 */
#include "agent/approval.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/file_tools.hpp"
#include "agent/turn_state.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

constexpr std::string_view kUnspecified = "(non précisé)";

std::string text_member(const Json& arguments, std::string_view key) {
  return json::string_member_or(arguments, key, kUnspecified);
}

// Counts characters, not bytes, since the number is shown to the user; content that is absent or
// not a string counts as 0.
std::size_t content_chars(const Json& arguments) {
  const std::string* content = json::string_member(arguments, "content");
  return content ? text::char_count(*content) : 0;
}

std::size_t edit_count(const Json& arguments) {
  const Json* edits = json::member(arguments, "edits");
  return edits && edits->is_array() ? edits->size() : 0;
}

// The one answer of a dialog, handed from the thread that waits for the user to the turn.
struct AnswerChannel {
  // Guards answer and closed, which the dialog's thread writes and the turn reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool closed = false;  // the dialog went away without an answer
};

// Shows the dialog on a thread of its own, so that the turn can stop waiting when it is
// cancelled; the dialog then stays up and its answer goes nowhere.
std::shared_ptr<AnswerChannel> ask_user(std::shared_ptr<Dialogs> dialogs, std::string text) {
  // Shared ownership, because the dialog's thread may still hold the channel after a cancelled
  // turn has let go of it.
  auto channel = std::make_shared<AnswerChannel>();
  auto close = [](AnswerChannel& c) {
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.cv.notify_all();
  };
  // A channel that is already closed makes wait_for_answer return false at once, so no dialog
  // means no approval.
  if (!dialogs) {
    close(*channel);
    return channel;
  }
  try {
    // The captures are by value because the detached thread can outlive this call and the turn.
    std::thread([dialogs = std::move(dialogs), channel, text = std::move(text), close] {
      try {
        const bool yes =
            dialogs->ask_yes_no(kApprovalDialogTitle, text, DialogLevel::warning);
        std::lock_guard lock(channel->mu);
        channel->answer = yes;
        channel->cv.notify_all();
      } catch (...) {
        // An exception leaving the thread would end the process; here it counts as a dialog closed
        // without an answer.
        close(*channel);
      }
    }).detach();
  } catch (const std::system_error&) {
    close(*channel);  // no thread for the dialog: nobody could answer it
  }
  return channel;
}

// Waits in slices of kApprovalPoll for the answer; false for No, a closed dialog or a
// cancelled turn.
bool wait_for_answer(AnswerChannel& channel, const std::atomic<bool>& cancelled) {
  std::unique_lock lock(channel.mu);
  while (!cancelled.load()) {
    // Waiting releases the lock, so the dialog's thread can write its answer. An answer wakes the
    // wait immediately, while a cancellation sends no signal and is noticed when the current slice
    // of 100 ms ends.
    channel.cv.wait_for(lock, kApprovalPoll,
                        [&] { return channel.answer.has_value() || channel.closed; });
    if (channel.answer) return *channel.answer;
    if (channel.closed) return false;
  }
  return false;
}

Json approval_record(std::string_view content, std::string_view call_id, std::string_view name,
                     const Json& arguments, bool approved) {
  return Json{{"role", "approval"},     {"content", content},     {"tool_call_id", call_id},
              {"name", name},           {"arguments", arguments}, {"approved", approved}};
}

}  // namespace

std::string approval_text(std::string_view name, const Json& arguments) {
  const std::string quoted_name(name);
  if (name == "write_file") {
    const std::string path = text_member(arguments, "path");
    const std::string n = std::to_string(content_chars(arguments));
    if (json::true_member(arguments, "append")) {
      return "Le modèle demande d’ajouter " + n + " caractères à la fin du fichier « " + path +
             " ».";
    }
    return "Le modèle demande d’écrire le fichier « " + path + " » (" + n + " caractères).";
  }
  if (name == "create_directory") {
    return "Le modèle demande de créer le dossier « " + text_member(arguments, "path") + " ».";
  }
  if (name == "move_file") {
    return "Le modèle demande de déplacer « " + text_member(arguments, "source") + " » vers « " +
           text_member(arguments, "destination") + " ».";
  }
  if (name == "edit_file") {
    return "Le modèle demande de modifier « " + text_member(arguments, "path") + " » (" +
           std::to_string(edit_count(arguments)) + " modification(s)).";
  }
  if (name == "write_office_file") {
    return "Le modèle demande de créer ou remplacer le document bureautique « " +
           text_member(arguments, "path") + " ».";
  }
  // Reached by a write tool without a sentence of its own; the user then sees the tool's name but
  // none of its arguments.
  return "Le modèle demande une action pouvant modifier les fichiers avec l’outil « " +
         quoted_name + " ».";
}

Result<Approval> approve_write_call(std::string_view name, const Json& arguments,
                                    std::string_view call_id, bool read_only,
                                    const std::atomic<bool>& cancelled,
                                    const ApprovalServices& services) {
  const std::string text = approval_text(name, arguments);

  if (read_only) {
    emit_agent_progress(services.events, "approval", "Action refusée (projet en lecture seule)");
    // The refusal is recorded too, with approved set to false, and no dialog is shown.
    auto stored = services.save_message(approval_record(
        text + " Refusé : ce projet est en lecture seule.", call_id, name, arguments, false));
    if (!stored) return fail(stored.error());
    return Approval{false, std::string(kRefusedReadOnly)};
  }

  bool approved = false;
  // Asked again for each call, so a change of the setting applies from the next write on. An empty
  // function counts as off.
  if (services.auto_approve_writes && services.auto_approve_writes()) {
    emit_agent_progress(services.events, "approval", "Action autorisée");
    approved = true;
  } else {
    std::string question = text;
    if (services.folder) {
      // The line about a replaced file goes into the question only; the saved record keeps the
      // plain sentence.
      if (auto line = replacement_line(*services.folder, name, arguments)) question += "\n" + *line;
    }
    auto channel = ask_user(services.dialogs, std::move(question));
    approved = wait_for_answer(*channel, cancelled);
    emit_agent_progress(services.events, "approval",
                        approved ? "Action autorisée" : "Action refusée");
  }

  auto stored = services.save_message(approval_record(text, call_id, name, arguments, approved));
  if (!stored) return fail(stored.error());
  // The flag is read once more, since the turn may have been cancelled after the approval. The
  // record then says approved although the tool does not run.
  if (!approved || cancelled.load()) return Approval{false, std::string(kRefusedByUser)};
  return Approval{true, {}};
}

}  // namespace telva::agent
