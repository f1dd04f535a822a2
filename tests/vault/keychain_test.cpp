/*
 * Checks how a device key is kept in the system keychain and how its failures reach the user. A
 * device key is stored under a service and an account as its key id, a colon and the key text, and
 * reading it back depends on that id. The tests drive this through a fake keychain whose items,
 * lock and availability they set directly, and whose prompt count shows whether the user would
 * have been asked. The rest covers the wrapper that remembers a refusal, the counter behind the
 * page's waiting notice and the French failure texts.
 */
#include "vault/keychain.hpp"

#include <gtest/gtest.h>

#include "support/fake_keychain.hpp"
#include "support/fake_ports.hpp"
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
  // With a kid of 32 characters, like those in the tables below, this is 32 + 1 for the colon +
  // 44, the length padded base64 gives 32 bytes.
  EXPECT_EQ(secret.size(), 77u);
  EXPECT_EQ(secret.view(), kid + ":" + key_text(key));

  kc.put(service, "alice", std::string(secret.view()));
  auto text = read_device_key(kc, service, "alice", kid, Unlock::ask);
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
    // The text after the kid's colon comes back whole and undecoded, so "abc:def" keeps its own
    // colon. An empty key part is a present, empty text, distinct from no value at all.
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
    // The unavailable row stores a matching item, so its empty result can come only from the
    // keychain being out of reach.
    kc.set_unavailable(c.unavailable);
    auto got = read_device_key(kc, service, "bob", kid, Unlock::ask);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->view(), *c.expected);
    }
  }
}

// Whether the key is remembered, without ever asking the user: an open keyring is read (the
// kid must match), a locked one only says whether the account has an entry.
TEST(DeviceKey, HeldIsAnsweredWithoutAsking) {
  const std::string service = "s.vault";
  const std::string kid = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::optional<std::string> stored;
    bool locked;
    bool unavailable;
    // Under a lock, true means only that an entry exists: its kid is not compared, so a later read
    // that unlocks may still give nothing.
    bool held;
  } cases[] = {
      {"open, matching", kid + ":abc", false, false, true},
      {"open, other kid", "fedcba9876543210fedcba9876543210:abc", false, false, false},
      {"open, no entry", std::nullopt, false, false, false},
      {"locked, an entry", kid + ":abc", true, false, true},
      {"locked, no entry", std::nullopt, true, false, false},
      {"no keychain", kid + ":abc", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeKeychain kc;
    if (c.stored) kc.put(service, "bob", *c.stored);
    if (c.locked) kc.lock(testing::FakeKeychain::Answer::accept);
    kc.set_unavailable(c.unavailable);
    EXPECT_EQ(device_key_held(kc, service, "bob", kid), c.held);
    // The locked keyring would accept a prompt, so an implementation that asked could still return
    // the expected answer; only this count would reveal it.
    EXPECT_EQ(kc.prompts(), 0);
  }
}

// After the user declines once, calls that would ask answer `locked` without asking; the user's
// own requests still ask.
TEST(AskOnceKeychain, AsksAgainOnlyWhenTheUserAsks) {
  // The test keeps its own pointer to the fake, to change the lock and count prompts behind the
  // wrapper.
  auto fake = std::make_shared<testing::FakeKeychain>();
  AskOnceKeychain kc(fake);
  fake->put("s", "a", "x");
  fake->lock(testing::FakeKeychain::Answer::decline);

  // A read that may not ask is not a refusal: the next call still prompts.
  EXPECT_EQ(kc.read_secret("s", "a", Unlock::never).error().kind, KeychainError::Kind::locked);
  EXPECT_EQ(fake->prompts(), 0);
  EXPECT_EQ(kc.read_secret("s", "a", Unlock::ask).error().kind, KeychainError::Kind::declined);
  EXPECT_EQ(fake->prompts(), 1);
  // The refused read also silences writes and deletes. They report locked, not declined, because
  // nobody was asked this time.
  EXPECT_EQ(kc.write_secret("s", "a", "y", Unlock::ask).error().kind, KeychainError::Kind::locked);
  EXPECT_EQ(kc.read_secret("s", "a", Unlock::ask).error().kind, KeychainError::Kind::locked);
  EXPECT_EQ(kc.delete_item("s", "a", Unlock::ask).error().kind, KeychainError::Kind::locked);
  EXPECT_EQ(fake->prompts(), 1);
  EXPECT_EQ(kc.has_item("s", "a"), true);

  // The fake would now accept, but the wrapper still remembers the refusal; ask_again is what gets
  // past it, raising the count to 2.
  fake->lock(testing::FakeKeychain::Answer::accept);
  ASSERT_TRUE(kc.delete_item("s", "a", Unlock::ask_again));
  EXPECT_EQ(fake->prompts(), 2);
  EXPECT_EQ(kc.has_item("s", "a"), false);
}

TEST(KeychainWaits, TellsThePageWhenTheFirstWaitStartsAndTheLastEnds) {
  auto events = std::make_shared<testing::FakeEvents>();
  KeychainWaits waits(events);
  waits.started();
  waits.started();
  waits.ended();
  waits.ended();
  waits.ended();  // one end too many changes nothing
  waits.started();
  const auto sent = events->events();
  // The waits run 1, 2, 1, 0, 0, 1, and only leaving or reaching zero sends an event. Had the
  // extra end gone to -1, the last start would have reached 0 and sent nothing.
  ASSERT_EQ(sent.size(), 3u);
  const Json waiting{{"waiting", true}};
  const Json done{{"waiting", false}};
  EXPECT_EQ(sent[0].name, kKeychainWaitEvent);
  EXPECT_EQ(sent[0].payload, waiting);
  EXPECT_EQ(sent[1].payload, done);
  EXPECT_EQ(sent[2].payload, waiting);
}

// The user is told what went wrong in French; standard error also gets the keychain's own words.
TEST(KeychainFailureText, NamesWhatWentWrong) {
  using K = KeychainError::Kind;
  const struct {
    K kind;
    std::string reason;  // for the user
    std::string text;    // for standard error
  } cases[] = {
      {K::unavailable, "trousseau du système indisponible", "trousseau du système indisponible"},
      {K::locked, "trousseau du système verrouillé", "trousseau du système verrouillé"},
      {K::declined, "trousseau du système verrouillé", "trousseau du système verrouillé"},
      {K::failed, "erreur du trousseau du système", "trousseau du système : Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each kind gets the same keychain message, which must never show up in the user's reason;
    // only the failed kind carries it into the standard error text.
    EXPECT_EQ(keychain_failure_reason({c.kind, "Access denied"}), c.reason);
    EXPECT_EQ(keychain_failure_text({c.kind, "Access denied"}), c.text);
  }
}

}  // namespace
}  // namespace telva::vault
