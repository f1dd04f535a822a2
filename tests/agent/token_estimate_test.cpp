/*
 * Tests for the size estimate of model messages and for the limits read from the environment.
 * compact_json_chars has to give the length of the compact JSON text, which the tests check
 * against hand counts and against dumped_chars, which really writes the text. estimate_tokens
 * turns that count into tokens and charges image parts a flat price instead of their length. The
 * ModelLimits tests cover parsing, the fallback to defaults and the input window derived from two
 * of the limits.
 */
#include "agent/token_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "agent/model_limits.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

// The reference for the count: it writes the value and counts characters rather than bytes, so "é"
// with its quotes is 3 although it takes 4 bytes in UTF-8.
std::uint64_t dumped_chars(const Json& v) { return text::char_count(json::dump(v)); }

TEST(TokenEstimate, CountsCharactersOfTheCompactText) {
  struct Case {
    Json message;
    // Quotes, commas, colons and escapes all count, since they are part of the text that is
    // measured.
    std::uint64_t chars;  // characters of the compact JSON text, counted by hand
  };
  const Case cases[] = {
      {Json(nullptr), 4},                                           // null
      {Json("é"), 3},                                               // "é": one character
      {Json("a\"b\\c"), 9},                                         // escaped quote, backslash
      {Json("\n\t\x01"), 2 + 2 + 2 + 6},                            // \n \t \u0001
      {Json("\x7f/"), 4},                                           // DEL and slash as themselves
      {Json::object(), 2},
      {Json::array({1, -20, true}), 2 + 1 + 1 + 3 + 1 + 4},          // [1,-20,true]
      {Json{{"role", "user"}, {"content", "éé"}}, 30},               // {"content":"éé","role":"user"}
      {Json{{"b", Json::array()}, {"a", false}}, 18},                // {"a":false,"b":[]}
      {Json("😀"), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_json_chars(c.message), c.chars) << json::dump(c.message);
    EXPECT_EQ(compact_json_chars(c.message), dumped_chars(c.message)) << json::dump(c.message);
    // The division comes first and drops the remainder: 30 characters give 2 × 6 + 1 = 13, and so
    // do 31. The final 1 keeps the estimate above zero for very short values.
    EXPECT_EQ(estimate_tokens(c.message), 2 * (c.chars / 5) + 1);
  }
  // {"content":"abc","role":"tool"}: 31 characters, 2 × 6 + 1.
  EXPECT_EQ(estimate_tokens(Json{{"role", "tool"}, {"content", "abc"}}), 13u);
  EXPECT_EQ(estimate_tokens(Json(true)), 1u);  // 4 characters
}

TEST(TokenEstimate, AgreesWithTheWriterOnAwkwardValues) {
  // The literal is split in two because a hex escape takes every hex digit that follows: written
  // together, "\xfeb" would be read as one escape.
  std::string invalid = "a\xff\xfe" "b\xc3";  // invalid UTF-8: the writer substitutes
  const Json values[] = {
      Json(0.1),
      Json(1e300),
      Json(-0.0),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(invalid),
      Json{{invalid, invalid}},
      Json::array({Json::array(), Json::object(), Json::array({Json::object()})}),
      Json{{"content", Json::array({Json{{"type", "image_url"}}, "x", 3})}},
      Json(std::string("\0x", 2)),
      Json("\u2028\u00a0\U0010FFFF"),
  };
  for (const auto& v : values) EXPECT_EQ(compact_json_chars(v), dumped_chars(v)) << json::dump(v);

  // Random documents of every kind of value.
  std::mt19937 rng(1234);
  // Short strings that the writer treats differently: escaped characters, a control character, and
  // characters of one to four bytes.
  const std::string alphabet[] = {"a", "\"", "\\", "\n", "\x1f", "é", "€", "😀", " ", "\x7f"};
  // The lambda calls itself through the std::function it is stored in, which is why it isn't
  // declared with auto.
  std::function<Json(int)> gen = [&](int depth) -> Json {
    // Cases 4 and 5 are the nested ones. From depth 4 the draw covers just 0 to 3, so values there
    // are plain and the recursion ends.
    switch (rng() % (depth > 3 ? 4 : 6)) {
      // Shifts the 32-bit draw down by 2^31, so that negative integers, whose sign is a character
      // too, come up as often as the others.
      case 0: return Json(static_cast<std::int64_t>(rng()) - (1LL << 31));
      case 1: return Json(static_cast<double>(rng()) / 7.0);
      case 2: {
        std::string s;
        for (int i = rng() % 12; i > 0; --i) s += alphabet[rng() % std::size(alphabet)];
        return Json(s);
      }
      case 3: return rng() % 2 ? Json(nullptr) : Json(rng() % 2 == 0);
      case 4: {
        Json a = Json::array();
        for (int i = rng() % 5; i > 0; --i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // There are just ten possible keys, and a key drawn twice overwrites its earlier value, so
        // an object can end up smaller than the number drawn.
        for (int i = rng() % 5; i > 0; --i) o[alphabet[rng() % std::size(alphabet)] + "k"] = gen(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    const Json v = gen(0);
    ASSERT_EQ(compact_json_chars(v), dumped_chars(v)) << json::dump(v);
  }
}

// Each image part in a message's content costs 1500 tokens and is left out of the character count.
// The expected values therefore estimate the same message without its images and add 1500 for each
// one.
TEST(TokenEstimate, ImagePartsCostAFlatPrice) {
  const Json text_part = Json{{"type", "text"}, {"text", "Que montre cette capture ?"}};
  // The length sets the size of the encoded data only; 10 and 100000 characters must lead to the
  // same estimate.
  auto image = [](std::size_t len) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + std::string(len, 'A')}}}};
  };
  const Json text_only = Json{{"role", "user"}, {"content", Json::array({text_part})}};
  for (std::size_t len : {10u, 100000u}) {
    const Json with_images =
        Json{{"role", "user"}, {"content", Json::array({image(len), text_part, image(len)})}};
    EXPECT_EQ(estimate_tokens(with_images), estimate_tokens(text_only) + 3000) << len;
  }
  // Only the images go: other parts, whatever they are, stay in the count.
  const Json mixed = Json{{"role", "user"},
                          {"content", Json::array({image(5), "loose", Json{{"type", "IMAGE_URL"}}})}};
  // The part type is compared with its case, so "IMAGE_URL" isn't an image here and stays in the
  // counted text, as does the loose string.
  const Json mixed_rest = Json{{"role", "user"},
                               {"content", Json::array({"loose", Json{{"type", "IMAGE_URL"}}})}};
  EXPECT_EQ(estimate_tokens(mixed), estimate_tokens(mixed_rest) + 1500);
  // Images alone leave an empty array behind.
  const Json alone = Json{{"role", "user"}, {"content", Json::array({image(50)})}};
  EXPECT_EQ(estimate_tokens(alone), estimate_tokens(Json{{"role", "user"}, {"content", Json::array()}}) + 1500);
  // Image parts count only inside a message's content.
  const Json nested = Json{{"role", "user"}, {"other", Json::array({image(50)})}};
  // Under another key, or in an array that isn't a message, the image is ordinary JSON and its
  // full text is counted.
  EXPECT_EQ(estimate_tokens(nested), 2 * (dumped_chars(nested) / 5) + 1);
  EXPECT_EQ(estimate_tokens(Json::array({image(50)})), 2 * (dumped_chars(Json::array({image(50)})) / 5) + 1);
}

