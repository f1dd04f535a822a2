#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace telva::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n a\r\n", "a"},
      {"\u00a0\u2003x\u3000", "x"},  // no-break space, em space, ideographic space
      {"\u200bx", "\u200bx"},        // zero width space is not White_Space
      {"\u0085x\u2028", "x"},        // next line, line separator
      {"", ""},
      {" \u00a0 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
  EXPECT_EQ(trim_ascii("\u00a0x "), "\u00a0x");
  EXPECT_TRUE(is_blank(" \u2003\n"));
  EXPECT_FALSE(is_blank(" .\n"));
}

TEST(Text, CountsAndCutsCodePoints) {
  EXPECT_EQ(char_count("é"), 1u);
  EXPECT_EQ(char_count("aé😀"), 3u);
  EXPECT_EQ(take_chars("aé😀b", 3), "aé😀");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("éé", 1), "é");
  EXPECT_EQ(byte_offset_of_char("aé😀b", 3), 7u);
}

TEST(Text, CountsAgreeWithDecodingOnMixedRuns) {
  // Runs of ASCII of every length around the eight-byte steps, between multi-byte and
  // invalid sequences.
  const std::string pieces[] = {"é", "😀", "\xff", "\xe2\x82", "a", "abcdefg", "abcdefgh",
                                "abcdefghijklmnopq", ""};
  std::uint32_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string s;
    for (int k = 0; k < 6; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += pieces[(seed >> 16) % std::size(pieces)];
    }
    std::vector<std::size_t> starts;  // byte offset of each code point, by decoding
    for (std::size_t i = 0; i < s.size();) {
      starts.push_back(i);
      next_code_point(s, i);
    }
    ASSERT_EQ(char_count(s), starts.size()) << s;
    for (std::size_t n = 0; n <= starts.size() + 1; ++n) {
      const std::size_t expected = n < starts.size() ? starts[n] : s.size();
      ASSERT_EQ(byte_offset_of_char(s, n), expected) << s << " n=" << n;
    }
  }
}

TEST(Text, FullLowerCase) {
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ÉCOLE Été"), "école été");
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(to_lower("ABC"), "abc");
}

TEST(Text, Properties) {
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(is_numeric(U'½'));   // No
  EXPECT_TRUE(is_numeric(U'٣'));   // Nd, Arabic-Indic
  EXPECT_FALSE(is_numeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U' '));
}

TEST(Text, AsciiCaseOnlyForAsciiLetters) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"HTTPS://", "https://", true},
      {"Content-Type", "content-type", true},
      {"ABCDEF0123", "abcdef0123", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"É", "é", false},  // not a protocol letter
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit only
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xc9'), '\xc9');
}

TEST(Text, LossyDecoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe2\x82", R},                     // truncated 3-byte sequence: one replacement
      {"\xe2\x82" "a", R + "a"},
      {"\xed\xa0\x80", R + R + R},         // surrogate: each byte replaced
      {"\xf0\x9f\x98\x80", "😀"},
      {"\xc0\xaf", R + R},                 // overlong
      {"\xf4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"0123456789abcdefghij\xffklmnopqrstuvwxyz é\xe2\x82", // long runs around the faults
       "0123456789abcdefghij" + R + "klmnopqrstuvwxyz é" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace telva::text
