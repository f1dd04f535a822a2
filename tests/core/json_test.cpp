/*
 * Checks the JSON reader, its bounds, the integer conversions, the writers and the record reader,
 * mostly by running tables of texts and comparing exact results or messages. The central idea is
 * agreement: one text goes through the usual entry point and through the general reader alone, in
 * the plain and the ordered form, and the answers must match. Where a bound is in play, its error
 * must also win or lose against a syntax error by its place in the text. The table loops name the
 * text or the expected error in a trace, so a failure shows which row broke.
 */
#include "core/json.hpp"
#include "core/json_general.hpp"
#include "core/json_limits.hpp"

#include <gtest/gtest.h>

#include "support/memory_limit.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace telva::json {
namespace {

// The error and at_end fields are compared for refused texts alone, so accepted rows leave them
// blank.
struct ParseCase {
  const char* text;
  bool ok;
  const char* error;  // expected message when !ok (prefix match)
  bool at_end;
};

TEST(StrictReader, AcceptsAndRefuses) {
  // Columns count from 1 and name the last character read: in `{"path": "abc` the 13th character
  // is the `c`, hence column 13. A text that could still become valid with more input has at_end
  // set, as `nul` does, while `[1,]` is wrong whatever follows.
  const ParseCase cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true, "", false},
      {"  42  ", true, "", false},
      {R"({"a":1,"a":2})", false, "duplicate field `a`", false},
      {R"({"outer":{"k":1,"k":1}})", false, "duplicate field `k`", false},
      {R"({"a":1} x)", false, "trailing characters at line 1 column 9", false},
      {R"({"a":1}{})", false, "trailing characters at line 1 column 8", false},
      {"", false, "EOF while parsing a value at line 1 column 0", true},
      {"{", false, "EOF while parsing an object at line 1 column 1", true},
      {"[1,\n2", false, "EOF while parsing a list at line 2 column 1", true},
      {R"({"path": "abc)", false, "EOF while parsing a string at line 1 column 13", true},
      {"[1,]", false, "", false},
      {"nul", false, "", true},
      {"\"\xff\"", false, "", false},
      {"\xEF\xBB\xBF{}", false, "expected value at line 1 column 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!c.ok) {
      // rfind with position 0 can match at the start alone, which makes this a prefix test. An
      // empty expected text matches any message, so those rows check no more than the refusal and
      // at_end.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
      EXPECT_EQ(r.error().at_end, c.at_end) << r.error().message;
    }
  }
}

TEST(StrictReader, KeepLastAllowsDuplicates) {
  auto r = parse(R"({"a":1,"a":2})", Duplicates::keep_last);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
  // The repeated `z` takes the new value but keeps the place of its first appearance, which is why
  // 3 is written before `a`.
  auto o = parse_ordered(R"({"z":1,"a":2,"z":3})", Duplicates::keep_last);
  ASSERT_TRUE(o);
  EXPECT_EQ(dump(*o), R"({"z":3,"a":2})");
}

TEST(StrictReader, DeepNestingIsRefusedNotCrashed) {
  // Said where the array or object one level too deep opens.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
      {"{\"a\":\"[[[\",\"b\":\n" + std::string(200, '['),
       "recursion limit exceeded at line 2 column 128"},
      {std::string(127, '[') + "[1]," + std::string(500, '['),
       "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // The general reader has to stop at the same bracket with the same words, so that the road a
    // text takes does not show in the error.
    auto general = detail::parse_without_fast_path(c.text);
    ASSERT_FALSE(general);
    EXPECT_EQ(general.error().message, c.error);
  }
}

