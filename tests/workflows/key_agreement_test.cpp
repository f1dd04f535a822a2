// P-256 points and key agreement, and HKDF-SHA256, against published known answers: the
// curve's generator, the ECDH vectors of RFC 5903 (section 8.1) and the HKDF vectors of
// RFC 5869 (appendix A, cases 1 and 3).
#include <gtest/gtest.h>

#include <string>

#include "core/encoding.hpp"
#include "workflows/key_agreement.hpp"

namespace telva::workflows::p256 {
namespace {

// Turns hexadecimal constants into scalars and points, runs derivation, agreement, decoding and
// HKDF on them, and compares the results as hexadecimal text. Known answers fix the arithmetic,
// while the random pairs show only that two sides agree with each other. Points are compared in
// their uncompressed form of 65 bytes, whatever form they came in. Hexadecimal text that cannot be
// read is recorded as a failure and gives empty bytes.
Bytes unhex(std::string_view text) {
  auto b = hex::decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}
// The text must have 64 digits, because the span covers exactly kScalarSize bytes of the buffer.
// The range is not checked here, so zero and the order can be built for the tests that need them
// refused.
Scalar scalar(std::string_view text) {
  const Bytes b = unhex(text);
  EXPECT_EQ(b.size(), kScalarSize);
  return Scalar(std::span<const std::uint8_t, kScalarSize>(b.data(), kScalarSize));
}

const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The field prime minus Gy, with the same x: the last bytes f5 and 0a add up to ff, the prime's
// last byte.
const std::string kMinusGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
// This scalar times the generator gives the generator's negative, which is why it is paired with
// kMinusGy below.
const std::string kOrderMinusOne =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

// RFC 5903, 8.1: the initiator's scalar i and point gi, the responder's r and gr, and the
// x-coordinate of the shared point.
const std::string kI = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
// The prefix 04, then x and y of 32 bytes each.
const std::string kGi =
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const std::string kR = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const std::string kGr =
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
const std::string kGirX = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(P256, PublicPointsOfKnownScalars) {
  const struct {
    std::string scalar;
    std::string point;
  } cases[] = {
      {std::string(63, '0') + "1", "04" + kGx + kGy},
      {kOrderMinusOne, "04" + kGx + kMinusGy},
      {kI, kGi},
      {kR, kGr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(public_from_secret(scalar(c.scalar))), c.point) << c.scalar;
  }
}

TEST(P256, BothSidesOfTheAgreementFindTheSharedX) {
  auto initiator = shared_x(scalar(kI), unhex(kGr));
  auto responder = shared_x(scalar(kR), unhex(kGi));
  ASSERT_TRUE(initiator) << initiator.error();
  ASSERT_TRUE(responder) << responder.error();
  EXPECT_EQ(hex::encode(initiator->bytes()), kGirX);
  EXPECT_EQ(hex::encode(responder->bytes()), kGirX);

  // The peer may come compressed; a zero scalar or a bad point agree on nothing.
  auto compressed = shared_x(scalar(kI), unhex("03" + kGr.substr(2, 64)));
  // The prefix is 03 because y of gr ends in ab, an odd number. Dropping the first two digits of
  // kGr and keeping 64 leaves its x.
  ASSERT_TRUE(compressed) << compressed.error();
  EXPECT_EQ(hex::encode(compressed->bytes()), kGirX);
  EXPECT_FALSE(shared_x(scalar(std::string(64, '0')), unhex(kGr)));
  // Gx used as y gives a point off the curve, which must be refused before any agreement is
  // computed.
  EXPECT_FALSE(shared_x(scalar(kI), unhex("04" + kGx + kGx)));
}

// Prefixes 02 and 03 choose the root by parity: Gy ends in f5 and is odd, so 03 gives G and 02
// gives its negative. Prefix 05 carries no parity and takes the smaller root: 4f… is below b0…, so
// it gives G again.
TEST(P256, DecodesTheThreeSec1FormsAndRefusesEverythingElse) {
  const std::string g = "04" + kGx + kGy;
  const std::string minus_g = "04" + kGx + kMinusGy;
  const std::string invalid(kInvalidPublicKey);
  const struct {
    std::string encoded;
    std::string point_or_error;
  } cases[] = {
      {g, g},
      {"03" + kGx, g},        // Gy is odd
      {"02" + kGx, minus_g},  // the even root
      {"05" + kGx, g},        // compact: the smaller root, here Gy
      {minus_g, minus_g},
      {"04" + kGx + kGx, invalid},                      // off the curve
      {"02" + std::string(63, '0') + "1", invalid},     // x = 1 has no square root
      {"02" + std::string(64, 'f'), invalid},           // x beyond the field
      {"06" + kGx + kGy, invalid},                      // hybrid form
      {"07" + kGx + kGy, invalid},
      {"04" + kGx, invalid},                            // wrong length for its prefix
      {"03" + kGx + "00", invalid},
      {"00", invalid},                                  // the point at infinity
      {"", invalid},
      {kGx + kGy, invalid},                             // no prefix at all
  };
  for (const auto& c : cases) {
    auto point = decode_point(unhex(c.encoded));
    // One column holds either the point or the error text, so a point decoded where an error is
    // due shows up as a plain difference.
    EXPECT_EQ(point ? hex::encode(*point) : point.error(), c.point_or_error) << c.encoded;
  }
}

TEST(P256, PublicKeyTextsKeepTheBytesAsReceived) {
  const Bytes compressed = unhex("03" + kGx);
  auto key = decode_public_key(base64::encode(compressed));
  ASSERT_TRUE(key) << key.error();
  // The 33 received bytes are kept beside the 65-byte point. Code that needs the key exactly as
  // published must use the former, and the arithmetic uses the latter.
  EXPECT_EQ(key->received, compressed);
  EXPECT_EQ(hex::encode(key->point), "04" + kGx + kGy);

  // Two errors are told apart: text that is not strict Base64, where even a final line feed
  // counts, and Base64 whose bytes are no point. "AAAA" is of the second kind: it decodes to three
  // zero bytes.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"pas du base64 !", std::string(kUnreadablePublicKey)},
      {base64::encode(unhex("03" + kGx)) + "\n", std::string(kUnreadablePublicKey)},
      {"AAAA", std::string(kInvalidPublicKey)},
      {"", std::string(kInvalidPublicKey)},
  };
  for (const auto& c : refused) {
    auto r = decode_public_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(P256, ScalarsAreBetweenOneAndTheOrder) {
  // The case ffffffff00000001 followed by zeros exceeds the order in its second group of eight
  // digits, though its later groups are smaller. It fails a comparison that does not let the most
  // significant difference decide.
  const struct {
    std::string hex;
    bool valid;
  } cases[] = {
      {std::string(64, '0'), false},
      {std::string(63, '0') + "1", true},
      {kOrderMinusOne, true},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", false},  // the order
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552", false},
      {"ffffffff00000001000000000000000000000000000000000000000000000000", false},
      {std::string(64, 'f'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_scalar(scalar(c.hex).bytes()), c.valid) << c.hex;

  const Scalar a = random_scalar();
  const Scalar b = random_scalar();
  EXPECT_TRUE(is_valid_scalar(a.bytes()));
  // Equal draws would mean that the generator repeats itself.
  EXPECT_FALSE(a == b);
  // Two random pairs agree on the same secret.
  auto ab = shared_x(a, public_from_secret(b));
  auto ba = shared_x(b, public_from_secret(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(*ab == *ba);
}

TEST(Hkdf, Rfc5869KnownAnswers) {
  const struct {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {std::string(44, '0'), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::string(44, '0'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto c : cases) {
    // Writes the input key as 22 bytes of 0b over the 44 zeros. c is a copy, so the table is left
    // alone.
    for (std::size_t k = 0; k < c.ikm.size(); k += 2) c.ikm.replace(k, 2, "0b");
    // The buffer's size sets how much output is asked for. Here 84 digits make 42 bytes, more than
    // one 32-byte SHA-256 block, so the last 10 bytes test the second expansion round.
    Bytes out(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), out));
    EXPECT_EQ(hex::encode(out), c.okm) << c.salt;
  }
}

}  // namespace
}  // namespace telva::workflows::p256
