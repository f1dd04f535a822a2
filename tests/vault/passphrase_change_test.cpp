// The note of passphrase changes not yet acknowledged: what it keeps, and what the platform's
// envelope and the user's acknowledgement do with it.
#include "vault/passphrase_change.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {
namespace {

// Envelopes of `key` told apart by their salt; nothing here opens them.
Envelope envelope_of(const Key32& key, const std::string& salt) {
  return Envelope{1, key_id(key), std::string(kKdfName), 1, salt, "mk", 1, "rs", "rmk"};
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PassphraseChangeNote, TheEnvelopeOnThePlatformSettlesTheAttempts) {
  testing::TempDir dir;
  const auto app = dir.path() / "app";  // made by the first note
  const Key32 key = Key32::random();
  const Envelope old = envelope_of(key, "OOOO"), first = envelope_of(key, "AAAA"),
                 second = envelope_of(key, "BBBB"), elsewhere = envelope_of(key, "CCCC");
  const std::string code_1 = "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2", code_2 = "2345-6789-ABCD-EFGH-JKMN-PQRS";
  const auto note = app / ("passphrase-change-" + key_id(key) + ".json");

  ASSERT_TRUE(note_passphrase_attempt(app, key, first, code_1, old));
  ASSERT_TRUE(note_passphrase_attempt(app, key, second, code_2, old));
  ASSERT_TRUE(note_passphrase_attempt(app, key, second, code_2, old));  // sent again: noted once
  const std::string kept = read_all(note);
  EXPECT_EQ(kept.find(code_1), std::string::npos);
  EXPECT_EQ(kept.find(normalize_recovery_code(code_2)), std::string::npos);
  EXPECT_EQ(std::filesystem::status(note).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  // The envelope the changes replace, served once more (an old copy, or a change still on its
  // way): every attempt stays.
  EXPECT_FALSE(settle_passphrase_attempts(app, old, &key));
  EXPECT_TRUE(is_noted_attempt(app, first));
  EXPECT_TRUE(is_noted_attempt(app, second));

  // Locked (no key): the matching attempt stays, alone, and nothing is answered.
  EXPECT_FALSE(settle_passphrase_attempts(app, first, nullptr));
  EXPECT_TRUE(is_noted_attempt(app, first));
  EXPECT_FALSE(is_noted_attempt(app, second));
  // Another key does not open the code; the account key does, as often as asked, until the
  // user acknowledges it.
  const Key32 other = Key32::random();
  EXPECT_FALSE(settle_passphrase_attempts(app, first, &other));
  for (int shown = 0; shown < 2; ++shown) {
    auto code = settle_passphrase_attempts(app, first, &key);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->view(), code_1);
  }
  EXPECT_FALSE(acknowledge_passphrase_attempt(app, old));
  EXPECT_TRUE(std::filesystem::exists(note));
  EXPECT_TRUE(acknowledge_passphrase_attempt(app, first));
  EXPECT_FALSE(std::filesystem::exists(note));

  // The platform holds another envelope (a change made elsewhere): the note goes.
  ASSERT_TRUE(note_passphrase_attempt(app, key, second, code_2, old));
  EXPECT_FALSE(settle_passphrase_attempts(app, elsewhere, &key));
  EXPECT_FALSE(std::filesystem::exists(note));
}

// The `kid` of an envelope read from the platform names the note: anything but 32 lower-case
// hexadecimal digits reaches no file.
TEST(PassphraseChangeNote, AKidThatIsNotAKeyIdentifierNamesNoFile) {
  testing::TempDir dir;
  const auto app = dir.path() / "app";
  std::filesystem::create_directories(app);
  const auto outside = dir.path() / "passphrase-change-x.json";
  std::ofstream(outside) << "{}";
  const Key32 key = Key32::random();
  for (const std::string& kid : {std::string("../passphrase-change-x"), std::string(32, 'A'),
                                std::string(31, 'a'), std::string(), std::string(32, 'g')}) {
    SCOPED_TRACE(kid);
    Envelope e = envelope_of(key, "AAAA");
    e.kid = kid;
    EXPECT_FALSE(note_passphrase_attempt(app, key, e, "ABCD", envelope_of(key, "OOOO")));
    EXPECT_FALSE(settle_passphrase_attempts(app, e, &key));
    EXPECT_FALSE(is_noted_attempt(app, e));
    forget_passphrase_attempts(app, kid);
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_empty(app));
}

}  // namespace
}  // namespace telva::vault