// Errors name a long value by its ends only: a string, a member named twice, the text a
// syntax error quotes, the digits of a number too large for a double.
TEST(StrictReader, ErrorsQuoteOnlyTheEndsOfALongValue) {
  // A shortened value shows 16 characters, an ellipsis and 16 more, 33 in all. Cutting a text of
  // 33 characters would therefore save nothing, and the rows that use 33 letters expect them
  // whole.
  const std::string a40(40, 'a');
  const std::string long_text = "début-" + std::string(1 << 20, 'x') + "-fin";
  struct Case {
    std::string text;
    std::string error;
  };
  // The ends are counted in characters: `début-` and ten `x` make 16, although `é` takes two
  // bytes. The column, however, counts bytes: the bracket and the quote take 1 and 2, the long
  // text follows, and the raw line feed falls on its size plus 3. A control character is spelled
  // `<U+000A>` before the cut, so its 8 characters are part of the last 16.
  const Case cases[] = {
      {"{\"" + long_text + "\":1,\"" + long_text + "\":2}",
       "duplicate field `début-xxxxxxxxxx…xxxxxxxxxxxx-fin`"},
      {"[\"" + long_text + "\n\"]",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must "
       "be escaped to \\u000A or \\n; last read: '\"début-xxxxxxxxx…xxxx-fin<U+000A>' "
       "at line 1 column " + std::to_string(long_text.size() + 3)},
      {"[1e" + std::string(400, '9') + "]",
       "[json.exception.out_of_range.406] number overflow parsing "
       "'1e99999999999999…9999999999999999' at line 1 column 403"},
      // Short ones are quoted whole.
      {R"({"k":1,"k":2})", "duplicate field `k`"},
      {"{\"" + a40.substr(0, 33) + "\":1,\"" + a40.substr(0, 33) + "\":1}",
       "duplicate field `" + a40.substr(0, 33) + "`"},
      {"[tru]", "syntax error while parsing value - invalid literal; last read: '[tru]' at line "
                "1 column 5"},
      {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; "
                   "expected ':' at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 60));
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // The type errors shorten a string in the same way as the reader, with the same limit for
  // quoting it whole.
  EXPECT_EQ(describe_unexpected(Json(long_text)), "string \"début-xxxxxxxxxx…xxxxxxxxxxxx-fin\"");
  EXPECT_EQ(invalid_type(Json(a40.substr(0, 33)), "f64"),
            "invalid type: string \"" + a40.substr(0, 33) + "\", expected f64");
}

// The bound of a number's length: the first number past it stops the reading where it starts,
// before it is read through; an error met before it is reported as it stands; the fast and the
// general readers, plain and ordered, say the same.
TEST(StrictReader, NumberBoundStopsTheReadingWhereTheNumberStarts) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string error;  // empty: read
  };
  // Eight MiB of digits, set against a bound of 100 characters.
  const std::string huge(8 << 20, '7');
  // The sign, the point and the exponent count towards the length, so `-1.5e+10` is 8 characters:
  // read within 8, refused within 7. In `[1 123456789]` the bound is reported rather than the
  // absent comma, since the long number is itself the token that would reveal the damage. In
  // `[1,,123456789]` the second comma comes first and wins. A repeated key is likewise refused
  // before its value is looked at.
  const Case cases[] = {
      {"12345", 5, ""},
      {"-1.5e+10", 8, ""},
      {"123456", 5, "number too long (more than 5 characters) at line 1 column 1"},
      {"-1.5e+10", 7, "number too long (more than 7 characters) at line 1 column 1"},
      {"[1,\n  " + huge + "]", 100, "number too long (more than 100 characters) at line 2 column 3"},
      {R"({"n":"123456789","m":123456789})", 8,
       "number too long (more than 8 characters) at line 1 column 22"},
      {R"(["\"123456789",1])", 8, ""},                     // digits inside strings
      {"[\"\\u00e9\", 123456789]", 8,                      // after an escape: the general road
       "number too long (more than 8 characters) at line 1 column 12"},
      {"[1,,123456789]", 8, ""},                             // the damage comes first
      {"[" + std::string(100, '[') + "123456789" + std::string(101, ']') + "]", 8,
       "number too long (more than 8 characters) at line 1 column 102"},
      {"[1 123456789]", 8, "number too long (more than 8 characters) at line 1 column 4"},
      {R"({"a":1,"a":123456789})", 8, "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.max));
    // The bounds that are not named here keep their defaults.
    const Limits limits{.max_number_chars = c.max};
    const auto fast = parse_within(c.text, Duplicates::refuse, limits);
    const auto general = detail::parse_within_without_fast_path(c.text, Duplicates::refuse, limits);
    const auto ordered = parse_ordered_within(c.text, Duplicates::refuse, limits);
    const auto general_o =
        detail::parse_ordered_within_without_fast_path(c.text, Duplicates::refuse, limits);
    // The same text without the number bound serves as the reference, both for the value and for
    // the error of a row that expects none of its own.
    const auto unbounded = parse(c.text);
    // An empty expected text covers two situations: the text is read, or it is damaged before the
    // long number. The unbounded reading tells them apart.
    if (c.error.empty() && unbounded) {
      ASSERT_TRUE(fast) << fast.error().message;
      ASSERT_TRUE(general && ordered && general_o);
      EXPECT_EQ(*fast, *unbounded);
      EXPECT_EQ(*general, *unbounded);
      continue;
    }
    // Without an expected text the error is the one the unbounded reader finds.
    const std::string expected = c.error.empty() ? unbounded.error().message : c.error;
    // over_limit must tell a bound that was passed from plain damage, so it is expected to be set
    // for this message and clear for syntax errors and duplicates.
    const bool past = expected.starts_with("number too long");
    for (const auto* r : {&fast, &general}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message, expected);
      EXPECT_EQ(r->error().over_limit, past);
    }
    // The ordered results have another type and cannot share the list above; here the message
    // alone is compared.
    for (const auto* r : {&ordered, &general_o}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message, expected);
    }
  }
}

