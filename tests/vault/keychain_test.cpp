#include "vault/keychain.hpp"

#include <gtest/gtest.h>

#include "support/fake_keychain.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {
namespace {

TEST(DeviceKey, SecretFormAndReadBack) {
  testing::FakeKeychain kc;
  const Key32 key = Key32::random();
  const std::string kid = key_id(key);
  const std::string service = device_key_service("org.example.app");
  EXPECT_EQ(service, "org.example.app.vault");
  const SecretText secret = device_key_secret(kid, key);
  EXPECT_EQ(secret.size(), 77u);
  EXPECT_EQ(secret.view(), kid + ":" + key_text(key));

  kc.put(service, "alice", std::string(secret.view()));
  auto text = read_device_key(kc, service, "alice", kid);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), key_text(key));
}

TEST(DeviceKey, ReadGivesNothingUnlessTheKidMatches) {
  const std::string service = "s.vault";
  const std::string kid = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::optional<std::string> stored;
    bool unavailable;
    std::optional<std::string> expected;
  } cases[] = {
      {"no item", std::nullopt, false, std::nullopt},
      {"keychain unavailable", kid + ":abc", true, std::nullopt},
      {"no colon", kid, false, std::nullopt},
      {"other kid", "fedcba9876543210fedcba9876543210:abc", false, std::nullopt},
      {"kid prefix only", kid.substr(0, 31) + ":abc", false, std::nullopt},
      {"matching", kid + ":abc:def", false, std::string("abc:def")},
      {"empty key part", kid + ":", false, std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeKeychain kc;
    if (c.stored) kc.put(service, "bob", *c.stored);
    kc.set_unavailable(c.unavailable);
    auto got = read_device_key(kc, service, "bob", kid);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->view(), *c.expected);
    }
  }
}

TEST(DeviceKey, DeleteIgnoresFailures) {
  testing::FakeKeychain kc;
  kc.put("s", "a", "x");
  kc.put("s", "b", "y");
  delete_device_key(kc, "s", "a");
  EXPECT_FALSE(kc.secret("s", "a"));
  EXPECT_TRUE(kc.secret("s", "b"));
  delete_device_key(kc, "s", "a");  // nothing there: no error either way
  kc.set_unavailable(true);
  delete_device_key(kc, "s", "b");
  EXPECT_EQ(kc.deletes(), 3);
}

}  // namespace
}  // namespace telva::vault
