// A headless application for command tests: an application state on a fresh folder with an
// in-memory history database, fake desktop ports, a private environment store and task pool,
// and the dispatcher with every registered body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"
#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"

namespace telva::testing {

// Where the application state keeps its history database.
enum class TestHistory {
  in_memory,  // an in-memory database standing in for a healthy history.db
  file,       // history.db in the application directory, opened as at start-up
  fallback,   // the in-memory database that replaces a history.db that could not be opened
};

// An application state on `app_dir` with its history database and the given client.
std::shared_ptr<shell::AppState> make_test_state(
    const std::filesystem::path& app_dir,
    std::shared_ptr<const platform::PlatformClient> client = nullptr,
    TestHistory history = TestHistory::in_memory);

// Counts the answers one invocation received, so tests can check "exactly once".
class AnswerProbe {
 public:
  shell::Responder responder();
  // Waits for the first answer; nullopt when none came in time.
  std::optional<shell::Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int count() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<shell::Reply> replies;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct HarnessOptions {
  TestHistory history = TestHistory::in_memory;
  // The application directory; by default "app" in the harness's own folder.
  std::optional<std::filesystem::path> app_dir;
};

class ShellHarness {
 public:
  using Options = HarnessOptions;
  // With every body of register_all_commands, or with the given registry.
  ShellHarness();
  explicit ShellHarness(Options options);
  explicit ShellHarness(shell::Registry registry, Options options = {});
  ~ShellHarness();

  // Invokes and waits for the answer. A command that is not handled, or not answered within
  // the time-out, fails the current test and answers Reply{false, "<no answer>"}.
  shell::Reply call(const std::string& name, const std::string& args_json = "{}");
  // Invokes without waiting; `handled` tells whether the dispatcher took the name.
  bool invoke(const std::string& name, const std::string& args_json, AnswerProbe& probe);

  TempDir dir;
  Env env;
  FakePorts fakes;
  TaskPool pool{64, std::chrono::milliseconds(200)};
  std::shared_ptr<shell::AppState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

}  // namespace telva::testing
