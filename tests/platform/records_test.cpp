/*
 * Checks how session and workflow records are read from JSON values and written back as JSON text.
 * Input text is first parsed into a value, then the record reader turns that value into a struct
 * or an error string; the writers go the other way and are compared as text. Most rows add one
 * variation to a string of required members, so a failure points at that variation. No HTTP reply
 * is involved, so the errors carry no status or gateway prefix. The tests share no state and can
 * run in any order.
 */
#include "platform/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace telva::platform {
namespace {

Result<Json> parsed(std::string_view text) { return json::parse_value(text); }

TEST(SessionInfoRecord, ReadsWithDefaultsAndRefusesWrongMembers) {
  // Has no braces, so a row can append its own members; `extra` therefore starts with a comma or
  // is empty.
  const std::string base = R"("id":"p1","name":"telv1:abc","working_dir":"","kind":"read_only","created_at":1700000000)";
  struct Case {
    const char* what;
    std::string extra;       // members after the base ones
    const char* error;       // nullptr: read
  };
  // A default stands in for an absent member, not for a null one: `"model":null` is an error.
  // `wrapped_key` is optional and does take null. Values are not converted either, so the cost
  // "1.5" in quotes is refused.
  const Case cases[] = {
      {"required only", "", nullptr},
      {"unknown member skipped", R"(,"colour":{"deep":[1,2]})", nullptr},
      {"null wrapped key", R"(,"wrapped_key":null)", nullptr},
      {"null model is a wrong type", R"(,"model":null)", "invalid type: null, expected a string"},
      {"cost as a string", R"(,"estimated_cost_eur":"1.5")",
       "invalid type: string \"1.5\", expected f64"},
      {"storage as a number", R"(,"storage":3)", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = parsed("{" + base + c.extra + "}");
    ASSERT_TRUE(v.has_value());
    auto s = session_info_from_value(*v);
    if (!c.error) {
      ASSERT_TRUE(s.has_value()) << s.error();
      // These defaults can be checked for all accepted rows because none of them supplies a model,
      // a storage or a cost.
      EXPECT_EQ(s->model, "deepseek-v4.1-flash");
      EXPECT_EQ(s->storage, "plain");
      EXPECT_EQ(s->estimated_cost_eur, 0.0);
      EXPECT_FALSE(s->wrapped_key.has_value());
      EXPECT_EQ(s->working_dir, "");
      EXPECT_EQ(s->created_at, 1700000000.0);  // an integer reads as the same float
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // A required member that is present but null is reported as a wrong type, not as missing.
  auto null_name = parsed(R"({"id":"p","name":null,"working_dir":"","kind":"k","created_at":1})");
  EXPECT_EQ(session_info_from_value(*null_name).error(), "invalid type: null, expected a string");
}

TEST(SessionInfoRecord, WritesEveryMemberInDeclaredOrder) {
  // Initialised by position, so adding or moving a member of SessionInfo shifts these values and
  // this line must change with it.
  SessionInfo s{"p1", "Nom", "/home/u/p", "unrestricted", 1.5, 0.25, "m", "server", std::nullopt};
  // An absent `wrapped_key` is written as null rather than left out.
  EXPECT_EQ(json::dump(write_session_info(s)),
            R"({"id":"p1","name":"Nom","working_dir":"/home/u/p","kind":"unrestricted",)"
            R"("created_at":1.5,"estimated_cost_eur":0.25,"model":"m","storage":"server",)"
            R"("wrapped_key":null})");
  s.wrapped_key = "telv1:k";
  // JSON has no form for NaN or infinity, so both are expected as null in the output.
  s.created_at = std::numeric_limits<double>::quiet_NaN();
  s.estimated_cost_eur = std::numeric_limits<double>::infinity();
  const auto out = json::dump(write_session_info(s));
  EXPECT_NE(out.find(R"("created_at":null,"estimated_cost_eur":null)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("wrapped_key":"telv1:k"})"), std::string::npos) << out;
  // What is written reads back the same.
  s.created_at = 3;
  s.estimated_cost_eur = 4;
  auto back = session_info_from_value(*parsed(json::dump(write_session_info(s))));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->wrapped_key, s.wrapped_key);
  EXPECT_EQ(back->created_at, 3.0);
}

TEST(WorkflowInfoRecord, ReadsWithDefaultsAndKeyVersionRules) {
  const std::string base =
      R"("id":"w","title":"T","kind":"procédure","content":"C","created_at":1,"updated_at":2.5)";
  const auto with = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: read
  };
  // `key_version` takes an integer or null. 2.0 is refused although it is whole, because it is
  // written as a floating point number. 9223372036854775808 is 2^63, one more than an i64 can
  // hold, so it is an invalid value rather than an invalid type. Null is accepted for `author` but
  // not for a boolean.
  const Case cases[] = {
      {"six required", with(""), nullptr},
      {"key version 2", with(R"(,"key_version":2)"), nullptr},
      {"key version null", with(R"(,"key_version":null)"), nullptr},
      {"key version 2.0", with(R"(,"key_version":2.0)"),
       "invalid type: floating point `2.0`, expected i64"},
      {"key version 2.5", with(R"(,"key_version":2.5)"),
       "invalid type: floating point `2.5`, expected i64"},
      {"key version above i64", with(R"(,"key_version":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"boolean as 1", with(R"(,"shared":1)"), "invalid type: integer `1`, expected a boolean"},
      {"null boolean", with(R"(,"mine":null)"), "invalid type: null, expected a boolean"},
      {"author null", with(R"(,"author":null)"), nullptr},
      {"missing updated_at", R"({"id":"w","title":"T","kind":"k","content":"C","created_at":1})",
       "missing field `updated_at`"},
      {"array", "[]", "invalid length 0, expected struct WorkflowInfo with 13 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = workflow_info_from_value(*parsed(c.text));
    if (!c.error) {
      ASSERT_TRUE(w.has_value()) << w.error();
      // No accepted row sets a flag, so all five must be false. `key_version` differs between the
      // accepted rows and is checked after the loop.
      EXPECT_FALSE(w->shared || w->mine || w->former_member || w->withdrawn || w->unreadable);
      EXPECT_FALSE(w->author.has_value());
    } else {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error(), c.error);
    }
  }
  auto two = workflow_info_from_value(*parsed("{" + base + R"(,"key_version":2})"));
  EXPECT_EQ(two->key_version, 2);
}

TEST(WorkflowInfoRecord, FieldIndexAndWriter) {
  // The index is the member's place in the declared order, from 0 to 12 for the thirteen members.
  // Matching is exact, so `Id` is not found.
  EXPECT_EQ(workflow_info_field_index("id"), 0u);
  EXPECT_EQ(workflow_info_field_index("unreadable"), 12u);
  EXPECT_EQ(workflow_info_field_index("key_version"), 11u);
  EXPECT_EQ(workflow_info_field_index("Id"), std::nullopt);
  EXPECT_EQ(workflow_info_field_index("colour"), std::nullopt);

  WorkflowInfo w;
  w.id = "w";
  w.title = "T";
  w.kind = "k";
  w.content = "C";
  w.created_at = 1;
  w.updated_at = std::numeric_limits<double>::infinity();
  w.mine = true;
  // Floating point members keep a fraction when whole, so 1 is written as 1.0.
  EXPECT_EQ(json::dump(write_workflow_info(w)),
            R"({"id":"w","title":"T","kind":"k","content":"C","created_at":1.0,"updated_at":null,)"
            R"("shared":false,"mine":true,"author":null,"former_member":false,"withdrawn":false,)"
            R"("key_version":null,"unreadable":false})");
  w.author = "ana";
  w.key_version = 7;
  const auto out = json::dump(write_workflow_info(w));
  EXPECT_NE(out.find(R"("author":"ana")"), std::string::npos);
  // The comma is part of the search so that 7 is the whole number; without it, 70 would match too.
  EXPECT_NE(out.find(R"("key_version":7,)"), std::string::npos);
}

}  // namespace
}  // namespace telva::platform