// One reading that keeps the last value of a member named twice tells whether one was, before
// the reading ended; without one, it answers what the strict reading answers.
TEST(StrictReader, NotingDuplicatesReadsOnceForBothReaders) {
  struct Case {
    std::string text;
    bool named_twice;
  };
  // The same name at two depths is no duplicate, as the first text shows. The fourth fails to read
  // yet must still report the repeat it met before the damage, and the last fails on depth without
  // having met one.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", false},
      {R"({"a":1,"a":2})", true},
      {R"([{"x":"\u00e9"},{"y":1,"y":2}])", true},  // on the general road
      {R"({"a":1,"a":2,)", true},                   // then damaged
      {R"({"a":1,)", false},
      {R"([1,2,3])", false},
      {std::string(300, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Starts as true so that a reader which leaves the flag untouched fails the rows that expect
    // false.
    bool named_twice = true;
    const auto noted = parse_within_noting_duplicates(c.text, Limits{}, named_twice);
    EXPECT_EQ(named_twice, c.named_twice);
    // Noting duplicates must not change the result: it has to equal a plain reading that keeps the
    // last value.
    const auto kept = parse_within(c.text, Duplicates::keep_last, Limits{});
    ASSERT_EQ(noted.has_value(), kept.has_value());
    if (noted) {
      EXPECT_EQ(*noted, *kept);
    }
    // With a repeated name the strict reading refuses what the noting one accepts, so the two can
    // be compared just for the texts without one.
    if (c.named_twice) continue;
    const auto strict = parse_within(c.text, Duplicates::refuse, Limits{});
    ASSERT_EQ(noted.has_value(), strict.has_value());
    if (noted) {
      EXPECT_EQ(*noted, *strict);
    } else {
      EXPECT_EQ(noted.error().message, strict.error().message);
    }
  }
}

// The bound of values: every scalar, array and object counts, the outer value included; keys do
// not. One value more stops the reading with an error that says so, whichever reader reads the
// text (the fast one, the general one, the ordered form); an error met before the bound is
// reported as it stands.
TEST(StrictReader, ValueBoundStopsTheReading) {
  struct Case {
    std::string text;
    std::size_t max_values;
    bool read;
    bool over_limit;
  };
  // The first 0 and the 65534 that the loop adds make 65535 scalars; the array itself is the
  // 65536th value.
  std::string many = "[0";
  for (int i = 1; i < 65535; ++i) many += ",0";
  many += "]";  // 65536 values
  // In `{"a":{"b":[true,null]}}` the two objects, the array and the two scalars make 5. Within 2,
  // `[1,2,x]` spends its allowance on the array and the 1, so the 2 stops the reading before `x`
  // is met; in `[1,x,3]` the damage comes before a third value. `[1,2` fits its bound of 3 exactly
  // and fails for its missing end instead.
  const Case cases[] = {
      {"1", 1, true, false},
      {"1", 0, false, true},
      {"[]", 1, true, false},
      {"[1]", 1, false, true},
      {"[1]", 2, true, false},
      {R"({"a":1,"b":2})", 3, true, false},
      {R"({"a":1,"b":2})", 2, false, true},
      {R"({"a":{"b":[true,null]}})", 5, true, false},
      {R"({"a":{"b":[true,null]}})", 4, false, true},
      {R"(["\n",1,2])", 4, true, false},  // an escape: the general reader's road
      {R"(["\n",1,2])", 3, false, true},
      {"[1,2,x]", 2, false, true},         // the bound comes first
      {"[1,x,3]", 2, false, false},        // the damage comes first
      {"[1,2", 3, false, false},
      {R"({"a":1,"a":2})", 10, false, false},
      {many, 65536, true, false},
      {many, 65535, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.max_values));
    const Limits limits{.max_values = c.max_values};
    const auto fast = parse_within(c.text, Duplicates::refuse, limits);
    // An assertion and not an expectation, because the code below dereferences the result or takes
    // its error according to c.read.
    ASSERT_EQ(fast.has_value(), c.read) << (fast ? "" : fast.error().message);
    const auto general = detail::parse_within_without_fast_path(c.text, Duplicates::refuse, limits);
    const auto ordered = parse_ordered_within(c.text, Duplicates::refuse, limits);
    const auto general_o =
        detail::parse_ordered_within_without_fast_path(c.text, Duplicates::refuse, limits);
    ASSERT_EQ(general.has_value(), c.read);
    ASSERT_EQ(ordered.has_value(), c.read);
    ASSERT_EQ(general_o.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*fast, *parse(c.text));
      // The ordered forms are compared as text, which also reveals a change in the order of
      // members.
      EXPECT_EQ(dump(*ordered), dump(*parse_ordered(c.text)));
      continue;
    }
    // A row refused for a reason other than the bound must give the message of an unbounded
    // reading, so the bound adds no wording of its own to ordinary errors.
    const std::string expected =
        c.over_limit ? "too many values (more than " + std::to_string(c.max_values) + ")"
                     : parse(c.text).error().message;
    // The plain and ordered readings share one error type, so pointers to all four fit in a single
    // list.
    for (const LimitedParseError* e : {&fast.error(), &general.error(), &ordered.error(),
                                       &general_o.error()}) {
      EXPECT_EQ(e->message, expected);
      EXPECT_EQ(e->over_limit, c.over_limit);
    }
  }
}