// A limit is accepted as decimal digits with at most one leading plus, and it has to fit in 64
// bits. Blanks, other signs, separators and other scripts' digits lead to the default rather than
// to a partly read number. 0 is a valid value, not a request for the default.
TEST(ModelLimits, TokenLimitsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t context;
  };
  const Case cases[] = {
      {std::nullopt, 262144},
      {"+12", 12},
      {"12", 12},
      {"0", 0},
      {"007", 7},
      {" 12", 262144},
      {"12 ", 262144},
      {"-1", 262144},
      {"+", 262144},
      {"++1", 262144},
      {"", 262144},
      {"1e3", 262144},
      {"1_000", 262144},
      {"\xef\xbc\x91\xef\xbc\x92", 262144},  // full-width digits
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 262144},  // overflow
      {"12\xff", 262144},
  };
  for (const auto& c : cases) {
    Env env;
    // An absent value leaves the variables unset, which is a different case from setting them to
    // an empty string.
    if (c.value) {
      env.set("MODEL_CONTEXT_TOKENS", *c.value);
      env.set("MODEL_MAX_OUTPUT_TOKENS", *c.value);
      env.set("MODEL_HISTORY_TOKENS", *c.value);
    }
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(model_context_tokens(env), c.context);
    // The table holds the context default for refused values, so that number tells whether the
    // text was parsed. This works as long as no case sets 262144 itself; the other two limits then
    // fall back to their own defaults.
    const bool parsed = c.context != 262144;
    EXPECT_EQ(model_max_output_tokens(env), parsed ? c.context : 16384u);
    EXPECT_EQ(model_history_tokens(env), parsed ? c.context : 40000u);
  }
}

// The same Env is changed between the calls, and each change shows in the next result. The window
// is context minus output: 1000 − 16384 would fall below zero and wrap in unsigned arithmetic, so
// it is held at 0, while 1000 − 100 gives 900.
TEST(ModelLimits, ReadAtEveryUse) {
  Env env;
  EXPECT_EQ(model_input_window(env), 262144u - 16384u);
  env.set("MODEL_CONTEXT_TOKENS", "1000");
  EXPECT_EQ(model_input_window(env), 0u);  // smaller than the output: no window
  env.set("MODEL_MAX_OUTPUT_TOKENS", "100");
  EXPECT_EQ(model_input_window(env), 900u);
}

// Unlike the token limits, the temperature may have white space around it, including the no-break
// and em spaces. The accepted range is 0 to 2 with both ends included; a value outside it gives
// the default 0.3 and isn't moved to the nearest end, so 2.01 becomes 0.3 and not 2.
TEST(ModelLimits, Temperature) {
  struct Case {
    std::optional<std::string> value;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, 0.3}, {" 0.7 ", 0.7},  {"\u00a00.7\u2003", 0.7}, {"2", 2.0},
      {"0", 0.0},          {"+1.5", 1.5},   {".5", 0.5},             {"1e0", 1.0},
      {"2.01", 0.3},       {"-0.1", 0.3},   {"NaN", 0.3},            {"inf", 0.3},
      {"abc", 0.3},        {"", 0.3},       {"0.7x", 0.3},           {"+-1", 0.3},
      {"0x1p0", 0.3},      {"1,5", 0.3},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.set("MODEL_TEMPERATURE", *c.value);
    EXPECT_DOUBLE_EQ(model_temperature(env), c.expected) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace telva::agent
