/*
 * Checks how minisign public keys and signatures are read and verified, using keys generated for
 * each test. Both travel as Base64 of a small text file, so the helpers decode one into lines,
 * replace a single line and encode it again, which damages one part and leaves the rest valid.
 * check chains the two readers and verify in the order a caller needs them.
 */
#include "shell/updater_signature.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/release_signing.hpp"

namespace telva::shell::minisign {
namespace {

using testing::ReleaseKey;

std::string decoded(std::string_view b64) {
  auto b = base64::decode(b64);
  EXPECT_TRUE(b) << b.error();
  // A failed decode is recorded by the expectation above and gives an empty text, so the calling
  // test carries on without reading a missing value.
  return b ? std::string(as_chars(*b)) : std::string();
}

// The lines of a Base64-carried file, and back.
std::vector<std::string> file_lines(std::string_view b64_file) {
  const std::string file = decoded(b64_file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Expects each line, the last one included, to end with a line feed. The feed is dropped here
  // and encode_lines puts it back, so an unchanged file survives the round trip.
  while (start < file.size()) {
    const auto nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string encode_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64::encode(out);
}

// The file with its line `index` replaced.
std::string with_line(std::string_view b64_file, std::size_t index, std::string line) {
  // Index 0 is the untrusted comment and 1 the key or signature. In a signature, 2 is the trusted
  // comment and 3 the global signature. at() throws on an index beyond the file.
  auto lines = file_lines(b64_file);
  lines.at(index) = std::move(line);
  return encode_lines(lines);
}

// The prefixes keep a text that could not be read apart from a signature that was read but does
// not verify.
Status check(const std::string& pubkey, const std::string& signature, std::string_view data) {
  auto key = read_public_key(pubkey);
  if (!key) return fail("key: " + key.error());
  auto sig = read_signature(signature);
  if (!sig) return fail("signature: " + sig.error());
  return verify(*key, *sig, as_bytes(data));
}

TEST(ReleaseSignature, PublicKeySettingHasTheDocumentedShape) {
  const auto key = ReleaseKey::generate_with_id({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  const std::string setting = key.public_key();
  // The comment line takes 56 bytes; the 42 key bytes become 56 Base64 characters plus a line
  // feed. That makes 113 bytes, and Base64 turns them into 38 groups of 4, or 152 characters.
  EXPECT_EQ(setting.size(), 152u);
  auto read = read_public_key(setting);
  ASSERT_TRUE(read) << read.error();
  // The id is shown as a little-endian number, so the bytes 01 to 08 appear in reverse.
  EXPECT_EQ(key_id_text(read->key_id), "0807060504030201");
  EXPECT_TRUE(decoded(setting).starts_with(
      "untrusted comment: minisign public key 0807060504030201\n"));
}

TEST(ReleaseSignature, VerifiesOnlyTheSignedDataUnderTheRightKey) {
  const auto key = ReleaseKey::generate();
  const auto other = ReleaseKey::generate();
  const auto same_id = ReleaseKey::generate_with_id(key.key_id());  // a forger reusing the id
  const std::string data = "archive bytes \x01\x02\xff";
  const std::string good = key.sign(data);

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verifies
  };
  const Case cases[] = {
      {"prehashed", key.public_key(), good, data, nullptr},
      {"legacy", key.public_key(), key.sign(data, false), data, nullptr},
      {"empty data", key.public_key(), key.sign(""), "", nullptr},
      {"tampered data", key.public_key(), good, data + "!", "ne correspond pas au fichier"},
      {"legacy, tampered data", key.public_key(), key.sign(data, false), "x" + data,
       "ne correspond pas au fichier"},
      {"another key", other.public_key(), good, data, "signée avec une autre clé"},
      {"same id, another key", same_id.public_key(), good, data, "ne correspond pas au fichier"},
      {"trusted comment changed", key.public_key(),
       with_line(good, 2, "trusted comment: timestamp:1900000000\tfile:release.tar.gz"), data,
       "commentaire de confiance"},
      {"untrusted comment changed", key.public_key(),
       with_line(good, 0, "untrusted comment: anything at all"), data, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = check(c.pubkey, c.signature, c.data);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    }
  }
}

// Both texts are copied by a person (`release.pub` ends with a line end): white space around
// them is no part of the Base64.
TEST(ReleaseSignature, WhiteSpaceAroundTheTextsIsIgnored) {
  const auto key = ReleaseKey::generate();
  const std::string data = "archive";
  const std::string pub = key.public_key();
  const std::string sig = key.sign(data);
  for (const char* before : {"", " ", "\n", "\t \r\n"}) {
    for (const char* after : {"", "\n", "\r\n", " \t\n\n"}) {
      // PrintToString writes line ends and tabs as escapes, so the failing pair can be read in the
      // trace.
      SCOPED_TRACE(::testing::Message() << "before " << ::testing::PrintToString(before) << ", after "
                                      << ::testing::PrintToString(after));
      auto st = check(before + pub + after, before + sig + after, data);
      EXPECT_TRUE(st) << st.error();
    }
  }
  // White space inside stays an error.
  EXPECT_FALSE(read_public_key(pub.substr(0, 40) + "\n" + pub.substr(40)));
  EXPECT_FALSE(read_signature(sig.substr(0, 40) + " " + sig.substr(40)));
}

TEST(ReleaseSignature, MalformedFilesAreRefused) {
  const auto key = ReleaseKey::generate();
  const std::string pub = key.public_key();
  const std::string sig = key.sign("data");
  auto three_lines = file_lines(sig);
  three_lines.pop_back();

  const struct {
    const char* name;
    bool is_key;
    std::string encoded;
  } cases[] = {
      {"key: not Base64", true, "not base64!"},
      {"key: one line", true, base64::encode("untrusted comment: x\n")},
      {"key: no comment", true, with_line(pub, 0, "comment: x")},
      {"key: short", true, with_line(pub, 1, base64::encode(std::string(41, 'E')))},
      {"key: other algorithm", true,
       with_line(pub, 1, base64::encode("Xd" + std::string(40, '\0')))},
      {"signature: not Base64", false, "%%%"},
      {"signature: three lines", false, encode_lines(three_lines)},
      {"signature: no trusted comment", false, with_line(sig, 2, "comment: x")},
      {"signature: other algorithm", false,
       with_line(sig, 1, base64::encode("Eb" + std::string(72, '\0')))},
      {"signature: short", false, with_line(sig, 1, base64::encode(std::string(73, 'E')))},
      {"signature: short global", false, with_line(sig, 3, base64::encode(std::string(63, 'x')))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.is_key) {
      EXPECT_FALSE(read_public_key(c.encoded));
    } else {
      EXPECT_FALSE(read_signature(c.encoded));
    }
  }
}

}  // namespace
}  // namespace telva::shell::minisign