// Memory running out while a value is being built: the reading frees what it had built
// (without allocating, although the library's own destructor allocates) and answers the
// error; the process goes on and reads again once memory is back.
TEST(StrictReader, RunningOutOfMemoryIsAnErrorNotAnAbort) {
  if (testing::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves the address space that the test would limit, and "
                    "its allocator ends the process where an allocation would fail";
  }
  // Texts of 8 and 15 MiB that take over 200 and 400 MB once read: flat, and nested a few
  // levels deep.
  std::string flat = "[{}";
  while (flat.size() < (std::size_t{8} << 20)) flat += ",{}";
  flat += "]";
  std::string nested = "[";
  for (int i = 0; i < 16000; ++i) {
    nested += i ? ",[[{\"k\":[" : "[[{\"k\":[";
    for (int j = 0; j < 300; ++j) nested += j ? ",{}" : "{}";
    nested += "]}]]";
  }
  nested += "]";
  // Dropping the opening bracket of the flat text lets a string with an escape become its first
  // element; the remainder is unchanged.
  const std::string escaped = "[\"\\n\"," + flat.substr(1);  // the general reader's road
  // The 64 MiB given here are far below what the large texts need once read, so each of the six
  // large readings has to fail part way through building.
  const auto run = testing::run_with_memory_limit(std::size_t{64} << 20, [&] {
    std::string answer;
    // Generic over the result, because the plain and ordered readings return different types. Each
    // call adds one line, and the whole transcript is compared at the end.
    const auto note = [&](const char* what, const auto& r) {
      answer += what;
      answer += r ? std::string(" : lu") : " : " + r.error().message;
      answer += "\n";
    };
    note("plat", parse(flat));
    note("plat ordonné", parse_ordered(flat, Duplicates::keep_last));
    note("imbriqué", parse(nested));
    note("imbriqué ordonné", parse_ordered(nested));
    note("lecteur général", parse(escaped));
    note("lecteur général seul", detail::parse_without_fast_path(flat));
    // A small text after six failures: it can be read if those failures gave back what they had
    // taken.
    note("ensuite", parse(R"({"a":[1,2]})"));
    return answer;
  });
  // The answer means something only if the function came back, so this is settled before the
  // comparison.
  ASSERT_TRUE(run.returned) << testing::describe(run);
  EXPECT_EQ(run.answer,
            "plat : mémoire insuffisante\n"
            "plat ordonné : mémoire insuffisante\n"
            "imbriqué : mémoire insuffisante\n"
            "imbriqué ordonné : mémoire insuffisante\n"
            "lecteur général : mémoire insuffisante\n"
            "lecteur général seul : mémoire insuffisante\n"
            "ensuite : lu\n");
}

