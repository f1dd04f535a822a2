// The desktop ports on GTK: message dialogs, the folder picker, the opener and the
// application's exit and restart. Each may be called from any thread; GTK work is done on the
// GTK thread (desktop/main_thread.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.hpp"

typedef struct _GtkWindow GtkWindow;

namespace telva::desktop {

// The window that dialogs are placed over; null when there is none (yet).
using ParentWindow = std::function<GtkWindow*()>;

// GtkMessageDialog with French buttons. Off the GTK thread the call waits for the answer; on
// the GTK thread it runs the dialog in a nested loop.
class NativeDialogs : public Dialogs {
 public:
  explicit NativeDialogs(ParentWindow parent) : parent_(std::move(parent)) {}
  void message(std::string_view title, std::string_view text, DialogLevel level) override;
  bool ask_yes_no(std::string_view title, std::string_view text, DialogLevel level) override;
  std::optional<std::size_t> ask(std::string_view title, std::string_view text, DialogLevel level,
                                 const std::vector<std::string>& buttons) override;

 private:
  ParentWindow parent_;
};

// Shows a message dialog on the GTK thread without waiting: `done` receives the index of the
// button chosen, or nullopt when the dialog was closed otherwise. The button `default_button`
// has the focus and answers the Enter key. GTK thread only.
void show_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                 DialogLevel level, const std::vector<std::string>& buttons,
                 std::function<void(std::optional<std::size_t>)> done,
                 std::size_t default_button = 0);

// Test runs only (--automation): called for every message dialog once it is shown, with its
// title, text and buttons; a response it answers (a button index, or a negative GTK response
// such as "closed") is given to the dialog from the loop, as a click would; kPressEnter presses
// the Enter key on the dialog instead, as the user would. Empty: none.
using DialogResponder = std::function<std::optional<int>(
    const std::string& title, const std::string& text, const std::vector<std::string>& buttons)>;
inline constexpr int kPressEnter = -1000;  // below every GTK response
void set_dialog_responder(DialogResponder responder);
// A responder for test runs: appends {"title","text","buttons"} as one JSON line to
// `dir`/shown.jsonl, then answers what `dir`/answer holds at that moment: a button index,
// "close" for a dialog closed without a button, or "enter" for the Enter key pressed on it;
// without that file the dialog stays open.
DialogResponder recording_responder(std::filesystem::path dir);

// GtkFileChooserNative choosing one local folder; answers on the GTK thread.
class NativeFolderPicker : public FolderPicker {
 public:
  explicit NativeFolderPicker(ParentWindow parent) : parent_(std::move(parent)) {}
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;

 private:
  ParentWindow parent_;
};

// Automation only: every pick answers the folder named in this file (its first line, trimmed),
// or "dismissed" when the file is missing or empty. Read at each pick, so a test can change it.
class ScriptedFolderPicker : public FolderPicker {
 public:
  explicit ScriptedFolderPicker(std::filesystem::path file) : file_(std::move(file)) {}
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;

 private:
  std::filesystem::path file_;
};

// The default application of the desktop (GIO). Addresses outside the opener's scope
// (shell/opener_scope.hpp) are refused.
class GioOpener : public Opener {
 public:
  explicit GioOpener(ParentWindow parent) : parent_(std::move(parent)) {}
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;

 private:
  ParentWindow parent_;
};

// Automation only: appends "url <address>" or "path <path>" lines to a file instead of
// opening anything. The same scope rule applies.
class RecordingOpener : public Opener {
 public:
  explicit RecordingOpener(std::filesystem::path file) : file_(std::move(file)) {}
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;

 private:
  Status record(std::string_view kind, std::string_view value);
  std::mutex mu_;
  std::filesystem::path file_;
};

// Exit quits the event loop and ends the process with the code; restart starts the installed
// program again with the same arguments (every descriptor closed on exec).
class NativeAppControl : public AppControl {
 public:
  // `quit(code)` stops the loop on the GTK thread; `program` is the installed binary, resolved
  // at start; `argv` the arguments of this start.
  NativeAppControl(std::function<void(int)> quit, std::filesystem::path program,
                   std::vector<std::string> argv)
      : quit_(std::move(quit)), program_(std::move(program)), argv_(std::move(argv)) {}
  void exit(int code) override;
  void restart() override;

 private:
  std::function<void(int)> quit_;
  std::filesystem::path program_;
  std::vector<std::string> argv_;
};

}  // namespace telva::desktop
