// Stored messages and listed conversations: how they are read (strictly, the whole list failing
// on one bad element) and written for the page (members in their fixed order).
#include "history/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/records.hpp"

namespace telva::history {
namespace {

// A helper that returns a value cannot use an ASSERT, so bad text is only recorded as a failure
// and the test goes on with a null Json.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(ChatMessages, ReadAndWrittenForThePage) {
  // Between them the two records hold an integer time, a null time, an "id" that is present but
  // null, no "content", and members such as "zz" and "aa" that have to come back out.
  const std::vector<Json> stored = {
      parse(R"({"role":"user","content":"Bonjour","created_at":12,"id":null,"images":["data:x"],
               "workflow_stop":true,"workflow_id":"w1"})"),
      parse(R"({"role":"assistant","tool_calls":[{"id":"c1"}],"created_at":null,"feedback":"up",
               "zz":1,"aa":2})"),
  };
  auto messages = parse_chat_messages(stored);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].created_at, 12.0);
  EXPECT_FALSE((*messages)[1].created_at);
  EXPECT_TRUE((*messages)[1].content.is_null());  // absent content reads as null

  // role, content, the other members in byte order, created_at last.
  EXPECT_EQ(chat_messages_to_json(*messages),
            R"([{"role":"user","content":"Bonjour","id":null,"images":["data:x"],)"
            R"("workflow_id":"w1","workflow_stop":true,"created_at":12.0},)"
            R"({"role":"assistant","content":null,"aa":2,"feedback":"up",)"
            R"("tool_calls":[{"id":"c1"}],"zz":1,"created_at":null}])");

  // JSON has no infinity, so a time that is not finite is written as null, the same as an absent
  // one.
  ChatMessage odd{"user", "x", std::numeric_limits<double>::infinity(), Json::object()};
  EXPECT_EQ(chat_messages_to_json({odd}),
            R"([{"role":"user","content":"x","created_at":null}])");
}

// Messages read from values given up are the messages read from kept ones; the text written
// for the page is the library's writing of the reply form.
TEST(ChatMessages, TakenOverAsReadAndWrittenAsDumped) {
  // The last value is built directly, not parsed: 0xff and the lone lead byte 0xc3 are not valid
  // UTF-8, and both writers have to render them alike for the text comparison below to hold.
  const std::vector<Json> stored = {
      parse(R"({"role":"tool","content":"passage\n[S1] é — ’ 😀","tool_call_id":"c1","id":3,
               "created_at":1748849402})"),
      parse(R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
               "function":{"name":"f","arguments":"{\"q\":1}"}}],"created_at":1.5})"),
      parse(R"({"role":"user","content":[{"type":"text","text":"x"}],"feedback":null})"),
      Json{{"role", "user"}, {"content", std::string("octets \xff")}, {"z\xc3", 1}},
  };
  auto kept = parse_chat_messages(stored);
  ASSERT_TRUE(kept) << kept.error();
  // A copy is given up, since `stored` is still needed for the refused list at the end.
  std::vector<Json> given = stored;
  auto taken = parse_chat_messages(std::move(given));
  ASSERT_TRUE(taken) << taken.error();
  // Has to stop the test on a mismatch, as the loop uses the same index in both lists.
  ASSERT_EQ(taken->size(), kept->size());
  for (std::size_t i = 0; i < kept->size(); ++i) {
    EXPECT_EQ((*taken)[i].role, (*kept)[i].role);
    EXPECT_EQ((*taken)[i].content, (*kept)[i].content);
    EXPECT_EQ((*taken)[i].created_at, (*kept)[i].created_at);
    EXPECT_EQ((*taken)[i].other, (*kept)[i].other);
  }
  // Crosses the two paths, the direct text of the taken messages against the dump of the kept
  // ones, so a difference in reading or in writing shows here.
  EXPECT_EQ(chat_messages_to_json(*taken), json::dump(write_chat_messages(*kept)));
  EXPECT_EQ(chat_messages_to_json({}), "[]");
  auto refused = parse_chat_messages(std::vector<Json>{stored[0], parse(R"({"content":1})")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "historique illisible : missing field `role`");
}

