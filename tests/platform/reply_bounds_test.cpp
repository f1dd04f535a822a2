// Replies as large as their route lets them be, read where memory is short: each route reads
// its reply up to what the route holds, and a reply just under that bound whose reading would
// cost too much memory is answered with the route's error text, within a bounded amount of
// memory and without ending the process.
#include <gtest/gtest.h>

#include <functional>

#include "agent/agent_context.hpp"
#include "agent/agent_loop.hpp"
#include "agent/model_call.hpp"
#include "files/gateway_client.hpp"
#include "history/messages.hpp"
#include "platform/operations.hpp"
#include "platform/records.hpp"
#include "platform/routes.hpp"
#include "platform/signin.hpp"
#include "shell/app_state.hpp"
#include "support/fake_platform.hpp"
#include "support/memory_limit.hpp"
#include "test_device.hpp"

namespace telva::platform {
namespace {

using testing::Action;
using testing::Match;

constexpr std::size_t MiB = std::size_t{1} << 20;

// `[{},{},…]` of exactly `bytes` bytes: of all JSON texts, the one that costs the most memory
// per byte once read (some 27 times its size).
std::string empty_objects(std::size_t bytes) {
  std::string out = "[{}";
  out.reserve(bytes);
  while (out.size() + 4 <= bytes) out += ",{}";
  out.resize(bytes - 1, ' ');
  out += ']';
  return out;
}

std::string answer_of(const Result<std::vector<SessionInfo>>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<Json>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<std::vector<Json>>& r) { return r ? "ok" : r.error(); }
std::string answer_of(const Result<std::optional<Json>>& r) { return r ? "ok" : r.error(); }

class ReplyBounds : public testing::FakePlatformTest {};

TEST_F(ReplyBounds, AReplyJustUnderItsBoundIsRefusedWithinBoundedMemory) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::size_t bound;
    // What memory the reading may take beyond the body (also the address-space budget).
    std::size_t budget;
    std::function<std::string(const PlatformClient&)> send;
  };
  const Case cases[] = {
      {"a list", "GET", "/sessions", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) { return answer_of(fetch_sessions(p, "tok")); }},
      {"a record", "GET", "/account", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) { return answer_of(request_account(p, "tok")); }},
      {"an organisation request", "GET", "/organization/keys", 4 * MiB, 96 * MiB,
       [](const PlatformClient& p) {
         return answer_of(org_request(p, "tok", "GET", "/organization/keys"));
       }},
      {"a conversation's messages, pictures included", "GET",
       "/sessions/p1/conversations/c1/messages", 128 * MiB, 512 * MiB,
       [](const PlatformClient& p) {
         RouteArgs args;
         args.ids = {"p1", "c1"};
         return answer_of(call_route(p, RouteId::messages_list, "tok", args, read_value_list));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    fake().add_rule(Match::path(c.method, c.path), Action::reply_raw(200, empty_objects(c.bound)));
    const std::string base_url = fake().base_url();
    const std::size_t allowed = testing::allowed_growth(c.bound + c.budget);
    const auto run = testing::run_with_memory_limit(allowed, [&] {
      return c.send(test::device_platform(base_url));
    });
    EXPECT_TRUE(run.returned) << testing::describe(run);
    if (!run.returned) continue;
    EXPECT_EQ(run.answer.rfind("réponse de la gateway illisible : ", 0), 0u) << run.answer;
    EXPECT_LE(run.peak_growth, allowed) << testing::describe(run);
    EXPECT_EQ(fake().requests().size(), 1u);
  }
}

