// The application as the command tests of this folder start it: an enrolled computer talking
// to the fake platform, a signed-in user ("marie") and her unlocked vault.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/test_device.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault::test {

enum class Guard { busy, token, platform, vault };

class SignedIn : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    token_ = fake().token_for("marie");
    client_ = std::make_shared<platform::PlatformClient>(
        platform::test::device_platform(fake().base_url()));
    vault_ = std::make_shared<UnlockedVault>(account_key_);
    sign_in(h);
  }

  // Puts the user, the platform client and the vault into another harness's state.
  void sign_in(testing::ShellHarness& harness) {
    harness.state->platform.set(client_);
    harness.state->user.set(shell::UserSession{token_, "marie", 0});
    harness.state->unlocked_vault.set(vault_);
  }

  // Every guard of `order` fails at first; the command must answer each one's message in that
  // order, without a request, as the guards are mended one by one. All are mended afterwards.
  void expect_guard_order(const std::string& command, const std::string& args,
                          std::initializer_list<Guard> order) {
    for (Guard g : order) set_failing(g, true);
    for (Guard g : order) {
      auto r = h.call(command, args);
      EXPECT_FALSE(r.ok) << command;
      EXPECT_EQ(r.body, message(g)) << command;
      set_failing(g, false);
    }
    EXPECT_TRUE(fake().requests().empty()) << command;
  }

  testing::ShellHarness h;
  Key32 account_key_ = Key32::random();
  std::string token_;
  std::shared_ptr<platform::PlatformClient> client_;
  std::shared_ptr<UnlockedVault> vault_;

 private:
  static std::string_view message(Guard g) {
    switch (g) {
      case Guard::busy: return shell::msg::kTurnRunning;
      case Guard::token: return platform::UNAUTHENTICATED;
      case Guard::platform: return shell::msg::kNotEnrolled;
      case Guard::vault: return shell::msg::kVaultLocked;
    }
    return "";
  }
  void set_failing(Guard g, bool failing) {
    auto& s = *h.state;
    switch (g) {
      case Guard::busy:
        s.turn.set(failing ? std::make_shared<shell::TurnControl>() : nullptr);
        break;
      case Guard::token:
        s.user.set(failing ? std::nullopt
                           : std::optional<shell::UserSession>(shell::UserSession{token_, "marie", 0}));
        break;
      case Guard::platform:
        s.platform.set(failing ? nullptr : client_);
        break;
      case Guard::vault:
        s.unlocked_vault.set(failing ? nullptr : vault_);
        break;
    }
  }
};

}  // namespace telva::vault::test
