// The application as the project-command tests see it: the headless shell with every body, the
// fake platform with "marie" signed in, an unlocked vault, and projects of hers on the platform
// whose names and folders are sealed under keys of that vault.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/agent_context.hpp"
#include "core/json.hpp"
#include "platform/records.hpp"
#include "platform/test_device.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "vault/project_fields.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::shell::test {

using telva::testing::Action;
using telva::testing::Match;

// A part of the application state that a guard looks at, in its failing form.
enum class Cond { busy, token, vault, platform };

inline std::string_view guard_message(Cond c) {
  switch (c) {
    case Cond::busy: return msg::kTurnRunning;
    case Cond::token: return platform::UNAUTHENTICATED;
    case Cond::vault: return msg::kVaultLocked;
    case Cond::platform: return msg::kNotEnrolled;
  }
  return "";
}

class ProjectsTest : public telva::testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    token_ = fake().token_for("marie");
    client_ = std::make_shared<platform::PlatformClient>(
        platform::test::device_platform(fake().base_url()));
    vault_ = std::make_shared<vault::UnlockedVault>(vault::Key32::random());
    set_failing({});
  }

  AppState& state() { return *h_.state; }

  // Every guarded part in place except the failing ones.
  void set_failing(const std::set<Cond>& failing) {
    auto& s = state();
    s.turn.set(failing.contains(Cond::busy) ? std::make_shared<TurnControl>() : nullptr);
    s.user.set(failing.contains(Cond::token)
                   ? std::nullopt
                   : std::optional<UserSession>(UserSession{token_, "marie", 0}));
    s.unlocked_vault.set(failing.contains(Cond::vault) ? nullptr : vault_);
    s.platform.set(failing.contains(Cond::platform) ? nullptr : client_);
  }

  // A project of marie's on the platform, its name and folder sealed under a new key of the
  // vault. Answers the record as the application shows it (fields in clear).
  platform::SessionInfo add_project(const std::string& id, const std::string& name,
                                    const std::string& folder = "",
                                    const std::string& storage = "server",
                                    const std::string& kind = "read_write") {
    const auto key = vault::create_project_key(*vault_, id);
    auto seal = [&](const std::string& v) {
      auto sealed = vault::seal_for_project(*vault_, id, key.wrapped_key, v);
      EXPECT_TRUE(sealed) << sealed.error();
      return sealed ? *sealed : std::string();
    };
    put_project(id, {{"name", seal(name)},
                     {"working_dir", folder.empty() ? std::string() : seal(folder)},
                     {"kind", kind},
                     {"created_at", 1700000000.5},
                     {"estimated_cost_eur", 0.25},
                     {"model", "m-1"},
                     {"storage", storage},
                     {"wrapped_key", key.wrapped_key}});
    platform::SessionInfo shown{id,  name,  folder, kind, 1700000000.5, 0.25, "m-1", storage,
                                key.wrapped_key};
    return shown;
  }

  // The project's members on the platform exactly as given (one patch per project, so the
  // platform lists them in the order they were added).
  void put_project(const std::string& id, Json members) {
    members["owner"] = "marie";
    fake().patch_state({{"sessions", {{id, members}}}});
  }

  void open_project(const platform::SessionInfo& project) {
    state().project.set(std::make_shared<const platform::SessionInfo>(project));
  }

  // The folder the working-folder slot serves (its path), or none.
  std::optional<std::filesystem::path> served() {
    auto folder = state().working_dir()->get();
    if (!folder) return std::nullopt;
    return std::filesystem::path(folder->path);
  }
  // Puts a folder in the slot, pinned as it is now (none: empties it).
  void serve(const std::optional<std::filesystem::path>& folder) {
    state().working_dir()->set(folder ? std::optional(files::pinned_now(folder->string()))
                                      : std::nullopt);
  }

  static Json parsed(const Reply& reply) {
    auto v = json::parse_value(reply.body);
    EXPECT_TRUE(v) << reply.body;
    return v ? *v : Json();
  }

  telva::testing::ShellHarness h_;
  std::string token_;
  std::shared_ptr<platform::PlatformClient> client_;
  std::shared_ptr<vault::UnlockedVault> vault_;
};

}  // namespace telva::shell::test
