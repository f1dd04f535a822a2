#include "support/fake_ports.hpp"

#include "shell/opener_scope.hpp"

namespace telva::testing {

void FakeEvents::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(event), payload});
}

std::vector<FakeEvents::Event> FakeEvents::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<FakeEvents::Event> FakeEvents::named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void FakeDialogs::message(std::string_view title, std::string_view text, DialogLevel level) {
  std::lock_guard lock(mu_);
  shown_.push_back({"message", std::string(title), std::string(text), level, {}});
}

// A held question takes its answer from release_yes_no and leaves the scripted queue untouched.
// Otherwise the oldest scripted answer is used, and an empty queue means false.
bool FakeDialogs::ask_yes_no(std::string_view title, std::string_view text, DialogLevel level) {
  std::unique_lock lock(mu_);
  shown_.push_back({"yes_no", std::string(title), std::string(text), level, {}});
  // Counted and announced before any blocking, so wait_for_yes_no can return while the question is
  // still open.
  ++yes_no_asked_;
  cv_.notify_all();
  if (held_) {
    // The wait gives up the mutex, which lets release_yes_no and shown() run meanwhile.
    cv_.wait(lock, [&] { return !held_; });
    return held_answer_;
  }
  if (yes_no_.empty()) return false;
  bool a = yes_no_.front();
  yes_no_.pop_front();
  return a;
}

void FakeDialogs::hold_yes_no() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeDialogs::release_yes_no(bool answer) {
  std::lock_guard lock(mu_);
  held_ = false;
  held_answer_ = answer;
  cv_.notify_all();
}

// `count` is a running total, not a number of new questions: after two questions, waiting for 2
// returns at once and the next one needs 3. Returns false on timeout.
bool FakeDialogs::wait_for_yes_no(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return yes_no_asked_ >= count; });
}

std::optional<std::size_t> FakeDialogs::ask(std::string_view title, std::string_view text,
                                            DialogLevel level,
                                            const std::vector<std::string>& buttons) {
  std::lock_guard lock(mu_);
  shown_.push_back({"ask", std::string(title), std::string(text), level, buttons});
  // An empty queue gives the same result as a scripted nullopt.
  if (choices_.empty()) return std::nullopt;
  auto a = choices_.front();
  choices_.pop_front();
  return a;
}

void FakeDialogs::script_yes_no(bool answer) {
  std::lock_guard lock(mu_);
  yes_no_.push_back(answer);
}

void FakeDialogs::script_choice(std::optional<std::size_t> answer) {
  std::lock_guard lock(mu_);
  choices_.push_back(answer);
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void FakeFolderPicker::script(std::optional<std::string> folder) {
  std::lock_guard lock(mu_);
  answers_.push_back(Scripted{false, std::move(folder)});
}

void FakeFolderPicker::script_drop() {
  std::lock_guard lock(mu_);
  answers_.push_back(Scripted{true, std::nullopt});
}

void FakeFolderPicker::pick_folder(std::function<void(std::optional<std::string>)> done) {
  Scripted answer;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  if (answer.drop) return;  // `done` is destroyed here, never called
  // Called with the mutex released, so `done` may script or pick again without deadlocking.
  done(std::move(answer.folder));
}

int FakeFolderPicker::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Status FakeOpener::open_url(std::string_view url) {
  // As the application's openers: an address outside their scope is refused, not opened.
  if (!shell::in_opener_scope(url)) {
    return fail("Adresse refusée : seules les adresses http, https, mailto et tel s'ouvrent.");
  }
  std::function<Status(std::string)> handler;
  {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
    // Copied so that it runs outside the lock and may itself call urls() or on_url().
    handler = url_handler_;
    // A handler takes precedence over fail_with; either way the address is already recorded.
    if (!handler && failure_) return fail(*failure_);
  }
  if (handler) return handler(std::string(url));
  return {};
}

void FakeOpener::on_url(std::function<Status(std::string url)> handler) {
  std::lock_guard lock(mu_);
  url_handler_ = std::move(handler);
}

Status FakeOpener::open_path(std::string_view path) {
  std::lock_guard lock(mu_);
  paths_.emplace_back(path);
  if (failure_) return fail(*failure_);
  return {};
}

// The failure persists for later open_url and open_path calls until replaced; nullopt clears it.
void FakeOpener::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

std::vector<std::string> FakeOpener::urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<std::string> FakeOpener::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

// Unlike std::exit this returns, so the caller's code carries on.
void FakeAppControl::exit(int code) {
  std::lock_guard lock(mu_);
  exits_.push_back(code);
}

void FakeAppControl::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
}

std::vector<int> FakeAppControl::exit_codes() const {
  std::lock_guard lock(mu_);
  return exits_;
}

int FakeAppControl::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

}  // namespace telva::testing
