// Fakes of the desktop ports: they record what the core asked and answer from a script.
// Thread-safe: command bodies call them from the command thread and the task pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.hpp"
#include "shell/dispatcher.hpp"
#include "support/fake_keychain.hpp"

namespace telva::testing {

class FakeEvents : public EventEmitter {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class FakeDialogs : public Dialogs {
 public:
  struct Shown {
    std::string kind;  // "message", "yes_no", "ask"
    std::string title;
    std::string text;
    DialogLevel level;
    std::vector<std::string> buttons;
  };
  void message(std::string_view title, std::string_view text, DialogLevel level) override;
  bool ask_yes_no(std::string_view title, std::string_view text, DialogLevel level) override;
  std::optional<std::size_t> ask(std::string_view title, std::string_view text, DialogLevel level,
                                 const std::vector<std::string>& buttons) override;

  // Answers of the next questions, in order; without a scripted answer, yes/no answers false
  // and ask answers nullopt (the dialog closed).
  void script_yes_no(bool answer);
  void script_choice(std::optional<std::size_t> answer);
  std::vector<Shown> shown() const;

  // While held, yes/no questions stay open (the asking thread waits) until release(), which
  // answers them all with `answer`.
  void hold_yes_no();
  void release_yes_no(bool answer);
  // Waits until `count` yes/no questions have been asked; false when none came in time.
  bool wait_for_yes_no(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  std::size_t yes_no_asked_ = 0;
  bool held_ = false;
  bool held_answer_ = false;
  std::deque<bool> yes_no_;
  std::deque<std::optional<std::size_t>> choices_;
};

class FakeFolderPicker : public FolderPicker {
 public:
  // The next pick answers `folder` (nullopt: cancelled). Without a script, cancelled.
  void script(std::optional<std::string> folder);
  // The next pick drops its callback without calling it, as a picker torn down unanswered.
  void script_drop();
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  int calls() const;

 private:
  struct Scripted {
    bool drop = false;
    std::optional<std::string> folder;
  };
  mutable std::mutex mu_;
  std::deque<Scripted> answers_;
  int calls_ = 0;
};

// Records what it opens; like the application's openers, refuses addresses outside their
// scope (shell/opener_scope.hpp).
class FakeOpener : public Opener {
 public:
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;
  // The next opens fail with this message.
  void fail_with(std::optional<std::string> message);
  // Called with each address that open_url records (outside the fake's lock), in place of the
  // scripted answer: a test plays the browser with it.
  void on_url(std::function<Status(std::string url)> handler);
  std::vector<std::string> urls() const;
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<std::string> paths_;
  std::optional<std::string> failure_;
  std::function<Status(std::string)> url_handler_;
};

class FakeAppControl : public AppControl {
 public:
  void exit(int code) override;
  void restart() override;
  std::vector<int> exit_codes() const;
  int restarts() const;

 private:
  mutable std::mutex mu_;
  std::vector<int> exits_;
  int restarts_ = 0;
};

// One of each, wired into shell::Ports.
struct FakePorts {
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeFolderPicker> folder_picker = std::make_shared<FakeFolderPicker>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeAppControl> app = std::make_shared<FakeAppControl>();
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  // The keychain as the application holds it: asking the user at most once per run.
  std::shared_ptr<vault::Keychain> run_keychain = std::make_shared<vault::AskOnceKeychain>(keychain);

  shell::Ports ports() const { return {events, dialogs, folder_picker, opener, app, run_keychain}; }
};

}  // namespace telva::testing
