// One signed-in account with its own application (state, dispatcher, fake ports), enrolled
// against the fake platform and with its vault unlocked, for tests of the workflow commands.
// Several of them talk to the same fake platform like several computers of one organisation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_device.hpp"
#include "shell/guards.hpp"
#include "support/fake_platform.hpp"
#include "support/shell_harness.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::workflows::test {

class Account {
 public:
  Account(testing::FakePlatform& fake, std::string user) : user_(std::move(user)) {
    platform_ = std::make_shared<const platform::PlatformClient>(
        platform::test::device_platform(fake.base_url()));
    token_ = fake.token_for(user_);
    vault_ = std::make_shared<const vault::UnlockedVault>(vault::Key32::random());
    sign_in();
  }

  void sign_in() {
    h.state->user.set(shell::UserSession{token_, user_, 0});
    h.state->platform.set(platform_);
    h.state->unlocked_vault.set(vault_);
  }
  void sign_out() { h.state->user.set(std::nullopt); }
  void lock() { h.state->unlocked_vault.clear(); }
  void unenrol() { h.state->platform.clear(); }

  shell::Reply call(const std::string& name, const Json& args = Json::object()) {
    return h.call(name, json::dump(args));
  }
  // A command that must succeed: its JSON value.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << user_ << " " << name << ": " << r.body;
    auto v = json::parse_value(r.ok ? r.body : "null");
    return v ? *v : Json();
  }
  // A command that must fail: its message.
  std::string error(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << user_ << " " << name << " answered " << r.body;
    return r.body;
  }

  const vault::UnlockedVault& vault() const { return *vault_; }
  const std::string& user() const { return user_; }

  testing::ShellHarness h;

 private:
  std::string user_;
  std::string token_;
  std::shared_ptr<const platform::PlatformClient> platform_;
  std::shared_ptr<const vault::UnlockedVault> vault_;
};

// The titles of a listing, in order.
inline std::vector<std::string> titles(const Json& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.value("title", "?"));
  return out;
}

}  // namespace telva::workflows::test