// parse() and the general reader alone must agree on every text: same value (same kinds of
// numbers, same key order for the ordered form) or the same error.
void expect_same_reading(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 120)));
  // Both policies are run because a repeated name is an error under one and a replacement under
  // the other, and the readers must agree on each.
  for (Duplicates dup : {Duplicates::refuse, Duplicates::keep_last}) {
    auto fast = parse(text, dup);
    auto general = detail::parse_without_fast_path(text, dup);
    ASSERT_EQ(fast.has_value(), general.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *general);
      // Equality treats 1 and 1.0 alike, but their written forms differ, so this catches a number
      // whose kind changed at any depth. The type check below looks at the outermost value alone.
      EXPECT_EQ(dump(*fast), dump(*general));
      EXPECT_EQ(fast->type(), general->type());
    } else {
      EXPECT_EQ(fast.error().message, general.error().message);
      EXPECT_EQ(fast.error().at_end, general.error().at_end);
    }
    auto fast_o = parse_ordered(text, dup);
    auto general_o = detail::parse_ordered_without_fast_path(text, dup);
    ASSERT_EQ(fast_o.has_value(), general_o.has_value());
    if (fast_o) {
      // The written text carries the order of members, which is the point of this form.
      EXPECT_EQ(dump(*fast_o), dump(*general_o));
    }
  }
}

// The kinds of every number, recursively, as text (equality of values treats 1 and 1.0 alike).
std::string kinds(const Json& v) {
  if (v.is_object() || v.is_array()) {
    std::string out = "(";
    for (const auto& item : v) out += kinds(item);
    return out + ")";
  }
  return std::to_string(static_cast<int>(v.type()));
}

TEST(StrictReader, FastPathReadsAsTheGeneralReader) {
  // The rows sit at the edges where a quick reader could go astray: integers at the ends of the
  // signed and unsigned 64-bit ranges and one past them, doubles that overflow or vanish, halves
  // of surrogate pairs, quotes behind backslashes, and misplaced commas. Nesting of 63, 64 and 65
  // levels must be read; 200 goes beyond the 128 allowed and must be refused alike by both
  // readers.
  const std::string table[] = {
      "{}", "[]", " [ ] ", "0", "-0", "-0.0", "0.0", "1", "-1", "1.5", "-1.5e-7", "1E5", "1e+5",
      "2.5E-3", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "1e308", "1e309", "-1e400", "1e-400", "5e-324", "4.9406564584124654e-324",
      "2.2250738585072011e-308", "0.1", "0.30000000000000004", "123456789012345678901234567890",
      "01", "-", "-a", "1.", ".5", "1e", "1e+", "+1", "1.5.5", "0x10", "Infinity", "NaN",
      "true", "false", "null", "tru", "nulll", "True",
      R"("")", R"("abc")", R"("é « » 😀")", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc0\x80\"",
      "\"a\x01b\"", "\"tab\there\"", R"("a\nb")", R"("\u00e9")", R"("\ud83d\ude00")",
      R"("\ud800")", R"("a\"b")", R"("\/")", "\"\x7f\"",
      R"("\b\f\r\t\\ \" \/")", R"("\u0000")", R"("\uD83D\uDE00")", R"("\uDE00")",
      R"("\ud83d\u0041")", R"("\ud83dx")", R"("\ud83d\")", R"("\u12")", R"("\u12G4")", R"("\x")",
      R"("\é")", "\"\\\x01\"", R"("\")", R"("a\")", R"("é\n\u00e9\u20AC")", "\"\xff\\n\"",
      R"({"a\u0062":1,"ab":2})", R"({"\"":1,"\u0022":2})", R"(["\n\n",{"k\t":"v\r"}])",
      R"({"a":1,"a":2})", R"({"z":1,"a":2,"z":3})", R"({"a":{"k":1,"k":[1,2]}})",
      R"({"a" : 1 , "b" :[ 1 ,2 ] })", "{\"a\":1,}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}",
      "{1:2}", "[1 2]", "{\"a\":1 \"b\":2}", "[1]x", "[1] [2]", "\n\t[1]\r\n", "[1]\f",
      "", " ", "\xEF\xBB\xBF[]", "[\"a\",\"\xff\"]", "{\"\xff\":1}",
      R"({"data":[{"embedding":[0.0123,-0.5,1,2e-3],"index":0,"object":"embedding"}],"model":"m"})",
      std::string(63, '[') + std::string(63, ']'), std::string(64, '[') + std::string(64, ']'),
      std::string(65, '[') + std::string(65, ']'), std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : table) expect_same_reading(text);
  // Numbers keep their kinds.
  auto read = parse("[1,-1,1.0,18446744073709551615,-9223372036854775808]");
  ASSERT_TRUE(read);
  auto general = detail::parse_without_fast_path("[1,-1,1.0,18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(kinds(*read), kinds(*general));
}