// The longest run of `c` in `text`.
std::size_t longest_run(std::string_view text, char c) {
  std::size_t best = 0, run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A value far longer than any reply needs, inside a body under its route's bound: the error
// says what is wrong and where, quotes a few dozen characters of the value at most, and the
// reading costs a bounded amount of memory beyond the body (one reading, the number refused
// where it starts). A number of exactly the longest length a reply may hold is read, wherever
// it stands; one character more is refused where it starts, the end of the text included.
TEST_F(ReplyBounds, AnOversizedValueIsNamedWithoutBeingQuoted) {
  const std::string base_url = fake().base_url();
  Env env = test::device_env();
  env.set("AUTH_PROXY_URL", base_url);
  auto built = agent::build_agent_context("", "discussion", "/tmp/app", "p1", "modele-x",
                                          {.env = env});
  ASSERT_TRUE(built) << built.error();
  const agent::AgentContext ctx = std::move(*built);
  const auto model_answer = [&ctx, &env](const PlatformClient&) {
    agent::ModelMessages messages;
    messages.push_back(Json{{"role", "user"}, {"content", "Bonjour"}});
    auto r = agent::call_chat_model(ctx, messages, "tok", {}, false, {.env = env});
    return r ? std::string("ok") : r.error();
  };
  const auto sessions = [](const PlatformClient& p) { return answer_of(fetch_sessions(p, "tok")); };
  const auto record = [](const PlatformClient& p) { return answer_of(request_account(p, "tok")); };
  const auto messages = [](const PlatformClient& p) {
    return answer_of(history::server_load_messages(p, "tok", "p1", "c1"));
  };
  const auto values = [](const PlatformClient& p) {
    RouteArgs args;
    args.ids = {"p1", "c1"};
    return answer_of(call_route(p, RouteId::messages_list, "tok", args, read_value_list));
  };
  const std::string session_head =
      R"([{"id":"p","name":"n","working_dir":"","kind":"discussion","created_at":)";
  // Some 400 000 numbers, then a number of `length` characters ("0.333…").
  std::string many_numbers = "[";
  for (int i = 0; i < 400'000; ++i) many_numbers += "1,";
  const auto fraction = [](std::size_t length) { return "0." + std::string(length - 2, '3'); };
  const auto too_long_at = [](std::size_t column) {
    return "réponse de la gateway illisible : number too long (more than 100 characters) at "
           "line 1 column " + std::to_string(column);
  };

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    char filler;                 // the character the value is made of
    std::size_t budget;          // memory the reading may take beyond the body
    std::function<std::string(const PlatformClient&)> send;
    std::string expected;        // what the answer must be, up to the position
  };
  const Case cases[] = {
      {"a long number in a model reply", "POST", "/v1/chat/completions",
       R"({"choices":[{"message":{"role":"assistant","content":)" + std::string(15 * MiB, '9') +
           "}}]}",
       '9', 64 * MiB, model_answer,
       "réponse du modèle illisible : number too long (more than 100 characters) at line 1 "
       "column 54"},
      {"a long number in a conversation's messages", "GET",
       "/sessions/p1/conversations/c1/messages", "[" + std::string(120 * MiB, '7') + "]", '7',
       256 * MiB, messages,
       "réponse de la gateway illisible : number too long (more than 100 characters) at line 1 "
       "column 2"},
      {"a long string with a raw line feed", "GET", "/sessions",
       session_head + "1.5,\"model\":\"" + std::string(3 * MiB, 'x') + "\n\"}]", 'x', 64 * MiB,
       sessions,
       "réponse de la gateway illisible : syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: "},
      {"a long string where a number belongs", "GET", "/sessions",
       session_head + "\"" + std::string(3 * MiB, 'x') + "\"}]", 'x', 64 * MiB, sessions,
       "réponse de la gateway illisible : invalid type: string \""},
      {"a number as long as a reply's may be, inside a large array", "GET",
       "/sessions/p1/conversations/c1/messages", many_numbers + fraction(100) + ",1]", '3',
       64 * MiB, values, "ok"},
      {"a number one character longer, inside a large array", "GET",
       "/sessions/p1/conversations/c1/messages", many_numbers + fraction(101) + ",1]", '3',
       64 * MiB, values, too_long_at(many_numbers.size() + 1)},
      {"a number one character longer, last of a text that ends without its bracket", "GET",
       "/sessions/p1/conversations/c1/messages", many_numbers + fraction(101), '3', 64 * MiB,
       values, too_long_at(many_numbers.size() + 1)},
      {"a deep nesting", "GET", "/account", std::string(4 * MiB - 1, '['), '[', 64 * MiB, record,
       "réponse de la gateway illisible : recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().reset();
    fake().add_rule(Match::path(c.method, c.path), Action::reply_raw(200, c.body));
    const std::size_t allowed = testing::allowed_growth(c.body.size() + c.budget);
    const auto run = testing::run_with_memory_limit(allowed, [&] {
      return c.send(test::device_platform(base_url));
    });
    EXPECT_TRUE(run.returned) << testing::describe(run);
    if (!run.returned) continue;
    const std::string& answer = run.answer;
    EXPECT_TRUE(answer.starts_with(c.expected)) << answer.substr(0, 400);
    EXPECT_LE(answer.size(), 400u) << answer.substr(0, 400);
    EXPECT_LE(longest_run(answer, c.filler), 40u) << answer.substr(0, 400);
    EXPECT_LE(run.peak_growth, allowed) << testing::describe(run);
    EXPECT_EQ(fake().requests().size(), 1u);
  }
}

// JSON that came from outside inside a reply or over the bridge: the arguments of a tool call
// (a string of the model's reply, read again as JSON) and a message of the bridge are read with
// the replies' bounds, so the largest of them is refused within a bounded amount of memory
// beyond its text, with a short error that says why.
TEST(OutsideJsonBounds, ToolArgumentsAndBridgeMessagesAreReadWithinBoundedMemory) {
  const std::size_t size = 15 * MiB;
  const auto tool_arguments = [](const std::string& text) {
    auto read = agent::parse_tool_arguments("write_file", text, "tool_calls");
    return read ? std::string("ok") : read.error().text;
  };
  const auto bridge_message = [](const std::string& text) {
    const shell::WorkingFolderSlot no_folder;
    auto response = files::handle_gateway_request(text, no_folder);
    return response.error.value_or("ok");
  };
  const auto inside = [](std::string head, std::string body, std::string tail) {
    return head + body + tail;
  };
  struct Case {
    const char* what;
    std::string text;
    std::function<std::string(const std::string&)> read;
    std::string expected;  // what the answer must begin with
  };
  const Case cases[] = {
      {"tool arguments of empty objects",
       inside(R"({"path":"a.txt","content":)", empty_objects(size), "}"), tool_arguments,
       "arguments JSON invalides : too many values (more than 524288)"},
      {"tool arguments with a long number",
       inside(R"({"path":)", std::string(size, '9'), "}"), tool_arguments,
       "arguments JSON invalides : number too long (more than 100 characters) at line 1 "
       "column 9"},
      {"a bridge message of empty objects",
       inside(R"({"id":"1","method":"write","params":)", empty_objects(size), "}"), bridge_message,
       "requête invalide : too many values (more than 524288)"},
      {"a bridge message with a long number",
       inside(R"({"id":)", std::string(size, '7'), "}"), bridge_message,
       "requête invalide : number too long (more than 100 characters) at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t allowed = testing::allowed_growth(c.text.size() + 96 * MiB);
    const auto run = testing::run_with_memory_limit(allowed, [&] { return c.read(c.text); });
    EXPECT_TRUE(run.returned) << testing::describe(run);
    if (!run.returned) continue;
    EXPECT_TRUE(run.answer.starts_with(c.expected)) << run.answer.substr(0, 400);
    EXPECT_LE(run.answer.size(), 400u) << run.answer.substr(0, 400);
    EXPECT_LE(run.peak_growth, allowed) << testing::describe(run);
  }
}

// One byte more and the transfer stops: the route's context and the transport's text.
TEST_F(ReplyBounds, OneByteOverTheBoundIsRefusedByTheTransport) {
  const PlatformClient platform = test::device_platform(fake().base_url());
  const std::string over(4 * MiB + 1, ' ');
  fake().add_rule(Match::path("GET", "/sessions"), Action::reply_raw(200, over));
  fake().add_rule(Match::path("GET", "/workflows/shared"), Action::reply_raw(200, over));
  const std::string cause = " (cause : réponse de plus de 4194304 octets)";
  EXPECT_EQ(answer_of(fetch_sessions(platform, "tok")),
            "connexion à la gateway : échec de la lecture de la réponse à GET " +
                fake().url("/sessions") + cause);
  EXPECT_EQ(answer_of(org_request(platform, "tok", "GET", "/workflows/shared")),
            "connexion à la gateway : échec de la lecture de la réponse à GET " +
                fake().url("/workflows/shared") + cause);
}

}  // namespace
}  // namespace telva::platform
