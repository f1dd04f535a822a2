// Accounts of an organisation on the fake platform, each with its own unlocked vault, and the
// requests the client made, as the organisation tests read them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_device.hpp"
#include "support/fake_platform.hpp"
#include "vault/unlocked_vault.hpp"
#include "workflows/org_keys.hpp"

namespace telva::workflows::test {

class OrgTest : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    platform_ = platform::test::device_platform(fake().base_url());
  }

  // The account's vault (one per user, made on first use) and token.
  std::shared_ptr<vault::UnlockedVault> vault_of(const std::string& user) {
    auto& v = vaults_[user];
    if (!v) v = std::make_shared<vault::UnlockedVault>(vault::Key32::random());
    return v;
  }
  std::string token_of(const std::string& user) { return fake().token_for(user); }

  // An organisation whose members have these roles, without a key yet.
  void organisation(const std::string& id, const Json& roles, std::int64_t version = 0) {
    fake().patch_state({{"orgs", {{id, {{"name", "Acme " + id}, {"members", roles},
                                        {"version", version}}}}}});
  }

  Result<std::optional<OrgInfo>> load(const std::string& user) {
    return load_org_keys(platform_, token_of(user), *vault_of(user));
  }

  // The members as the platform lists them (user name and published key).
  Json members_with_keys() {
    Json members = Json::array();
    const Json state = fake().state();
    if (!state.contains("keypairs")) return members;
    for (const auto& [name, pair] : state["keypairs"].items()) {
      members.push_back({{"username", name}, {"public_key", pair["public_key"]}});
    }
    return members;
  }

  // What an administrator holding `key` would have given every member with a key pair.
  void hand_out(const std::string& org_id, const vault::Key32& key, std::int64_t version) {
    auto shares = build_key_shares(members_with_keys(), key, org_id, version, false);
    ASSERT_TRUE(shares) << shares.error();
    Json by_user = Json::object();
    for (const auto& s : *shares) by_user[s["username"].get<std::string>()] = s;
    fake().patch_state({{"orgs", {{org_id, {{"version", version},
                                            {"key_check", org_key_check(key)},
                                            {"shares", by_user}}}}}});
  }

  // From now on requests() and last_body() see only the requests made after this call.
  void mark() { mark_ = fake().requests().size(); }
  void reset_fake() {
    fake().reset();
    mark_ = 0;
  }
  // "METHOD path?query" of every request since the mark, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const auto all = fake().requests();
    for (std::size_t i = mark_; i < all.size(); ++i) {
      const auto& r = all[i];
      out.push_back(r.method + " " + r.path + (r.query ? "?" + *r.query : ""));
    }
    return out;
  }
  // The JSON body of the last request since the mark to that method and path (null if none).
  Json last_body(const std::string& method, const std::string& path) {
    Json body;
    const auto all = fake().requests();
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path && all[i].json) body = *all[i].json;
    }
    return body;
  }

  platform::PlatformClient platform_;
  std::map<std::string, std::shared_ptr<vault::UnlockedVault>> vaults_;
  std::size_t mark_ = 0;
};

}  // namespace telva::workflows::test
