/*
 * Pins the stored formats to known answers, from the label texts and the two cipher primitives up
 * to sealed texts and the text form, identifier and checks of a key. A sealed text is "telv1:"
 * followed by padded base64 of a 12-byte nonce, the ciphertext and a 16-byte tag, and opens only
 * with the key and label it was made with. Fixed keys and nonces make the answers repeatable. The
 * remaining tests separate the refusals: a wrong key or label gives one error, a malformed value
 * another, and the cheap test of the outer form decodes nothing.
 */
#include "vault/sealed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "core/encoding.hpp"
#include "vault/cipher.hpp"
#include "vault/labels.hpp"

namespace telva::vault {
namespace {

// Bytes start, start + 1 and so on: 00 to 1f by default, 01 to 20 for counting_key(1). The known
// answers below depend on the default.
Key32 counting_key(std::uint8_t start = 0) {
  std::array<std::uint8_t, 32> b{};
  std::iota(b.begin(), b.end(), start);
  return Key32(b);
}

// Bytes a0 to ab. Twelve bytes fill sixteen base64 characters exactly, so both known sealed texts
// below begin with the same "oKGio6Slpqeoqaqr" after the tag.
std::array<std::uint8_t, 12> fixed_nonce() {
  std::array<std::uint8_t, 12> n{};
  std::iota(n.begin(), n.end(), std::uint8_t{0xa0});
  return n;
}

// Dereferences the result unchecked: only for well-formed hexadecimal literals.
Bytes unhex(std::string_view h) { return *hex::decode(h); }

// Stored data depends on these exact texts: changing one makes every sealed value unreadable.
TEST(ContextLabels, TextsArePinned) {
  EXPECT_EQ(labels::kAccountKey, "telva/account-key:");
  EXPECT_EQ(labels::kKeyId, "telva/key-id:");
  EXPECT_EQ(labels::project_key("p-1"), "telva/project-key:p-1");
  EXPECT_EQ(labels::kProjectKeyCheck, "telva/project-key-check:");
  EXPECT_EQ(labels::project_content("p-1"), "telva/project-content:p-1");
  EXPECT_EQ(labels::files_key("p-1"), "telva/files-key:p-1");
  EXPECT_EQ(labels::kFilesKeyCheck, "telva/files-key-check:");
  EXPECT_EQ(labels::kPersonalWorkflow, "telva/workflow:");
  EXPECT_EQ(labels::kAccountPrivateKey, "telva/account-private-key:");
  // The version comes before the id and is all digits, so the first ":" after it ends it even when
  // the id holds a ":" itself, as here.
  EXPECT_EQ(labels::org_key("org:7", 3), "telva/org-key:3:org:7");
  EXPECT_EQ(labels::org_workflow("org-7", 12), "telva/org-workflow:12:org-7");
  EXPECT_EQ(labels::kOrgKeyCheck, "telva/org-key-check:");
}

TEST(ContextLabels, FixedTextsArePrefixFree) {
  for (auto a : labels::kAllFixed) {
    EXPECT_TRUE(a.starts_with("telva/") && a.ends_with(":")) << a;
    EXPECT_EQ(a.find(':'), a.size() - 1) << a;  // the role holds no ':'
    for (auto b : labels::kAllFixed) {
      // Skips an entry against itself by address; comparing the texts would also skip two roles
      // that share one text.
      if (a.data() == b.data()) continue;
      // If one text began another, an id appended to the shorter could spell a label of the other
      // role.
      EXPECT_FALSE(b.starts_with(a)) << a << " is a prefix of " << b;
    }
  }
  // An id can never turn one role's label into another's, nor one (org, version) into another.
  EXPECT_NE(labels::project_key("-check:"), std::string(labels::kProjectKeyCheck));
  // These give "telva/org-key:2:1:a" and "telva/org-key:21:a"; the next pair gives "1:2:a" and
  // "12:a" after the role.
  EXPECT_NE(labels::org_key("1:a", 2), labels::org_key("a", 21));
  EXPECT_NE(labels::org_key("2:a", 1), labels::org_key("a", 12));
}

TEST(Cipher, Aes256GcmStandardVectors) {
  struct Case {
    // ct_tag is the ciphertext followed by the 16-byte tag, so for an empty plaintext it is the
    // tag alone.
    const char *key, *iv, *pt, *aad, *ct_tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct_tag);
    const Bytes kb = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt), aad = unhex(c.aad);
    // The fixed-size span does not check the length of kb: each key in the table needs its 64
    // digits.
    const Key32 key(std::span<const std::uint8_t, 32>(kb.data(), 32));
    const cipher::Nonce nonce(iv.data(), 12);
    const Bytes sealed = cipher::aes256gcm_seal(key, nonce, aad, pt);
    EXPECT_EQ(hex::encode(sealed), c.ct_tag);
    auto opened = cipher::aes256gcm_open(key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
    Bytes altered = sealed;
    // The last byte belongs to the tag, which exists even when the plaintext is empty, so this
    // alteration works for each case.
    altered.back() ^= 1;
    EXPECT_FALSE(cipher::aes256gcm_open(key, nonce, aad, altered));
  }
}

TEST(Cipher, Pbkdf2HmacSha256Vectors) {
  struct Case {
    const char *password, *salt;
    std::uint32_t iterations;
    const char* out;
  };
  const Case cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
       "9d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b"
       "51c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The expected text sets the length asked for: 64, 64, 32 and 40 bytes. One SHA-256 block
    // gives 32, so 64 takes two whole blocks and 40 cuts the second after 8 bytes.
    Bytes out(std::string_view(c.out).size() / 2);
    cipher::pbkdf2_sha256(as_bytes(c.password), as_bytes(c.salt), c.iterations, out);
    EXPECT_EQ(hex::encode(out), c.out);
  }
  // Zero iterations count as one; an empty salt and password are accepted.
  Bytes one(32), zero(32), empty(32);
  cipher::pbkdf2_sha256(as_bytes("password"), as_bytes("salt"), 1, one);
  cipher::pbkdf2_sha256(as_bytes("password"), as_bytes("salt"), 0, zero);
  // Ties the first buffer to a known value; otherwise two buffers left at zero would pass the
  // comparison that follows.
  EXPECT_EQ(hex::encode(one), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(zero, one);
  cipher::pbkdf2_sha256({}, {}, 1, empty);
  EXPECT_NE(empty, one);
}

TEST(SealedText, KnownAnswerUnderFixedKeyNonceAndLabel) {
  const Key32 key = counting_key();
  const auto nonce = fixed_nonce();
  const std::string label = labels::project_content("p-42");
  const std::string plain = "Bonjour « monde » — été";
  // Passing the nonce makes the result repeatable. GCM must not meet one nonce twice under the
  // same key with different data, so this suits fixed answers only.
  const std::string sealed = seal_text(key, plain, label, nonce);
  EXPECT_EQ(sealed,
            "telv1:oKGio6SlpqeoqaqrpHcSRyq+cJ+gzqe+aBSku1Bu4jBwN9ZMX6dSRdbYLXss7BtV9a8Qz5EvIWL1");
  EXPECT_EQ(open_sealed(key, sealed, label).value(), plain);

  const std::string empty = seal_text(key, "", labels::kAccountKey, nonce);
  EXPECT_EQ(empty, "telv1:oKGio6SlpqeoqaqrOaZwYMtNNkblw5KR8qzptw==");
  // Six characters of tag, then 12 + 0 + 16 = 28 bytes, which base64 pads to 40 characters.
  EXPECT_EQ(empty.size(), 6u + 40u);
  EXPECT_EQ(open_sealed(key, empty, labels::kAccountKey).value(), "");
}

TEST(SealedText, FreshNoncesGiveDifferentTextsThatOpenAlike) {
  const Key32 key = Key32::random();
  const auto a = seal_text(key, "même texte", labels::kPersonalWorkflow);
  const auto b = seal_text(key, "même texte", labels::kPersonalWorkflow);
  // Without a nonce argument each call draws its own, so sealed texts cannot be compared to learn
  // whether their contents are equal.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed(key, a, labels::kPersonalWorkflow).value(), "même texte");
  EXPECT_EQ(open_sealed(key, b, labels::kPersonalWorkflow).value(), "même texte");
}

TEST(SealedText, WrongKeyOrContextIsRefused) {
  const Key32 key = counting_key();
  const auto sealed = seal_text(key, "nom du projet", labels::project_content("A"));
  // Another id, another role, a trailing space and an empty id: the label must match byte for
  // byte, with no trimming.
  const std::string wrong[] = {labels::project_content("B"), labels::project_key("A"),
                               labels::project_content("A "), labels::project_content("")};
  for (const auto& label : wrong) {
    SCOPED_TRACE(label);
    EXPECT_EQ(open_sealed(key, sealed, label).error(), kWrongKeyOrContext);
  }
  // The right label under another key gives the same error, which therefore does not tell which of
  // the two was wrong.
  EXPECT_EQ(open_sealed(counting_key(1), sealed, labels::project_content("A")).error(),
            kWrongKeyOrContext);
}

TEST(SealedText, MalformedValuesAreUnreadable) {
  const Key32 key = counting_key();
  const std::string good = seal_text(key, "x", "l", fixed_nonce());  // 29 bytes: one "=" pad
  // The case that strips the last character tests missing padding only if that character is "=".
  ASSERT_TRUE(good.ends_with("="));
  // 28 bytes decoded is the smallest; 27 is too short.
  const std::string short27 = "telv1:" + base64::encode(Bytes(27, 7));
  // Not valid UTF-8 once opened.
  const std::string latin1 = seal_text(key, "\xe9t\xe9", "l", fixed_nonce());
  // Each value breaks one rule. 27 bytes encode without padding, so short27 is wrong in length
  // alone; latin1 carries a valid tag and is refused only after decryption, for its text. The "-"
  // replaces a character, keeping the length but leaving the standard base64 alphabet.
  const std::string cases[] = {
      "",
      "telv1",
      "telv1:",
      "telv2:" + good.substr(6),
      good.substr(0, good.size() - 1),  // padding stripped
      good + "=",                       // extra padding
      good.substr(0, 10) + " " + good.substr(10),
      good.substr(0, 10) + "-" + good.substr(11),
      short27,
      latin1,
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(open_sealed(key, v, "l").error(), kUnreadableSealed);
  }
  // The intact value opens with the same key and label, so the refusals above come from the
  // alterations.
  EXPECT_EQ(open_sealed(key, good, "l").value(), "x");
}

TEST(SealedText, OuterFormTable) {
  // The form asks for the exact lower-case tag at the very start and at least one character after
  // it, all from the standard base64 alphabet or "=". Length and padding are not looked at:
  // "telv1:a" passes though it cannot be decoded.
  const struct {
    const char* value;
    bool sealed;
  } cases[] = {
      {"telv1:", false},         {"telv1:a", true},       {"telv1:abc$", false},
      {"telv1:abc", true},       {"telv1:AZaz09+/=", true}, {"telv1: abc", false},
      {"telv1:abc\n", false},    {"TELV1:abc", false},    {"telv2:abc", false},
      {"projet", false},         {"", false},             {"telv1:-_", false},
      {"xtelv1:abc", false},     {"telv1:é", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sealed_text(c.value), c.sealed) << c.value;
  }
}

TEST(Keys, TextFormIdentifierAndChecksOfFixedKey) {
  const Key32 key = counting_key();
  EXPECT_EQ(key_text(key), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(decode_key32(key_text(key)).value(), key);
  EXPECT_EQ(key_id(key), "ea1198f0eb0b8e6634c8e54b72a1b798");
  EXPECT_EQ(project_key_check(key),
            "13cd6f0f926da1f7482cc17bc4826b3c9eccfbc66cc434aaf67e3661108c1357");
  EXPECT_EQ(files_key_check(key),
            "b3db4e90006b4706e73bd64b4e35993fc4b4cd5c9ade90948f192c234bf782e4");
  // Each byte keeps its leading zero, so the text is always twice as long as the data.
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

TEST(Keys, DecodeKey32RefusesAnythingButExactly32Bytes) {
  // 31, 32 and 33 bytes all encode to 44 characters, so the decoded size has to be checked. In the
  // last value "9" stands for 111101 where "8" is 111100; its two low bits lie beyond the 32nd
  // byte, and ignoring them would give one key two accepted texts.
  const std::string cases[] = {
      base64::encode(Bytes(31, 1)),
      base64::encode(Bytes(33, 1)),
      "",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",    // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",  // trailing line break
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",  // non-zero trailing bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_key32(c).error(), kUnreadableKey) << c;
  }
}

}  // namespace
}  // namespace telva::vault
