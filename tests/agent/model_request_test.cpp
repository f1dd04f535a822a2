/*
 * Covers the steps between a turn's message list and the text posted to the model. Trimming takes
 * a list and a token budget and returns a shortened copy, in which old tool results give way to a
 * placeholder and failures are kept or cut. The budget itself comes from the model's input window
 * less fixed reserves and the size of the tool definitions. The last test holds the request body
 * to the exact text that dumping one whole JSON object would give.
 */
#include "agent/model_request.hpp"

#include <gtest/gtest.h>

#include "agent/approval.hpp"
#include "agent/history_messages.hpp"
#include "agent/model_limits.hpp"
#include "agent/token_estimate.hpp"
#include "agent/tool_catalogue.hpp"
#include "agent/tool_results.hpp"

namespace telva::agent {
namespace {

const std::string kPlaceholderText(kContextPlaceholder);

// Results built with ids of equal length and the same size have the same shape, which lets the
// saving measured on "a" stand for "d" as well.
Json tool(const std::string& id, std::size_t size) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::string(size, 'r')}};
}

TEST(ContextTrimming, ReplacesOldestToolResultsUntilItFits) {
  ModelMessages messages;
  messages.push_back(Json{{"role", "system"}, {"content", std::string(500, 's')}});
  messages.push_back(tool("a", 2000));
  messages.push_back(Json{{"role", "assistant"}, {"content", std::string(2000, 'x')}});
  messages.push_back(Json{{"role", "tool"}, {"tool_call_id", "b"}, {"content", kPlaceholderText}});
  messages.push_back(Json{{"role", "tool"}, {"tool_call_id", "c"}});  // no content: qualifies
  messages.push_back(tool("d", 2000));
  messages.push_back(tool("e", 2000));
  const Json original = messages.to_json();

  auto contents = [](const ModelMessages& m) {
    std::vector<std::string> out;
    for (const auto& x : m) {
      auto c = x.find("content");
      out.push_back(c == x.end() ? "<none>" : c->is_string() && *c == kPlaceholderText ? "P" : "full");
    }
    return out;
  };
  const std::uint64_t total = messages.total_estimate();
  // What replacing "a" saves. A budget of total - saved_one - 1 is therefore still one token short
  // after that first replacement, which forces the trimming to go on to "c" and then "d".
  const std::uint64_t saved_one = estimate_tokens(tool("a", 2000)) -
                                  estimate_tokens(Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", kPlaceholderText}});
  using V = std::vector<std::string>;
  struct Case {
    std::uint64_t budget;
    V expected;
  };
  // A budget equal to the total counts as fitting; one token less costs the oldest result.
  // Replacement runs from the oldest on and stops as soon as the list fits, so "e" survives until
  // the budget is 0.
  const Case cases[] = {
      {total, {"full", "full", "full", "P", "<none>", "full", "full"}},
      {total - 1, {"full", "P", "full", "P", "<none>", "full", "full"}},
      // The second replacement is the message without content (it grows a little), then d.
      {total - saved_one - 1, {"full", "P", "full", "P", "P", "P", "full"}},
      // Nothing left to replace: the list goes out over budget, other roles untouched.
      {0, {"full", "P", "full", "P", "P", "P", "P"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contents(trim_to_budget(messages, c.budget)), c.expected) << c.budget;
  }
  EXPECT_EQ(messages.to_json(), original);  // the loop's list is never changed
  // Members other than the content stay.
  const auto trimmed = trim_to_budget(messages, 0);
  EXPECT_EQ(trimmed[1], (Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", kPlaceholderText}}));
}

// A result that says the call failed, was refused or was interrupted never gives way to the
// placeholder, which tells the model that the action took place: it stays as it is, or is cut
// when long, and still says that it failed. Successes around it are trimmed as before.
TEST(ContextTrimming, AResultThatDidNotSucceedNeverBecomesThePlaceholder) {
  const std::string disk_full =
      "Erreur : écriture impossible de rapport.docx : plus de place sur le disque";
  // Cut by characters, not bytes: "é" takes two.
  std::string long_error = "Erreur : ";
  for (std::size_t i = 0; i < 3 * kKeptFailureChars; ++i) long_error += "é";
  // The prefix "Erreur : " is 9 characters and 9 bytes, so the other kKeptFailureChars - 9
  // characters are "é" at two bytes each. A cut by bytes would keep about half as many and could
  // split one.
  const std::string kept_start =
      "Erreur : " + long_error.substr(9, 2 * (kKeptFailureChars - 9));
  struct Case {
    const char* name;
    std::string content;
    std::string sent;
  };
  const Case cases[] = {
      {"failed write", disk_full, disk_full},
      {"long failure, cut",
       long_error,
       kept_start + std::string(kCutFailureNote)},
      {"refused by the user", std::string(kRefusedByUser), std::string(kRefusedByUser)},
      {"read-only project", std::string(kRefusedReadOnly), std::string(kRefusedReadOnly)},
      {"interrupted turn", std::string(kInterruptedToolResult), std::string(kInterruptedToolResult)},
      {"success", std::string(4000, 'r'), kPlaceholderText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelMessages messages;
    messages.push_back(Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", c.content}});
    // A long success after the case's message shows that trimming carries on past a failure it has
    // to keep.
    messages.push_back(tool("b", 4000));
    const auto trimmed = trim_to_budget(messages, 0);
    EXPECT_EQ(trimmed[0], (Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", c.sent}}));
    EXPECT_EQ(trimmed[1]["content"], kPlaceholderText);
  }
}

TEST(ContextTrimming, BudgetWithTheDefaults) {
  AgentContext ctx;
  ctx.tools = build_tool_catalogue({.has_folder = true, .kind = "unrestricted"});
  // The budget subtracts ctx.tools_tokens, so the sum is filled in here from the same catalogue.
  for (const auto& t : ctx.tools) ctx.tools_tokens += estimate_tokens(t);
  Env env;
  // The window less the two reserves is 262144 - 16384 - 35000 = 210760 tokens, before the tools
  // are taken off.
  EXPECT_EQ(context_budget(ctx, model_input_window(env)), 262144u - 16384u - 35000u - ctx.tools_tokens);
  // With a window of 0 the reserves exceed it. The result has to stop at 0, as an unsigned
  // subtraction would wrap to a huge budget.
  env.set("MODEL_CONTEXT_TOKENS", "0");
  EXPECT_EQ(context_budget(ctx, model_input_window(env)), 0u);
}

TEST(ChatRequestBody, SameTextAsTheWholeObjectWritten) {
  ModelMessages messages;
  messages.push_back(Json{{"role", "system"}, {"content", "é\n\"x\""}});
  messages.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "q"}}})}});
  const std::vector<Json> tools = {tool_definition("search_web", "d", path_only_schema())};
  const std::vector<Json> no_tools;
  const Json nudge = Json{{"role", "user"}, {"content", kFinalAnswerNudge}};

  // Eight combinations of forced, tools and an empty list, because each one changes which members
  // or separators appear in the text.
  for (bool forced : {false, true}) {
    for (const auto* offered : {&tools, &no_tools}) {
      for (bool empty : {false, true}) {
        ModelMessages sent = empty ? ModelMessages() : messages;
        const std::string body = chat_request_body({.model = "deepseek-v4.1-flash",
                                                    .messages = &sent,
                                                    .tools = offered,
                                                    .forced = forced,
                                                    .max_tokens = 16384,
                                                    .temperature = 0.7});
        Json expected = {{"max_tokens", 16384}, {"model", "deepseek-v4.1-flash"}, {"temperature", 0.7}};
        expected["messages"] = sent.to_json();
        // The nudge goes after the messages in the body alone, even when the list is empty; the
        // list passed in does not receive it.
        if (forced) expected["messages"].push_back(nudge);
        if (!offered->empty()) {
          expected["tools"] = *offered;
          // "tool_choice" appears only when tools are offered as well, so a forced request without
          // tools carries neither member.
          if (forced) expected["tool_choice"] = "none";
        }
        EXPECT_EQ(body, json::dump(expected)) << forced << offered->size() << empty;
        EXPECT_TRUE(json::parse_value(body)) << body;
      }
    }
  }
  // Key order of a full body.
  ModelMessages one;
  one.push_back(Json{{"role", "user"}, {"content", "q"}});
  // Keys come out in alphabetical order, and the temperature given as 2 is written 2.0 because it
  // is a floating-point value.
  EXPECT_EQ(chat_request_body({.model = "m", .messages = &one, .tools = &tools, .forced = true,
                               .max_tokens = 5, .temperature = 2}),
            "{\"max_tokens\":5,\"messages\":[{\"content\":\"q\",\"role\":\"user\"},{\"content\":\"" +
                std::string(kFinalAnswerNudge) +
                "\",\"role\":\"user\"}],\"model\":\"m\",\"temperature\":2.0,\"tool_choice\":\"none\","
                "\"tools\":" + json::dump(Json(tools)) + "}");
}

}  // namespace
}  // namespace telva::agent
