// The one-time start-up of the application, without the window: the application directory,
// the environment taken from config.json, the platform client, history.db and the application
// state. The window shell calls it once before any command is served.
//
// Background threads owned by other parts (the Python warm-up, the loopback server, the
// bridge, the update task, the install check) are started through SetupHooks: an empty hook
// starts nothing. Each hook is run as the body of a detached thread. Every change to the
// environment store is made before the first of these threads starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "core/result.hpp"
#include "shell/app_state.hpp"

namespace telva::shell {

// The four values of the bridge, as read from the environment.
struct GatewaySettings {
  std::string url;
  std::string cert;
  std::string key;
  std::string ca;
};

struct SetupHooks {
  // Prepares the Python runtime once; given the application directory.
  std::function<void(std::filesystem::path app_dir)> python_warmup;
  // The loopback HTTP server; also ends a second instance of the application.
  std::function<void(std::shared_ptr<WorkingFolderSlot> working_dir,
                     std::optional<std::string> write_token)>
      local_server;
  // The websocket bridge; started only when the four GATEWAY_* variables are present.
  std::function<void(GatewaySettings gateway, std::shared_ptr<WorkingFolderSlot> working_dir)>
      gateway;
  // Started once a signed-in user's vault opens, needed soon once a project with a folder
  // opens (both given the application directory), and ended at sign-out
  // (AppState::session_hooks).
  std::function<void(std::filesystem::path app_dir)> vault_opened;
  std::function<void(std::filesystem::path app_dir)> folder_opened;
  std::function<void()> signed_out;
  // The automatic update task and the install check.
  std::function<void()> auto_update;
  std::function<void()> install_check;
};

struct SetupOptions {
  Env* env = nullptr;  // default: Env::process()
  SetupHooks hooks;
  std::string version;  // default: settings::kVersion
  // How a hook's thread is started; default: a detached std::thread. Tests run them inline.
  std::function<Status(std::string_view what, std::function<void()> body)> start_thread;
};

// The user's home folder: HOME when it is an absolute path, else the account's home directory
// as the system gives it; none when neither is known.
std::optional<std::filesystem::path> home_folder(const Env& env);

// ${XDG_DATA_HOME:-$HOME/.local/share}/<app id>. XDG_DATA_HOME counts only when it is an
// absolute path; without a usable HOME the account's home directory is asked of the system.
// Fails with "dossier de config introuvable" when no home directory can be found.
Result<std::filesystem::path> resolve_app_dir(const Env& env);

// Runs the set-up steps and answers the application state. Every failure is absorbed with a
// line on standard error and a fallback, except the fatal ones (no home directory, no database
// at all, a thread that cannot start), which stop start-up with their message.
Result<std::shared_ptr<AppState>> setup(const SetupOptions& options);

}  // namespace telva::shell
