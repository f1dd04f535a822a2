// The stores of the history as the tests of this folder build them: the fake platform with a
// signed-in user and the projects they own, an unlocked vault holding the projects' keys, an
// in-memory history database, a memory store, and a fake sleeper, clock and exchange log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "history/local_history.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"
#include "platform/test_device.hpp"
#include "support/fake_platform.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::history::test {

inline constexpr double kNow = 1700000000.25;

class HistoryTest : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    vault_ = std::make_shared<vault::UnlockedVault>(vault::Key32::random());
    auto db = history::open_history_database(":memory:");
    ASSERT_TRUE(db) << db.error();
    stores_.database = std::make_shared<shell::HistoryDb>(std::move(*db));
    stores_.memory = std::make_shared<MemoryHistory>();
    stores_.vault = vault_;
    stores_.platform = std::make_shared<platform::PlatformClient>(
        platform::test::device_platform(fake().base_url()));
    stores_.token = fake().token_for("marie");
    stores_.sleeper = &sleeper_;
    stores_.clock = &clock_;
    stores_.log = &log_;
  }

  // A project of the given storage mode with a key in the vault; on the platform it belongs to
  // the signed-in user.
  HistoryScope project(const std::string& id, const std::string& storage) {
    fake().patch_state({{"sessions", {{id, {{"owner", "marie"}, {"storage", storage}}}}}});
    return HistoryScope{id, storage, vault::create_project_key(*vault_, id).wrapped_key};
  }

  // A project whose history was never encrypted.
  HistoryScope plain_project(const std::string& id, const std::string& storage = "plain") {
    fake().patch_state({{"sessions", {{id, {{"owner", "marie"}, {"storage", storage}}}}}});
    return HistoryScope{id, storage, std::nullopt};
  }

  std::shared_ptr<vault::UnlockedVault> vault_;
  FakeSleeper sleeper_;
  FakeClock clock_{kNow};
  platform::ExchangeLog log_{clock_};
  HistoryStores stores_;
};

}  // namespace telva::history::test
