// Problem reports: the body sent for each situation of the application, and the reply's number.
#include <gtest/gtest.h>

#include "shell/bug_report.hpp"
#include "shell/projects_fixture.hpp"

namespace telva::shell::test {
namespace {

// On a system or processor not listed here, the matching check is left out at compile time.
TEST(BugReport, TheRunningBuildNamesItsOwnSystem) {
#if defined(__linux__)
  EXPECT_EQ(build_os(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(build_arch(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_arch(), "aarch64");
#endif
}

class BugReportTest : public ProjectsTest {
 protected:
  // The body that reached the platform, as its raw text.
  std::string sent_body() {
    // Exactly one report is expected since the fake was last reset. A missing one yields an empty
    // string, so the caller's comparison fails without reading from an empty list.
    auto posts = fake().requests_to("/bug-reports");
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? std::string() : posts.back().body;
  }

  Json context(Json extra = Json::object()) {
    Json c = {{"app_version", "9.9.9-test"},
              {"arch", std::string(build_arch())},
              {"os", std::string(build_os())}};
    // An extra entry would overwrite a fixed one of the same name, so the cases pass only keys
    // other than app_version, arch and os.
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
};

// Each case sets the current project and conversation, calls report_bug and compares the whole
// body. The message id is kept for "server" and "plain" storage and sent as null for "local",
// "none" or no project. Without a project the conversation id is null too, even though "c1" is
// set.
TEST_F(BugReportTest, BodiesFollowTheCurrentProjectAndTheArguments) {
  platform::SessionInfo project{"p1", "Projet", "", "read_only", 0, 0, "m-1", "server", "wk"};
  // These two facts come from the open project, so the case without a project expects neither of
  // them.
  const Json project_context = {{"model", "m-1"}, {"project_kind", "read_only"}};
  // The arguments also cover values that must be normalised: a null or absent comment becomes "",
  // and a null or empty excerpt is left out. The id 9223372036854775807 is the largest 64-bit
  // signed integer; passing through a double would round it up by one, so it must stay an integer
  // throughout.
  const struct {
    const char* name;
    std::optional<std::string> storage;  // none: no current project
    std::optional<std::string> conversation;
    std::string args;
    Json expected;
  } cases[] = {
      {"no project",
       std::nullopt,
       "c1",
       R"({"error":"E","source":"chat","messageId":5,"details":{"index_failures":["a : b"]}})",
       {{"comment", ""},
        {"context", context({{"index_failures", {"a : b"}}})},
        {"conversation_id", nullptr},
        {"error", "E"},
        {"message_id", nullptr},
        {"session_id", nullptr},
        {"source", "chat"}}},
      {"server project",
       "server",
       "c1",
       R"({"error":"E","comment":"Merci","source":"chat","messageId":-5,"excerpt":[{"role":"user"}]})",
       {{"comment", "Merci"},
        {"context", context(project_context)},
        {"conversation_id", "c1"},
        {"error", "E"},
        {"excerpt", {{{"role", "user"}}}},
        {"message_id", -5},
        {"session_id", "p1"},
        {"source", "chat"}}},
      {"plain project keeps the message id",
       "plain",
       std::nullopt,
       R"({"error":"E","source":"folder","messageId":9223372036854775807,"excerpt":[]})",
       {{"comment", ""},
        {"context", context(project_context)},
        {"conversation_id", nullptr},
        {"error", "E"},
        {"message_id", INT64_MAX},
        {"session_id", "p1"},
        {"source", "folder"}}},
      {"local project drops it",
       "local",
       "c2",
       R"({"error":"E","source":"chat","messageId":5,"comment":null,"excerpt":null})",
       {{"comment", ""},
        {"context", context(project_context)},
        {"conversation_id", "c2"},
        {"error", "E"},
        {"message_id", nullptr},
        {"session_id", "p1"},
        {"source", "chat"}}},
      {"memory project drops it", "none", "c2", R"({"error":"E","source":"chat","messageId":5})",
       {{"comment", ""},
        {"context", context(project_context)},
        {"conversation_id", "c2"},
        {"error", "E"},
        {"message_id", nullptr},
        {"session_id", "p1"},
        {"source", "chat"}}},
      {"details never replace the fixed facts",
       "server",
       std::nullopt,
       R"({"error":"E","source":"index","details":{"os":"macos","arch":"aarch64","app_version":"0","model":"x","project_kind":"y","zz":1}})",
       {{"comment", ""},
        {"context", context({{"model", "m-1"}, {"project_kind", "read_only"}, {"zz", 1}})},
        {"conversation_id", nullptr},
        {"error", "E"},
        {"message_id", nullptr},
        {"session_id", "p1"},
        {"source", "index"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sent_body counts requests, so a report left over from the previous case would break it. The
    // token is asked for after the reset, so it belongs to the fresh state.
    fake().reset();
    token_ = fake().token_for("marie");
    set_failing({});
    if (c.storage) {
      project.storage = *c.storage;
      open_project(project);
    } else {
      state().project.set(nullptr);
    }
    // This is set after the project is opened or cleared, so the case's own value is the one in
    // force when the report is sent.
    state().conversation_id.set(c.conversation);
    auto reply = h_.call("report_bug", c.args);
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, "1");
    // Generic value: keys in byte order, excerpt only when it has elements.
    EXPECT_EQ(sent_body(), json::dump(c.expected));
  }
}

TEST_F(BugReportTest, TheAnswerIsTheReportsNumber) {
  // Only an integer id that fits a signed 64-bit value counts as a number: -7 is accepted, but
  // "42" in quotes, 4.5 and 9223372036854775808, one above the maximum, are not. Status 201 is
  // accepted like 200. Refusals, an unreadable reply and a cut connection each have their own
  // message.
  const struct {
    const char* name;
    Action action;
    std::string expected;  // the answer's body
    bool ok;
  } cases[] = {
      {"integer", Action::reply(200, {{"id", 42}}), "42", true},
      {"negative", Action::reply(201, {{"id", -7}, {"x", 1}}), "-7", true},
      {"number in text", Action::reply(200, {{"id", "42"}}), std::string(msg::kNoBugReportNumber), false},
      {"fraction", Action::reply(200, {{"id", 4.5}}), std::string(msg::kNoBugReportNumber), false},
      {"beyond i64", Action::reply_raw(200, R"({"id":9223372036854775808})"),
       std::string(msg::kNoBugReportNumber), false},
      {"missing", Action::reply(200, Json::object()), std::string(msg::kNoBugReportNumber), false},
      {"not an object", Action::reply(200, {42}), std::string(msg::kNoBugReportNumber), false},
      {"not JSON", Action::reply_raw(200, "ok"), "réponse de la gateway illisible : ", false},
      {"refused", Action::reply(413, {{"error", "trop long"}}), "413 Payload Too Large : trop long",
       false},
      {"expired", Action::reply(401, Json::object()), "non authentifié", false},
      {"cut", Action::partial(), "envoi du signalement : ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().add_rule(Match::path("POST", "/bug-reports"), c.action);
    auto reply = h_.call("report_bug", R"({"error":"E","source":"chat"})");
    EXPECT_EQ(reply.ok, c.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test. Some expected
    // messages end in " : " and give only the fixed part, leaving the detail after it unchecked.
    EXPECT_EQ(reply.body.rfind(c.expected, 0), 0u) << reply.body;
    if (c.ok) {
      // A successful answer must match in full, because the prefix test alone would accept "420"
      // for "42".
      EXPECT_EQ(reply.body, c.expected);
    }
  }
}

}  // namespace
}  // namespace telva::shell::test