TEST(StrictReader, FastPathOnRandomTexts) {
  // Random values written compactly, with random spacing, and then damaged one byte at a time.
  std::mt19937 rng(20231);
  std::uniform_int_distribution<int> pick(0, 9);
  const std::string atoms[] = {"0", "-0", "7", "-12", "3.25", "-1e-9", "6.02e23", "1e308", "1e999",
                               "18446744073709551615", "99999999999999999999", "true", "null",
                               "\"x\"", "\"é\"", "\"a\\nb\"", "\"\"", "0.1",
                               R"("\"q\\ \u00e9\ud83d\ude00\t")", R"("\u0000\/")"};
  // Held in a std::function because the lambda calls itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int k = pick(rng);
    // Half of the draws give an atom, three in ten an object and two in ten an array. From depth 5
    // on an atom is forced, so containers nest five deep at most and the recursion ends.
    if (depth > 4 || k < 5) return atoms[static_cast<std::size_t>(rng() % std::size(atoms))];
    const bool object = k < 8;
    std::string out = object ? "{" : "[";
    const int n = pick(rng) % 5;
    for (int i = 0; i < n; ++i) {
      if (i) out += pick(rng) == 0 ? " , " : ",";
      // With three possible names and up to four members, repeats are frequent, and certain in an
      // object of four. This exercises both policies for duplicates.
      if (object) out += "\"k" + std::to_string(pick(rng) % 3) + "\":";
      out += value(depth + 1);
    }
    return out + (object ? "}" : "]");
  };
  const std::string noise = "{}[],:\"\\ 0-.eE\xff\x01a";
  for (int i = 0; i < 2000; ++i) {
    std::string text = value(0);
    expect_same_reading(text);
    std::string damaged = text;
    // The modulo needs a text that is not empty; the shortest ones generated, such as `0`, still
    // have one byte. The result may happen to be valid JSON, which does no harm, since the readers
    // need only agree.
    damaged[rng() % damaged.size()] = noise[rng() % noise.size()];
    expect_same_reading(damaged);
  }
}

TEST(Integers, OnlyJsonIntegersWithinI64) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
    const char* error;
  };
  // 9223372036854775808 still fits an unsigned 64-bit integer, so the reader accepts it and the
  // conversion must refuse it. Being out of range is an invalid value, while a wrong kind is an
  // invalid type. Numbers with a point or an exponent count as floating point even when whole,
  // which is why `3e0` is refused and quoted as `3.0`.
  const Case cases[] = {
      {"-3", true, -3, ""},
      {"0", true, 0, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"2.0", false, 0, "invalid type: floating point `2.0`, expected i64"},
      {"3e0", false, 0, "invalid type: floating point `3.0`, expected i64"},
      {"12.5", false, 0, "invalid type: floating point `12.5`, expected i64"},
      {"\"7\"", false, 0, "invalid type: string \"7\", expected i64"},
      {"true", false, 0, "invalid type: boolean `true`, expected i64"},
      {"null", false, 0, "invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto i = as_i64(*v);
    ASSERT_EQ(i.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*i, c.value);
    } else {
      EXPECT_EQ(i.error(), c.error);
    }
  }
}

