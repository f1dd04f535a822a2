// The command dispatcher: the one way the page reaches the system.
//
// For the window shell
// --------------------
//   shell::Registry registry;
//   shell::register_all_commands(registry);
//   shell::Dispatcher dispatcher(state, ports, std::move(registry));
//   bool handled = dispatcher.invoke(name, args_json, [](shell::Reply r) { ... });
//
// `invoke` never blocks and never runs a body on the caller's thread. It answers false, without
// touching the responder, when `name` is none of the table's commands (matched byte for byte);
// the shell then answers with its own error (unknown_command_message). Otherwise it answers
// true and the responder is called exactly once, later, from another thread:
//   - Reply{ok = true,  body = compact JSON text of the value} ("null" for no result);
//   - Reply{ok = false, body = the French message, plain text} (the page receives it as a JSON
//     string and shows it unchanged).
// The responder must hand the reply over to the GUI thread itself; it must not block.
//
// Ways of running (from the table): "dispatcher" and "arrival" commands run one after another
// on one serial command thread (never the GUI thread: a platform request can take minutes);
// "task" commands run on the task pool, so a task waiting for blocking work or for the user
// never delays the command thread. Arguments are read in the table's order before the body
// runs; the first missing or mistyped one answers the argument error and the body does not run.
// A body that throws still answers (an internal error), and so does a job that is dropped
// without having run.
//
// For the subsystems
// ------------------
// Each subsystem registers its bodies from its own file through a function
// `register_<subsystem>_commands(Registry&)`, listed once in register_all_commands
// (all_commands.cpp). A command without a registered body answers kNotYetAvailable. A body:
//
//   CommandResult get_thing(CommandContext& ctx, const Args& args) {
//     auto token = require_token(ctx.state);
//     if (!token) return fail(token.error());
//     auto id = args.text("sessionId");
//     ...
//     return Json{{"a", 1}};             // or OJson for records in declared order
//   }
//   registry.add("get_thing", get_thing);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"

namespace telva::shell {

inline constexpr std::string_view kNotYetAvailable = "Cette fonction n'est pas encore disponible.";

// The window shell's own answer for a name that is not a command.
std::string unknown_command_message(std::string_view name);

// One answer of a command.
struct Reply {
  bool ok = false;
  std::string body;  // ok: JSON text; otherwise the French message
};
using Responder = std::function<void(Reply)>;

// A command's value as JSON text. Built implicitly from a generic value (Json, keys in byte
// order) or a record (OJson, declared order); never throws.
class JsonText {
 public:
  JsonText() : text_("null") {}
  JsonText(const Json& value) : text_(json::dump(value)) {}    // NOLINT(google-explicit-constructor)
  JsonText(const OJson& value) : text_(json::dump(value)) {}   // NOLINT(google-explicit-constructor)
  static JsonText null() { return {}; }
  // A JSON text written elsewhere (a long value written directly rather than built first).
  static JsonText from_text(std::string text) {
    JsonText out;
    out.text_ = std::move(text);
    return out;
  }
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};
using CommandResult = Result<JsonText>;

// The desktop around the core. Every port may be null in tests that do not need it.
struct Ports {
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<FolderPicker> folder_picker;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<AppControl> app;
  std::shared_ptr<vault::Keychain> keychain;  // none: no keychain on this computer
};

// What a body works with.
struct CommandContext {
  AppState& state;
  // The same state, for work that a body hands to another thread and that may outlive it.
  const std::shared_ptr<AppState>& state_handle;
  const Ports& ports;
  Env& env;         // the environment store (AUTH_PROXY_URL and the others)
  TaskPool& pool;   // for blocking work that a body starts
  std::string_view command;
};

// A command's arguments, read and checked against the table before the body runs. The
// accessors must name an argument of the command with its declared type: asking otherwise is a
// programming fault and throws std::logic_error (answered as an internal error).
class Args {
 public:
  Args(const CommandSpec* spec, std::map<std::string, Json, std::less<>> values)
      : spec_(spec), values_(std::move(values)) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> opt_integer(std::string_view key) const;
  std::optional<std::uint8_t> opt_byte(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  std::optional<Json> opt_object(std::string_view key) const;
  std::optional<Json> opt_array(std::string_view key) const;

 private:
  const Json& value_of(std::string_view key, ArgType expected) const;
  const CommandSpec* spec_;
  std::map<std::string, Json, std::less<>> values_;  // absent or null optional: null
};

// Reads the arguments of `spec` from the page's JSON text, in the table's order. A text that is
// not an object counts as no arguments at all; a text that is not JSON is an error for the first
// argument read. The error names the command and the key.
Result<Args> read_args(const CommandSpec& spec, std::string_view args_json);

using Body = std::function<CommandResult(CommandContext&, const Args&)>;

// The bodies, by command name.
class Registry {
 public:
  // Registers the body of a command of the table. Registering a name that is not in the table,
  // or one that already has a body, is a programming fault: std::logic_error.
  void add(std::string_view name, Body body);
  const Body* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  std::map<std::string, Body, std::less<>> bodies_;
};

// Registers the bodies of the shell itself (get_status...).
void register_shell_commands(Registry& registry);
// Registers every subsystem's bodies; the one list of register_<subsystem>_commands.
void register_all_commands(Registry& registry);

class Dispatcher {
 public:
  struct Options {
    Env* env = nullptr;        // default: Env::process()
    TaskPool* pool = nullptr;  // default: TaskPool::shared()
  };

  Dispatcher(std::shared_ptr<AppState> state, Ports ports, Registry registry);
  Dispatcher(std::shared_ptr<AppState> state, Ports ports, Registry registry, Options options);
  // Runs the commands already queued on the command thread, then stops it. Tasks keep what
  // they need alive and answer on their own.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // See the top of this file.
  bool invoke(std::string name, std::string args_json, Responder respond);

  // Blocks until every command queued on the command thread before this call has run (tests).
  void drain_command_thread();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  SerialQueue commands_;
};

}  // namespace telva::shell
