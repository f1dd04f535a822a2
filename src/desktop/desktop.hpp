// The window of the application on GTK 3 + WebKitGTK: one window showing the embedded page,
// the page's command bridge and events, native dialogs, the folder picker, the opener and the
// application's exit and restart. The core sees it only through the ports of core/ports.hpp.
//
// The page is served from the asset table under telva://app/ (a scheme registered as secure).
// Its global object `window.telvaDesk` is placed in the top frame at document start:
//   invoke(name, args) -> Promise: resolves with the command's JSON value, rejects with the
//                         French message (a string, not an Error);
//   listen(event, handler) -> Promise of an unlisten function; handler({payload}).
// Calls travel through a script world of their own that exists only in the top frame, so
// nothing but the page's main frame reaches the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/ports.hpp"
#include "core/result.hpp"
#include "shell/context.hpp"

namespace telva::desktop {

struct DesktopOptions {
  // Started with the test flag: WebKit automation (WebKitWebDriver) may drive the one view.
  // Never set otherwise.
  bool automation = false;
  // The application directory; the web view's data (local storage) is kept under it.
  std::filesystem::path app_dir;
  const shell::AssetTable* assets = nullptr;
  shell::WindowSpec window;
  std::string product_name;
  std::string version;
  // The window's icon: square, 8-bit RGBA pixels row by row; none when empty.
  std::span<const std::uint8_t> window_icon;
  // Automation only: external addresses and paths are appended to this file, one per line,
  // instead of being opened.
  std::optional<std::filesystem::path> recording_opener;
  // Automation only: message dialogs are recorded and answered from this folder
  // (desktop/native_ports.hpp, recording_responder).
  std::optional<std::filesystem::path> recording_dialogs;
  // Automation only: the folder picker answers the folder named in this file
  // (desktop/native_ports.hpp, ScriptedFolderPicker).
  std::optional<std::filesystem::path> scripted_folder;
};

// The answer to one command call: ok with JSON text, or the French message.
using CommandCallback = std::function<void(bool ok, std::string body)>;
// Serves one command call of the page. Called on the GTK thread; must not block; `done` may be
// called from any thread, exactly once.
using CommandHandler =
    std::function<void(std::string name, std::string args_json, CommandCallback done)>;

class Desktop {
 public:
  // Initialises GTK on the calling thread (the main thread). Fails with a French message when
  // no display can be opened.
  static Result<std::unique_ptr<Desktop>> create(DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens the window, loads the page, calls `ready` on the GTK thread (no command is served
  // before it returns), then runs the event loop until the application quits. Answers the
  // exit code.
  int run(const std::function<void(Desktop&)>& ready);

  // Installs the command handler (GTK thread). Calls that arrived earlier are served then.
  void set_command_handler(CommandHandler handler);

  std::shared_ptr<EventEmitter> events() const;
  std::shared_ptr<Dialogs> dialogs() const;
  std::shared_ptr<FolderPicker> folder_picker() const;
  std::shared_ptr<Opener> opener() const;
  std::shared_ptr<AppControl> app_control() const;

  // The icon the window carries, as the window system is given it (GTK thread).
  struct Icon {
    int width = 0;
    int height = 0;
    std::string rgba;  // 8-bit RGBA pixels, row by row
  };
  std::optional<Icon> window_icon() const;

  struct Impl;

 private:
  explicit Desktop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace telva::desktop