TEST(Integers, ByteRange) {
  EXPECT_EQ(*as_u8(Json(255)), 255);
  EXPECT_EQ(as_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(as_u8(Json(-1)).error(), "invalid value: integer `-1`, expected u8");
  EXPECT_FALSE(as_u8(Json(1.0)));
}

TEST(Writers, SortedKeysCompactAndNeverThrow) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = "é";
  j["Beta"] = nullptr;
  j["_"] = Json::array({1, 2});
  // Keys are sorted by byte and not by alphabet: `B` is 0x42, `_` is 0x5F and `a` is 0x61.
  EXPECT_EQ(dump(j), R"({"Beta":null,"_":[1,2],"alpha":"é","zeta":1})");

  OJson o = OJson::object();
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(dump(o), R"({"zeta":1,"alpha":2})");

  // The literal is split because `b` is a hexadecimal digit and would otherwise be taken into the
  // escape before it.
  Json bad = std::string("a\xff" "b\xc3");
  // 0xFF can never begin a character and 0xC3 lacks its second byte; each is written as U+FFFD,
  // whose bytes are EF BF BD, and the `b` between them survives.
  EXPECT_EQ(dump(bad), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  Json ctl = std::string("line\n\t\x01");
  EXPECT_EQ(dump(ctl), R"("line\n\t\u0001")");
}

TEST(Writers, AppendedStringsAreWhatDumpWrites) {
  // Every byte that needs an escape, characters of every width, the separators JSON leaves
  // alone, and broken UTF-8 of every kind (cut, overlong, surrogate, beyond U+10FFFF, stray).
  std::vector<std::string> texts = {
      "",
      "Indexation 1/3 : docs/a.md",
      "guillemets \" et \\ barre",
      std::string("nul \0 fin", 9),
      "\x01\x07\b\t\n\v\f\r\x1b\x1f\x20\x7f",
      "é € 😀 \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBF\xBD / </script>",
      "a\xff" "b\xc3",
      "\xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF0\x9F\x98 \x80\xBF",
  };
  // Random bytes, mostly from the ranges above.
  std::mt19937 rng(4711);
  // The explicit length keeps the leading NUL, at which a plain C string would end. The bytes
  // added after it are lead and continuation bytes of UTF-8, so random draws form both whole and
  // broken characters.
  const std::string bytes = std::string("\0\x01\x1f \"\\/a\x7f", 10) + "\x80\xbf\xc3\xa9\xe2\xed\xf0\xf4\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    for (std::size_t n = rng() % 12; n > 0; --n) t += bytes[rng() % bytes.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // Starting from a bracket shows that the string is added after what is already there.
    std::string out = "[";
    append_string(out, t);
    EXPECT_EQ(out, "[" + dump(Json(t))) << dump(Json(t));
  }
}

TEST(RecordReader, ObjectAndArrayForms) {
  auto obj = parse(R"({"id":"a","n":5,"extra":true})");
  ASSERT_TRUE(obj);
  // The list of names has two uses: it names the members of an object and gives the positions of
  // an array, so its order matters. A member outside the list, such as `extra`, does not stop the
  // opening.
  auto r = RecordReader::open(*obj, "Thing", {"id", "n", "note"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->string("id"), "a");
  EXPECT_EQ(*r->i64("n"), 5);
  // An absent optional member is a success that holds nothing, whereas asking for the same member
  // as a required string, just below, is an error.
  EXPECT_FALSE(r->opt_string("note")->has_value());
  EXPECT_EQ(r->string("note").error(), "missing field `note`");
  EXPECT_EQ(r->i64("id").error(), "invalid type: string \"a\", expected i64");

  auto arr = parse(R"(["a",5,null])");
  auto ra = RecordReader::open(*arr, "Thing", {"id", "n", "note"});
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra->string("id"), "a");
  // A null at the position of `note` reads like an absent member.
  EXPECT_FALSE(ra->opt_string("note")->has_value());

  auto short_arr = parse(R"(["a"])");
  EXPECT_EQ(RecordReader::open(*short_arr, "Thing", {"id", "n", "note"}).error(),
            "invalid length 1, expected struct Thing with 3 elements");
  auto long_arr = parse(R"(["a",1,null,4])");
  EXPECT_EQ(RecordReader::open(*long_arr, "Thing", {"id", "n", "note"}).error(),
            "invalid length 4, expected fewer elements in array");
  auto optional_tail = parse(R"(["a",1])");
  // The last argument lowers the number of elements required from three to two, so the array may
  // leave out `note`; without it, an array that is too short is refused, as above.
  EXPECT_TRUE(RecordReader::open(*optional_tail, "Thing", {"id", "n", "note"}, 2));
  EXPECT_EQ(RecordReader::open(Json("x"), "Thing", {"id"}).error(),
            "invalid type: string \"x\", expected struct Thing");
}

}  // namespace
}  // namespace telva::json
