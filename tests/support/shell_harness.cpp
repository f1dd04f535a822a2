/*
 * Assembles an application state and a dispatcher over fake ports, and lets a test invoke commands
 * and wait for their answers. The harness creates the state first, because the dispatcher is built
 * on it. An invocation hands the dispatcher a responder from an AnswerProbe; replies collect in
 * the probe's shared record under its mutex, where wait and count read them.
 */
#include "support/shell_harness.hpp"

#include <gtest/gtest.h>

#include "history/local_history.hpp"

namespace telva::testing {

std::shared_ptr<shell::AppState> make_test_state(
    const std::filesystem::path& app_dir, std::shared_ptr<const platform::PlatformClient> client,
    TestHistory history) {
  std::shared_ptr<shell::HistoryDb> database;
  if (history == TestHistory::file) {
    auto opened = telva::history::open_history_db(app_dir);
    if (!opened) throw std::runtime_error("history.db: " + opened.error());
    database = std::move(*opened);
  } else {
    auto db = telva::history::open_history_database(":memory:");
    if (!db) throw std::runtime_error("in-memory history: " + db.error());
    // This flag is all that separates the fallback case from the plain in-memory one.
    database = std::make_shared<shell::HistoryDb>(std::move(*db),
                                                  history == TestHistory::fallback);
  }
  return std::make_shared<shell::AppState>(app_dir, "9.9.9-test",
                                           std::make_shared<shell::WorkingFolderSlot>(),
                                           std::move(database), std::move(client));
}

shell::Responder AnswerProbe::responder() {
  // The callback keeps its own share of the record, so an answer that arrives after call has timed
  // out and its probe is gone still has a valid place to go.
  return [shared = shared_](shell::Reply reply) {
    std::lock_guard lock(shared->mu);
    shared->replies.push_back(std::move(reply));
    shared->cv.notify_all();
  };
}

std::optional<shell::Reply> AnswerProbe::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // The predicate is tested before sleeping, so an answer that came ahead of the wait is found at
  // once.
  if (!shared_->cv.wait_for(lock, timeout, [&] { return !shared_->replies.empty(); })) {
    return std::nullopt;
  }
  // The reply is copied and stays in the list, so count still includes it and a second wait
  // returns the same one.
  return shared_->replies.front();
}

int AnswerProbe::count() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<int>(shared_->replies.size());
}

namespace {
shell::Registry all_bodies() {
  shell::Registry r;
  shell::register_all_commands(r);
  return r;
}
}  // namespace

ShellHarness::ShellHarness() : ShellHarness(all_bodies()) {}

ShellHarness::ShellHarness(Options options) : ShellHarness(all_bodies(), std::move(options)) {}

ShellHarness::ShellHarness(shell::Registry registry, Options options) {
  state = make_test_state(options.app_dir.value_or(dir.path() / "app"), nullptr, options.history);
  shell::Dispatcher::Options dispatch;
  // The dispatcher gets plain pointers to the harness's env and pool, so it must not outlive them.
  dispatch.env = &env;
  dispatch.pool = &pool;
  dispatcher = std::make_unique<shell::Dispatcher>(state, fakes.ports(), std::move(registry),
                                                   dispatch);
}

// The dispatcher goes first, while the pool, the environment and the fakes it uses still exist,
// whatever the order of the members.
ShellHarness::~ShellHarness() { dispatcher.reset(); }

bool ShellHarness::invoke(const std::string& name, const std::string& args_json,
                          AnswerProbe& probe) {
  return dispatcher->invoke(name, args_json, probe.responder());
}

shell::Reply ShellHarness::call(const std::string& name, const std::string& args_json) {
  AnswerProbe probe;
  // An unhandled name returns here instead of waiting out the probe's 20 seconds.
  if (!invoke(name, args_json, probe)) {
    ADD_FAILURE() << "command not handled: " << name;
    return {false, "<no answer>"};
  }
  auto reply = probe.wait();
  if (!reply) {
    ADD_FAILURE() << "no answer from " << name;
    return {false, "<no answer>"};
  }
  return *reply;
}

}  // namespace telva::testing
