#include "core/json.hpp"

#include <gtest/gtest.h>

namespace telva::json {
namespace {

struct ParseCase {
  const char* text;
  bool ok;
  const char* error;  // expected message when !ok (prefix match)
  bool at_end;
};

TEST(StrictReader, AcceptsAndRefuses) {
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
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
      EXPECT_EQ(r.error().at_end, c.at_end) << r.error().message;
    }
  }
}

TEST(StrictReader, KeepLastAllowsDuplicates) {
  auto r = parse(R"({"a":1,"a":2})", Duplicates::keep_last);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
  auto o = parse_ordered(R"({"z":1,"a":2,"z":3})", Duplicates::keep_last);
  ASSERT_TRUE(o);
  EXPECT_EQ(dump(*o), R"({"z":3,"a":2})");
}

TEST(StrictReader, DeepNestingIsRefusedNotCrashed) {
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit"), std::string::npos);
}

TEST(Integers, OnlyJsonIntegersWithinI64) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
    const char* error;
  };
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
  EXPECT_EQ(dump(j), R"({"Beta":null,"_":[1,2],"alpha":"é","zeta":1})");

  OJson o = OJson::object();
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(dump(o), R"({"zeta":1,"alpha":2})");

  Json bad = std::string("a\xff" "b\xc3");
  EXPECT_EQ(dump(bad), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  Json ctl = std::string("line\n\t\x01");
  EXPECT_EQ(dump(ctl), R"("line\n\t\u0001")");
}

TEST(RecordReader, ObjectAndArrayForms) {
  auto obj = parse(R"({"id":"a","n":5,"extra":true})");
  ASSERT_TRUE(obj);
  auto r = RecordReader::open(*obj, "Thing", {"id", "n", "note"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->string("id"), "a");
  EXPECT_EQ(*r->i64("n"), 5);
  EXPECT_FALSE(r->opt_string("note")->has_value());
  EXPECT_EQ(r->string("note").error(), "missing field `note`");
  EXPECT_EQ(r->i64("id").error(), "invalid type: string \"a\", expected i64");

  auto arr = parse(R"(["a",5,null])");
  auto ra = RecordReader::open(*arr, "Thing", {"id", "n", "note"});
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra->string("id"), "a");
  EXPECT_FALSE(ra->opt_string("note")->has_value());

  auto short_arr = parse(R"(["a"])");
  EXPECT_EQ(RecordReader::open(*short_arr, "Thing", {"id", "n", "note"}).error(),
            "invalid length 1, expected struct Thing with 3 elements");
  auto long_arr = parse(R"(["a",1,null,4])");
  EXPECT_EQ(RecordReader::open(*long_arr, "Thing", {"id", "n", "note"}).error(),
            "invalid length 4, expected fewer elements in array");
  auto optional_tail = parse(R"(["a",1])");
  EXPECT_TRUE(RecordReader::open(*optional_tail, "Thing", {"id", "n", "note"}, 2));
  EXPECT_EQ(RecordReader::open(Json("x"), "Thing", {"id"}).error(),
            "invalid type: string \"x\", expected struct Thing");
}

}  // namespace
}  // namespace telva::json
