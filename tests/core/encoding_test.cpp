/*
 * Checks the text encodings and small crypto helpers against fixed vectors, mostly through tables
 * of input, expected success and expected output. Failures matter as much as results: base64
 * errors are compared word for word, including the byte value and offset. Inputs holding zero
 * bytes are built with an explicit length, since a plain literal would stop at the first one.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace telva {
namespace {

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out_or_error;
  };
  // The last symbol before padding may not carry leftover bits. In "QR==" R is 17, binary 010001,
  // and its low four bits must be zero; Q, 16, passes. In "QUJ=" J is 9, whose low two bits are
  // 01. Bytes are reported in decimal, so 61 is "=".
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QR==", false, "Invalid last symbol 82, offset 1."},
      {"QUJ=", false, "Invalid last symbol 74, offset 2."},
      {"QQ", false, "Invalid input length."},
      {"QQ=", false, "Invalid padding"},
      {"QQ===", false, "Invalid padding"},
      {"QUJD====", false, "Invalid padding"},
      {"QQ==QQ==", false, "Invalid byte 61, offset 2."},
      {"QU JD", false, "Invalid byte 32, offset 2."},
      {"QUJD\n", false, "Invalid byte 10, offset 4."},
      {"QU-_", false, "Invalid byte 45, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64::decode(c.in);
    // Fatal, because the branches below read either the value or the error and the wrong one would
    // not exist.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(std::string(as_chars(*r)), c.out_or_error);
    } else {
      EXPECT_EQ(r.error(), c.out_or_error);
    }
  }
}

TEST(Base64, RoundTripsAndUrlForm) {
  // Runs through all three remainders of length by 3, hence every padding form, and includes the
  // empty input.
  for (std::size_t n = 0; n < 70; ++n) {
    auto bytes = crypto::random_bytes(n);
    auto enc = base64::encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(*base64::decode(enc), bytes);
    auto url = base64::encode_url(bytes);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(*base64::decode_url(url), bytes);
  }
  // The bits of fb ff split into 62, 63 and 60, which gives "-", "_" and "8" with no padding.
  EXPECT_EQ(base64::encode_url(std::string("\xfb\xff")), "-_8");
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex::encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hex::decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex::decode("0"));
  EXPECT_FALSE(hex::decode("zz"));
}

TEST(Url, PathSegment) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // "." and ".." are refused because they would change the path instead of naming something in it;
  // three dots are an ordinary name.
  const Case cases[] = {
      {"abc-123_~.x", true, "abc-123_~.x"},
      {"a/b", true, "a%2Fb"},
      {"a b?c#d%", true, "a%20b%3Fc%23d%25"},
      {"é", true, "%C3%A9"},
      {"...", true, "..."},
      {".", false, ""},
      {"..", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = url::path_segment(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Url, FormValues) {
  // Form encoding differs from a path segment: a space becomes "+", and "~" is escaped here but
  // kept there.
  EXPECT_EQ(url::form_value("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  // Broken escapes such as "%zz" and a cut "%4" are kept as text instead of failing.
  EXPECT_EQ(url::form_decode("a+b%26c%3dd%2F%C3%A9%zz%4"), "a b&c=d/é%zz%4");
  // In a path "+" is itself.
  EXPECT_EQ(url::percent_decode("a+b%26c%3dd%2F%C3%A9%zz%4%"), "a+b&c=d/é%zz%4%");
  EXPECT_EQ(url::percent_decode("%FF%00"), std::string("\xff\0", 2));
}

TEST(Crypto, Sha256AndConstantTimeEquality) {
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(crypto::equal_constant_time("abc", "abc"));
  EXPECT_FALSE(crypto::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(crypto::equal_constant_time("abc", "ab"));
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

}  // namespace
}  // namespace telva