TEST(ChatMessages, OneBadElementFailsTheWholeList) {
  const struct {
    const char* element;
    const char* error;
  } cases[] = {
      {R"({"content":"sans rôle"})", "historique illisible : missing field `role`"},
      {R"({"role":5})", "historique illisible : invalid type: integer `5`, expected a string"},
      {R"({"role":"user","created_at":"hier"})",
       "historique illisible : invalid type: string \"hier\", expected f64"},
      {R"("texte")", "historique illisible : invalid type: string \"texte\", expected struct ChatMessage"},
      {R"([1,2])", "historique illisible : invalid type: sequence, expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // The bad element follows a readable one, so a reader that returned what it had so far would
    // fail the check below.
    auto r = parse_chat_messages({parse(R"({"role":"user","content":"ok"})"), parse(c.element)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(StoredMessages, MetadataStaysWithTheStore) {
  // id, created_at and feedback are dropped, while role, is_error and content stay. A value that
  // is not an object gives an empty object, not an error.
  EXPECT_EQ(strip_message_metadata(parse(R"({"role":"tool","id":4,"created_at":1,"feedback":"up",
                                             "is_error":true,"content":"x"})")),
            parse(R"({"role":"tool","is_error":true,"content":"x"})"));
  EXPECT_EQ(strip_message_metadata(Json("texte")), Json::object());
  EXPECT_EQ(stored_role(parse(R"({"role":"assistant"})")), "assistant");
  // A role that is not text, or a value that is not an object, falls back to "user".
  EXPECT_EQ(stored_role(parse(R"({"role":3})")), "user");
  EXPECT_EQ(stored_role(Json::array()), "user");
}

TEST(Scope, CopiesTheProjectFields) {
  platform::SessionInfo p;
  p.id = "p1";
  p.name = "Projet";
  p.storage = "local";
  p.wrapped_key = "telv1:abc";
  const HistoryScope s = history_scope_of_project(p);
  EXPECT_EQ(s.session_id, "p1");
  EXPECT_EQ(s.storage, "local");
  EXPECT_EQ(s.wrapped_key, "telv1:abc");
}

TEST(Times, ClockBeforeTheEpochReadsZero) {
  // A negative reading is raised to zero, while 12.5 passes through with its fraction.
  FakeClock clock(-5.0);
  EXPECT_EQ(history_now(clock), 0.0);
  clock.set_unix(12.5);
  EXPECT_EQ(history_now(clock), 12.5);
  EXPECT_TRUE(number_or_null(std::numeric_limits<double>::quiet_NaN()).is_null());
}

TEST(ConversationInfos, ReadingRules) {
  // Has no braces, so that each case can append members and close the object. The integer
  // updated_at shows that the f64 fields accept whole numbers.
  const std::string base = R"("id":"c1","title":"T","created_at":1.5,"updated_at":2)";
  // message_count may be left out, but when present it must be written as an integer: 3.0 and 1e2
  // are refused though their values are whole, and null does not count as absent.
  // 9223372036854775808 is 2^63, one above the i64 maximum, hence "invalid value" and not "invalid
  // type". When several members are absent, as in {"title":"T"}, id is the one reported.
  const struct {
    std::string record;
    const char* error;  // nullptr: read
  } cases[] = {
      {"{" + base + "}", nullptr},
      {"{" + base + R"(,"message_count":3,"estimated_cost_eur":1,"other":[1]})", nullptr},
      {"{" + base + R"(,"message_count":3.0})",
       "conversations illisibles : invalid type: floating point `3.0`, expected i64"},
      {"{" + base + R"(,"message_count":1e2})",
       "conversations illisibles : invalid type: floating point `100.0`, expected i64"},
      {"{" + base + R"(,"message_count":null})",
       "conversations illisibles : invalid type: null, expected i64"},
      {"{" + base + R"(,"message_count":9223372036854775808})",
       "conversations illisibles : invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + base + R"(,"estimated_cost_eur":"1"})",
       "conversations illisibles : invalid type: string \"1\", expected f64"},
      {R"({"id":"c1","title":"T","updated_at":2})",
       "conversations illisibles : missing field `created_at`"},
      {R"({"title":"T"})", "conversations illisibles : missing field `id`"},
      {R"({"id":7,"title":"T","created_at":1,"updated_at":2})",
       "conversations illisibles : invalid type: integer `7`, expected a string"},
      {R"({"id":"c1","title":null,"created_at":1,"updated_at":2})",
       "conversations illisibles : invalid type: null, expected a string"},
      {R"(["c1","T",1,2])",
       "conversations illisibles : invalid type: sequence, expected struct ConversationInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = conversation_infos_from_json({parse(c.record)});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ConversationInfos, DefaultsAndTheWrittenForm) {
  // The first record has its members in another order and leaves out the count and the cost; the
  // second carries a session_id, which does not reach the written form.
  auto infos = conversation_infos_from_json(
      {parse(R"({"updated_at":2,"title":"Été","id":"b","created_at":1})"),
       parse(R"({"id":"a","title":"","created_at":3,"updated_at":4,"message_count":2,
                  "estimated_cost_eur":0.75,"session_id":"p"})")});
  ASSERT_TRUE(infos) << infos.error();
  EXPECT_EQ((*infos)[0].message_count, 0);
  EXPECT_EQ((*infos)[0].estimated_cost_eur, 0.0);
  // Whole times come out as 1.0 and 2.0 because they are held as doubles, while the count stays an
  // integer. The list keeps the order it was given, b before a.
  EXPECT_EQ(json::dump(write_conversation_infos(*infos)),
            R"([{"id":"b","title":"Été","created_at":1.0,"updated_at":2.0,"message_count":0,)"
            R"("estimated_cost_eur":0.0},{"id":"a","title":"","created_at":3.0,"updated_at":4.0,)"
            R"("message_count":2,"estimated_cost_eur":0.75}])");
}

}  // namespace
}  // namespace telva::history
