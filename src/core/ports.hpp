// What the core asks of the desktop around it. The GTK layer implements these; tests use
// fakes. Every method may be called from any thread unless it says otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace telva {

// Named events to the page ("agent-progress", "index-progress", "index-finished",
// "vault-migrate"); the page's listeners receive {payload}.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same with the payload already written as compact JSON text, as json::dump writes it:
  // for a sender of many events, which then builds no value. An emitter that passes text on
  // uses it as it is; by default it is read back into a value for emit().
  virtual void emit_text(std::string_view event, std::string_view payload_json) {
    if (auto payload = json::parse_value(payload_json)) emit(event, *payload);
  }
};

// The text the page receives for an event: {"event":…,"payload":…}, the payload given as
// compact JSON text. The same bytes as json::dump of that object.
inline std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string message;
  message.reserve(event.size() + payload_json.size() + 24);
  message += "{\"event\":";
  json::append_string(message, event);
  message += ",\"payload\":";
  message += payload_json;
  message += '}';
  return message;
}

enum class DialogLevel { info, warning, error };

// Message dialogs shown on the main thread. The blocking calls wait for the user's answer;
// called on the main thread itself they run a nested loop instead of deadlocking.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // One "OK" button; returns when the dialog is closed.
  virtual void message(std::string_view title, std::string_view text, DialogLevel level) = 0;
  // Yes/No; true only for Yes (closing the dialog answers false). No has the focus and answers
  // the Enter key.
  virtual bool ask_yes_no(std::string_view title, std::string_view text, DialogLevel level) = 0;
  // Custom buttons; the index of the button chosen, or nullopt when the dialog was closed.
  virtual std::optional<std::size_t> ask(std::string_view title, std::string_view text,
                                         DialogLevel level,
                                         const std::vector<std::string>& buttons) = 0;
};

// The folder picker; `done` receives the chosen folder, or nullopt when cancelled.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;
};

// Opens an address or a file with the system's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(std::string_view path) = 0;
};

// The application as a whole.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Ends the process with `code` (after the event loop has stopped, when it runs).
  virtual void exit(int code) = 0;
  // Starts the installed application again and ends this one.
  virtual void restart() = 0;
};

}  // namespace telva
