// Replies go into the page in ASCII: the same value for JSON.parse, whatever the characters.
#include "desktop/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace telva::desktop {
namespace {

TEST(ReplyText, AsciiWithTheSameValue) {
  // The cases mix plain ASCII, accents, characters beyond 16 bits, existing escapes and raw line
  // separators.
  const std::string cases[] = {
      R"({"id":1,"ok":true,"value":null})",
      R"({"id":2,"ok":true,"value":"Le préavis est de « trois mois » — l’essentiel"})",
      R"({"id":3,"ok":false,"error":"é\n€ 😀 𝄞 \u2028 \" \\ \u00e9"})",
      "{\"id\":4,\"ok\":true,\"value\":{\"cl\xC3\xA9\":[\"\xE2\x80\xA8\xE2\x80\xA9\",\"\xEF\xBF\xBD\"]}}",
      "[\"fin sur un caractère large : \xF0\x9F\x98\x80\"]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string ascii = ascii_json(text);
    for (const unsigned char c : ascii) ASSERT_LT(c, 0x80) << ascii;
    auto before = json::parse(text);
    auto after = json::parse(ascii);
    ASSERT_TRUE(before && after) << ascii;
    // The texts may differ, so the parsed values are compared.
    EXPECT_EQ(*after, *before);
  }
  EXPECT_EQ(ascii_json(cases[0]), cases[0]);
  EXPECT_EQ(ascii_json("\"é😀\""), R"("\u00e9\ud83d\ude00")");
  // A byte that is not valid UTF-8 becomes the replacement character instead of failing.
  EXPECT_EQ(ascii_json("\"a\xff\""), R"("a\ufffd")");
}

}  // namespace
}  // namespace telva::desktop
