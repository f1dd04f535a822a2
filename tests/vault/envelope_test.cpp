/*
 * Checks how an account key is wrapped in an envelope under a passphrase and a recovery code,
 * opened again, and carried as JSON. A fixed envelope from another implementation anchors the
 * unwrap tests, so wrapping and unwrapping cannot drift together unnoticed. The failure tests copy
 * that envelope, alter one part and compare the exact message. Envelopes made by
 * create_vault_envelope are then opened with both secrets, and the JSON tests read bodies
 * strictly, then turn them into a record. The tests share no state; the helpers return fresh
 * values.
 */
#include "vault/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <set>

#include "core/encoding.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {
namespace {

// As a platform reply is read: strict parse, then the record.
Result<Envelope> read_key_response(std::string_view body) {
  // Repeated keys are refused at this step, at the top level and inside the envelope alike,
  // because a parsed value could no longer show that a key came twice.
  auto parsed = json::parse(body, json::Duplicates::refuse);
  if (!parsed) return fail(parsed.error().message);
  return key_response_from_value(*parsed);
}

// The bytes run 0, 1, 2 up to 31 (0x1f). This is the key sealed in foreign_envelope, so the two
// must change together.
Key32 counting_key() {
  std::array<std::uint8_t, 32> b{};
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return Key32(b);
}

// Made by an independent AES-GCM / PBKDF2 implementation: the key 00..1f wrapped under the
// passphrase "phrase de passe très secrète" (1000 iterations) and the recovery code
// ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2 (500 iterations).
Envelope foreign_envelope() {
  Envelope e;
  e.v = 1;
  // Must stay the id of counting_key(): unwrapping compares it with the id of the key it opened,
  // and a mismatch ends in kInconsistentKey.
  e.kid = "ea1198f0eb0b8e6634c8e54b72a1b798";
  e.kdf = "pbkdf2-sha256";
  // Unwrapping takes the count from the envelope, so 1000 here and 500 for the recovery code open
  // as well as the 600000 and 100000 of created envelopes, and run much faster.
  e.iter = 1000;
  e.salt = "AAECAwQFBgcICQoLDA0ODw==";
  e.mk =
      "telv1:AAAAAAAAAAAAAAAAcUC6kQRO5hTmxLfHe+Q70eA19kQNFZAA/dnwWIq+N8Yw1itrGfjezfzqcSd5KrTYQQxVzQ"
      "fB/CEED4TC";
  e.rec_iter = 500;
  e.rec_salt = "EBESExQVFhcYGRobHB0eHw==";
  e.rec_mk =
      "telv1:AQEBAQEBAQEBAQEBd5luSFczp7S6GmCMRin4YvAqq8jRX7ZzSqoHVRf3z9/Wuuv9bDkpA1Jee+VPfPm/wf3enN"
      "soJKBIP/nQ";
  return e;
}

TEST(RecoveryCode, FromFixedBytes) {
  // Each byte picks a symbol by its remainder modulo the 31-symbol alphabet. 30 gives the last
  // symbol, 9, and 31 wraps to A; 255 leaves 7, which is H, and 200 leaves 14, which is R. The
  // values sit around multiples of 31 to catch an off-by-one in the wrap.
  const std::array<std::uint8_t, 24> bytes = {0,   30,  31,  61, 62, 255, 254, 248,
                                              247, 100, 200, 150, 1, 2,   3,   4,
                                              93,  124, 155, 186, 217, 248, 29, 60};
  EXPECT_EQ(recovery_code_from_bytes(bytes), "A9A9-AHGA-9HR5-BCDE-AAAA-AA88");
}

TEST(RecoveryCode, GeneratedCodesHaveTheWrittenForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = generate_recovery_code();
    // Six groups of four symbols and five dashes: 24 + 5 = 29. The dashes fall at indexes 4, 9,
    // 14, 19 and 24, hence the test on j % 5 below.
    ASSERT_EQ(code.size(), 29u) << code;
    for (std::size_t j = 0; j < code.size(); ++j) {
      if (j % 5 == 4) {
        ASSERT_EQ(code[j], '-') << code;
      } else {
        ASSERT_NE(kRecoveryAlphabet.find(code[j]), std::string_view::npos) << code;
      }
    }
    EXPECT_EQ(code.find_first_of("ILO01"), std::string::npos);
    EXPECT_EQ(normalize_recovery_code(code).size(), 24u);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RecoveryCode, Normalisation) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"abcd-efgh-jkmn-pqrs-tuvw-xyz2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
      {"  abcd efgh\tjkmn\npqrs tuvw xyz2 ", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
      {"ABCDEFGHJKMNPQRSTUVWXYZ2", "ABCDEFGHJKMNPQRSTUVWXYZ2"},
      {"a-b_c.d—é1O", "ABCD1O"},  // no alphabet or length check; non-ASCII dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_recovery_code(c.in), c.out) << c.in;
}

TEST(Unwrap, EnvelopeMadeElsewhereOpensWithPassphraseAndCode) {
  const Envelope e = foreign_envelope();
  const Key32 expected = counting_key();
  // Whitespace around a passphrase is trimmed before derivation, including the no-break space
  // U+00A0, which a trim limited to ASCII would leave in place. Spaces inside count, as
  // FailuresAndTheirMessages shows.
  const char* passphrases[] = {"phrase de passe très secrète", "  phrase de passe très secrète\n",
                               "\u00a0phrase de passe très secrète\t\r\n"};
  for (auto p : passphrases) {
    EXPECT_EQ(unwrap_master_key(e, p, UnwrapMode::passphrase).value(), expected) << p;
  }
  const char* codes[] = {"ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2", "abcd efgh jkmn pqrs tuvw xyz2",
                         "abcdefghjkmnpqrstuvwxyz2"};
  for (auto c : codes) {
    EXPECT_EQ(unwrap_master_key(e, c, UnwrapMode::recovery_code).value(), expected) << c;
  }
}

TEST(Unwrap, FailuresAndTheirMessages) {
  const Envelope good = foreign_envelope();
  const std::string pass = "phrase de passe très secrète";
  const std::string code = "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2";
  // Works on a copy of the good envelope, so each case differs from one that opens by a single
  // change and the error can be put down to that change.
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  // The key 00..1f sealed under the right derived key but with another kid.
  const Envelope other_kid = with([](Envelope& e) { e.kid = "00000000000000000000000000000000"; });
  // `mk` holding the text form of 31 bytes under the right passphrase key.
  Envelope short_key = good;
  {
    // Repeats the derivation unwrapping performs, with the same salt, count and label, so the
    // sealed text opens. The failure then comes from the 31-byte length, and it is reported before
    // the kid is compared, since this key would not match the kid either.
    Bytes salt = *base64::decode(good.salt);
    Key32 derived = cipher::pbkdf2_sha256_key(as_bytes(pass), salt, good.iter);
    short_key.mk = seal_text(derived, base64::encode(Bytes(31, 9)), labels::kAccountKey);
  }
  // The messages separate three stages. A salt that is not valid base64 makes the envelope
  // unreadable; sealed text that is malformed or does not open counts as a wrong secret, so damage
  // and a typing error look alike; a key that opens is then checked for length and kid.
  const struct {
    const char* name;
    Envelope envelope;
    std::string secret;
    UnwrapMode mode;
    std::string_view error;
  } cases[] = {
      {"wrong passphrase", good, "phrase de passe tres secrète", UnwrapMode::passphrase,
       kWrongPassphrase},
      {"inner space changed", good, "phrase de  passe très secrète", UnwrapMode::passphrase,
       kWrongPassphrase},
      {"recovery code as passphrase", good, code, UnwrapMode::passphrase, kWrongPassphrase},
      {"one wrong symbol", good, "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ3", UnwrapMode::recovery_code,
       kWrongRecoveryCode},
      {"damaged mk", with([](Envelope& e) { e.mk[20] = e.mk[20] == 'A' ? 'B' : 'A'; }), pass,
       UnwrapMode::passphrase, kWrongPassphrase},
      {"mk not sealed text", with([](Envelope& e) { e.mk = "plain"; }), pass,
       UnwrapMode::passphrase, kWrongPassphrase},
      {"damaged rec_mk", with([](Envelope& e) { e.rec_mk += "=="; }), code,
       UnwrapMode::recovery_code, kWrongRecoveryCode},
      {"bad salt", with([](Envelope& e) { e.salt = "AAEC*"; }), pass, UnwrapMode::passphrase,
       kUnreadableEnvelope},
      {"bad rec_salt", with([](Envelope& e) { e.rec_salt = "EBESExQ"; }), code,
       UnwrapMode::recovery_code, kUnreadableEnvelope},
      {"other kid", other_kid, pass, UnwrapMode::passphrase, kInconsistentKey},
      {"other kid by code", other_kid, code, UnwrapMode::recovery_code, kInconsistentKey},
      {"31-byte key", short_key, pass, UnwrapMode::passphrase, kUnreadableKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unwrap_master_key(c.envelope, c.secret, c.mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Unwrap, VersionAndKdfAreNotExaminedAndZeroIterationsMeansOne) {
  Envelope e = foreign_envelope();
  e.v = 2;
  e.kdf = "scrypt";
  EXPECT_TRUE(unwrap_master_key(e, "phrase de passe très secrète", UnwrapMode::passphrase));

  const Key32 key = Key32::random();
  Envelope zero;
  zero.kid = key_id(key);
  // Wrapped with one iteration but declared with zero below: the envelope opens only if zero is
  // raised to one when deriving.
  auto w = wrap_master_key(key, "secret", 1);
  zero.salt = w.salt;
  zero.mk = w.sealed;
  zero.iter = 0;
  EXPECT_EQ(unwrap_master_key(zero, "secret", UnwrapMode::passphrase).value(), key);
}

TEST(Envelope, CreatedEnvelopeRoundTrips) {
  const Key32 key = counting_key();
  auto made = create_vault_envelope(key, "  une phrase secrète\n");
  const Envelope& e = made.envelope;
  EXPECT_EQ(e.v, 1u);
  EXPECT_EQ(e.kid, key_id(key));
  EXPECT_EQ(e.kdf, "pbkdf2-sha256");
  EXPECT_EQ(e.iter, 600000u);
  EXPECT_EQ(e.rec_iter, 100000u);
  // Sixteen bytes in padded base64: 16 / 3 rounded up is 6 groups of 4 characters, so 24.
  EXPECT_EQ(e.salt.size(), 24u);
  EXPECT_EQ(e.rec_salt.size(), 24u);
  EXPECT_TRUE(is_sealed_text(e.mk));
  EXPECT_TRUE(is_sealed_text(e.rec_mk));

  // The envelope was created with spaces and a newline around the phrase; it opens without them
  // because creation trims as unwrapping does.
  EXPECT_EQ(unwrap_master_key(e, "une phrase secrète", UnwrapMode::passphrase).value(), key);
  std::string lower_spaced;
  for (char ch : made.recovery_code.view()) {
    lower_spaced += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(unwrap_master_key(e, lower_spaced, UnwrapMode::recovery_code).value(), key);

  // A second envelope for the same key shares only the kid.
  auto again = create_vault_envelope(key, "une phrase secrète");
  EXPECT_EQ(again.envelope.kid, e.kid);
  EXPECT_NE(again.envelope.salt, e.salt);
  EXPECT_NE(again.envelope.rec_salt, e.rec_salt);
  EXPECT_NE(again.envelope.mk, e.mk);
  EXPECT_NE(again.envelope.rec_mk, e.rec_mk);
  EXPECT_NE(again.recovery_code.view(), made.recovery_code.view());
  // The code belongs to one envelope: making a new one for the same key draws a new code, and the
  // earlier code does not open it.
  EXPECT_EQ(unwrap_master_key(again.envelope, made.recovery_code.view(), UnwrapMode::recovery_code)
                .error(),
            kWrongRecoveryCode);
}

TEST(Envelope, JsonWrittenInKeyOrderAndReadBack) {
  const Envelope e = foreign_envelope();
  const Json j = envelope_to_json(e);
  EXPECT_EQ(json::dump(j),
            R"({"iter":1000,"kdf":"pbkdf2-sha256","kid":"ea1198f0eb0b8e6634c8e54b72a1b798",)"
            R"("mk":")" + e.mk + R"(","rec_iter":500,"rec_mk":")" + e.rec_mk +
                R"(","rec_salt":"EBESExQVFhcYGRobHB0eHw==","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
                R"("v":1})");
  EXPECT_EQ(read_envelope(j).value(), e);
  // The extra member shows that unknown fields beside the envelope are ignored.
  const std::string body = R"({"other": [1, 2], "envelope": )" + json::dump(j) + "}";
  EXPECT_EQ(read_key_response(body).value(), e);
}

TEST(Envelope, ReaderFailures) {
  const std::string fields =
      R"("v": 1, "kid": "k", "kdf": "pbkdf2-sha256", "salt": "s", "mk": "m", "rec_iter": 100000, )"
      R"("rec_salt": "r", "rec_mk": "rm")";
  // The text is pasted in unquoted, so a case can supply a number, a string or even a second iter
  // member.
  auto body = [&](std::string iter) {
    return R"({"envelope": {"iter": )" + iter + ", " + fields + "}}";
  };
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", "missing field `envelope`"},
      {R"({"envelope": null})", "invalid type: null, expected struct Envelope"},
      {R"({"envelope": "x"})", R"(invalid type: string "x", expected struct Envelope)"},
      {body("-1"), "invalid value: integer `-1`, expected u32"},
      {body("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {body("600000.0"), "invalid type: floating point"},
      {body("6e5"), "invalid type: floating point"},
      {body(R"("600000")"), R"(invalid type: string "600000", expected u32)"},
      {R"({"envelope": {"iter": 1, )" + fields.substr(8) + "}}", "missing field `v`"},
      {body("1, \"iter\": 2"), "duplicate field `iter`"},
      {R"({"envelope": {"iter": 1, )" + fields + R"(}, "envelope": null})",
       "duplicate field `envelope`"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_key_response(c.body);
    ASSERT_FALSE(r);
    // Known messages are compared by their start, which leaves room for details after it. The
    // malformed body only has to give some message.
    if (!c.error.empty()) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_FALSE(r.error().empty());
  }
  // The largest u32 is still accepted; one more, 4294967296, is refused in the cases above.
  EXPECT_EQ(read_key_response(body("4294967295"))->iter, 4294967295u);
}

}  // namespace
}  // namespace telva::vault
