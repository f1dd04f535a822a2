/*
 * Checks how a stored conversation becomes the message list sent to the model.
 * history_to_model_messages filters and repairs the stored entries, capping long tool results and
 * limiting images; select_history then cuts that list into turns and picks those that fit a token
 * budget; append_history_messages adds the selection to an output list, shortening repeated
 * workflow text. The tests feed JSON literals through these steps and compare whole message lists,
 * so order and count matter as much as content. Token limits are computed with the same estimator
 * as the code under test, not written as fixed numbers.
 */
#include "agent/history_messages.hpp"

#include <gtest/gtest.h>

#include "agent/token_estimate.hpp"
#include "agent/tool_results.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

// Throws on bad JSON, so a typo in a test literal fails that test with the parser's message and
// the text instead of comparing against a wrong value.
Json parse(const std::string& text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error(v.error() + " in " + text);
  return *v;
}

// The range-for keeps the temporary returned by parse alive until the loop ends, and push_back
// copies each element out of it.
std::vector<Json> parse_list(const std::string& text) {
  std::vector<Json> out;
  for (auto& m : parse(text)) out.push_back(m);
  return out;
}

const std::string kPlaceholder = std::string(kInterruptedToolResult);

Json placeholder(const char* id) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", kPlaceholder}};
}

TEST(HistoryToModel, PairsResultsWithPendingCalls) {
  struct Case {
    const char* name;
    std::string stored;
    Json expected;
  };
  // Two open calls, a and b, the same as the stored message of the first two cases: the assistant
  // message itself must come through unchanged, with the missing results added after it.
  const Json call_a = parse(R"({"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"x","arguments":"{}"}},{"id":"b","function":{"name":"y","arguments":"{}"}}]})");
  // Calls stay pending until the next non-tool message or the end of the list; whatever is still
  // open then gets a placeholder, in call order. Stored extras such as is_error and created_at are
  // dropped. In the third case only "a" counts as a call id, since the other entries have no id,
  // are not objects or have a numeric id, so no placeholder follows although tool_calls is kept as
  // stored.
  const Case cases[] = {
      {"second call left without result before the next question",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"x","arguments":"{}"}},{"id":"b","function":{"name":"y","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"a","content":"ok","is_error":false,"id":"m2","created_at":1.5},
           {"role":"user","content":"suite"}])",
       Json::array({call_a, Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ok"}},
                    placeholder("b"), Json{{"role", "user"}, {"content", "suite"}}})},
      {"calls without results at the end",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"x","arguments":"{}"}},{"id":"b","function":{"name":"y","arguments":"{}"}}]}])",
       Json::array({call_a, placeholder("a"), placeholder("b")})},
      {"orphan, duplicate and late results dropped",
       R"([{"role":"tool","tool_call_id":"zz","content":"orphelin"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"a"},{"nope":1},"b",{"id":7}]},
           {"role":"tool","tool_call_id":"a","content":"premier"},
           {"role":"tool","tool_call_id":"a","content":"doublon"},
           {"role":"user","content":"q"},
           {"role":"tool","tool_call_id":"a","content":"après la question"}])",
       parse(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a"},{"nope":1},"b",{"id":7}]},
                 {"role":"tool","tool_call_id":"a","content":"premier"},
                 {"role":"user","content":"q"}])")},
      {"roles the model does not understand, and malformed entries",
       R"([3,"x",{"content":"sans rôle"},{"role":5},{"role":"system","content":"s"},
           {"role":"error","content":"Traitement annulé."},{"role":"approval","approved":true},
           {"role":"Assistant","content":"casse"},
           {"role":"assistant","reasoning_content":"r","feedback":1,"is_error":true}])",
       parse(R"([{"role":"assistant","content":null,"reasoning_content":"r"}])")},
      {"a call id repeated in one reply is answered once",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"a"},{"id":"a"}]},
           {"role":"tool","tool_call_id":"a","content":"r"}])",
       parse(R"([{"role":"assistant","content":"","tool_calls":[{"id":"a"},{"id":"a"}]},
                 {"role":"tool","tool_call_id":"a","content":"r"}])")},
      {"a result without id answers a call whose id is empty; non-text content becomes null",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":""}]},
           {"role":"tool","content":{"x":1}}])",
       parse(R"([{"role":"assistant","content":"","tool_calls":[{"id":""}]},
                 {"role":"tool","content":null}])")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_to_model_messages(parse_list(c.stored)).to_json(), c.expected) << c.name;
  }
}

// Five user messages, each followed by an assistant reply, give ten output messages. Messages 1
// and 2 lose their images to a note; 3, 4 and 5 get content parts.
TEST(HistoryToModel, OnlyTheThreeLatestUserMessagesKeepTheirImages) {
  std::vector<Json> stored;
  for (int i = 1; i <= 5; ++i) {
    // Texts 1 and 5 are empty to cover both sides of the limit: an old message reduced to the
    // note, and a recent one that gets a default sentence before its image.
    const std::string text = i == 1 || i == 5 ? "" : "photo " + std::to_string(i);
    // The number 42 is not an image: the note for messages 1 and 2 must still count one image.
    stored.push_back(Json{{"role", "user"},
                          {"content", text},
                          {"images", Json::array({"data:image/png;base64,AA" + std::to_string(i), 42})}});
    stored.push_back(Json{{"role", "assistant"}, {"content", "vu"}});
  }
  const auto out = history_to_model_messages(stored).to_vector();
  ASSERT_EQ(out.size(), 10u);
  const std::string note_tail =
      "[1 image(s) jointe(s) à ce message, plus visible(s) maintenant : si tu en as besoin, "
      "demande à l'utilisateur de la joindre à nouveau.]";
  EXPECT_EQ(out[0], (Json{{"role", "user"}, {"content", note_tail}}));  // empty text: the note alone
  EXPECT_EQ(out[2], (Json{{"role", "user"}, {"content", "photo 2\n" + note_tail}}));
  for (int i : {3, 4, 5}) {
    // User message i sits at index 2 * (i - 1) because replies alternate with questions: i = 3
    // reads out[4], i = 5 reads out[8].
    const Json& content = out[2 * (i - 1)]["content"];
    ASSERT_TRUE(content.is_array()) << i;
    ASSERT_EQ(content.size(), 2u);  // the non-text image entry is skipped
    EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", i == 5 ? "Voici l’image jointe." : "photo " + std::to_string(i)}}));
    EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,AA" + std::to_string(i));
    EXPECT_EQ(content[1]["type"], "image_url");
  }
  // The images key belongs to the stored form; no output message may carry it, whether its images
  // were kept or replaced.
  for (const auto& m : out) EXPECT_FALSE(m.contains("images"));
}

TEST(HistoryToModel, ToolResultsAreCappedForTheModel) {
  const std::string big(60000, 'x');
  // The assistant message with call "a" is needed, as a result without a matching call would be
  // dropped before any capping.
  const auto out = history_to_model_messages(
      {Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({Json{{"id", "a"}}})}},
       Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", big}}});
  // The first check ties the conversion to cap_tool_result; the second pins the count, 60000 -
  // 50000 = 10000, so a cap that did nothing could not pass.
  EXPECT_EQ(out[1]["content"], cap_tool_result(big));
  EXPECT_TRUE(out[1]["content"].get<std::string>().ends_with("10000 caractères supplémentaires conservés uniquement dans l’audit.]"));
}

TEST(CapToolResult, CountsCharactersNotBytes) {
  // Builds n characters of two UTF-8 bytes each: e(50000) is 100000 bytes long and must still come
  // back whole.
  auto e = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "é";
    return s;
  };
  const std::string note1 =
      "\n\n[Résultat tronqué pour le contexte du modèle : 1 caractères supplémentaires conservés "
      "uniquement dans l’audit.]";
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is inclusive: 50000 characters pass untouched and 50001 lose one. In the last case
  // the first emoji is character 50000 and the second is cut; counting bytes or UTF-16 units would
  // cut elsewhere or report another number.
  const Case cases[] = {
      {"", ""},
      {e(50000), e(50000)},
      {e(50001), e(50000) + note1},
      {std::string(50000, 'a'), std::string(50000, 'a')},
      {std::string(50001, 'a'), std::string(50000, 'a') + note1},
      {std::string(49999, 'a') + "😀😀", std::string(49999, 'a') + "😀" + note1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap_tool_result(c.in), c.out) << text::char_count(c.in);
  }
}

TEST(ImageParts, TextFirstThenEachImage) {
  // A blank text is replaced by a default sentence, so the text part is present even when the user
  // sent only images.
  EXPECT_EQ(image_content_parts("  ", {"data:image/a", "data:image/b"}),
            parse(R"([{"type":"text","text":"Voici l’image jointe."},
                      {"type":"image_url","image_url":{"url":"data:image/a"}},
                      {"type":"image_url","image_url":{"url":"data:image/b"}}])"));
  // Blankness only decides whether the default is used; a text with visible characters keeps its
  // surrounding white space.
  EXPECT_EQ(image_content_parts(" vois \n", {"data:image/a"})[0]["text"], " vois \n");
}

TEST(Turns, SplitAtEachUserMessage) {
  // Each letter becomes one message: u for user, a for assistant, any other letter for tool.
  auto turns_of = [](const std::string& roles) {
    ModelMessages m;
    for (char r : roles) m.push_back(Json{{"role", r == 'u' ? "user" : r == 'a' ? "assistant" : "tool"}});
    return split_into_turns(m);
  };
  // Spans are half-open index pairs that cover the list without gaps. "uatuua" has users at 0, 3
  // and 4, giving 0-3, 3-4 and 4-6. Messages ahead of the first user form a span of their own, and
  // an empty list gives no span instead of an empty one.
  EXPECT_EQ(turns_of(""), std::vector<TurnSpan>{});
  EXPECT_EQ(turns_of("at"), (std::vector<TurnSpan>{{0, 2}}));
  EXPECT_EQ(turns_of("uatuua"), (std::vector<TurnSpan>{{0, 3}, {3, 4}, {4, 6}}));
  EXPECT_EQ(turns_of("auau"), (std::vector<TurnSpan>{{0, 1}, {1, 3}, {3, 4}}));
}

// A turn of the given shape with a text of `size` characters in its user message.
std::vector<Json> turn(const std::string& question, std::size_t size = 0) {
  // The question doubles as the call id and as part of the answer, so turns built from different
  // questions cannot mix up their calls and results.
  return parse_list(R"([{"role":"user","content":")" + question + std::string(size, 'q') + R"("},
      {"role":"assistant","content":"","tool_calls":[{"id":")" + question + R"(","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":")" + question + R"(","content":"résultat"},
      {"role":"assistant","content":"réponse )" + question + R"("}])");
}

// Sums the estimate of each message, which lets the budgets below land exactly on a turn's cost
// and one token beside it.
std::uint64_t estimate_all(const std::vector<Json>& ms) {
  std::uint64_t t = 0;
  for (const auto& m : ms) t += estimate_tokens(m);
  return t;
}

// The form expected for an older turn: the question and the final answer remain, while the tool
// call message with empty text and its result are gone.
std::vector<Json> compacted(const std::string& question, std::size_t size = 0) {
  auto t = turn(question, size);
  return {t[0], Json{{"role", "assistant"}, {"content", "réponse " + question}}};
}

TEST(SelectHistory, CompactsOlderTurnsAndTakesNewestFirst) {
  // These messages take room in the context window but are not charged to MODEL_HISTORY_TOKENS,
  // whose exact sums below leave them out.
  const ModelMessages fixed(std::vector<Json>{Json{{"role", "system"}, {"content", "prompt"}},
                                              Json{{"role", "user"}, {"content", "nouvelle"}}});
  std::vector<Json> stored;
  for (auto* q : {"q1", "q2", "q3"}) {
    // The 2000 extra characters make q2 dearer than q1, so a budget can exist that would hold q3
    // and q1 but not q3 and q2.
    auto t = turn(q, std::string(q) == "q2" ? 2000 : 0);
    stored.insert(stored.end(), t.begin(), t.end());
  }
  const auto history = history_to_model_messages(stored);

  // Only the newest turn is priced in full; q2 and q1 are priced in their compacted form, which is
  // how they are selected.
  const std::uint64_t last = estimate_all(turn("q3"));
  const std::uint64_t middle = estimate_all(compacted("q2", 2000));
  const std::uint64_t first = estimate_all(compacted("q1"));
  ASSERT_GT(middle, first);

  struct Case {
    std::string history_tokens;
    std::vector<Json> expected;
  };
  auto concat = [](std::initializer_list<std::vector<Json>> parts) {
    std::vector<Json> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Selection walks back from q3, but the result stays in conversation order. A budget equal to
  // the sum is enough, and one token less drops the whole turn. The newest turn gets no special
  // treatment: with last - 1 tokens nothing is selected, not a shortened q3.
  const Case cases[] = {
      {std::to_string(last + middle + first), concat({compacted("q1"), compacted("q2", 2000), turn("q3")})},
      // q2 does not fit; q1 would, but a turn that does not fit ends the selection.
      {std::to_string(last + middle - 1), turn("q3")},
      {std::to_string(last + first + 1), turn("q3")},
      {std::to_string(last - 1), {}},
      {"0", {}},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("MODEL_HISTORY_TOKENS", c.history_tokens);
    EXPECT_EQ(select_history(fixed, history, env).to_vector(), c.expected) << c.history_tokens;
  }

  // The window, not the history limit, can be the smaller bound.
  Env small;
  // Once the two constants and the fixed messages are taken from this window, exactly the cost of
  // q3 is left, so q2 finds no room.
  small.set("MODEL_CONTEXT_TOKENS", std::to_string(16384 + 35000 + fixed.total_estimate() + last));
  EXPECT_EQ(select_history(fixed, history, small).to_vector(), turn("q3"));
  // A window smaller than what is taken from it must count as no room at all, not as a huge
  // wrapped unsigned difference.
  small.set("MODEL_CONTEXT_TOKENS", "1000");
  EXPECT_TRUE(select_history(fixed, history, small).empty());
}

TEST(SelectHistory, MessagesBeforeTheFirstQuestionFormATurn) {
  const ModelMessages fixed;
  // The messages ahead of "q" are an older turn and get compacted: "Bonjour" stays, while the
  // blank message with the call goes together with its result.
  const auto history = history_to_model_messages(parse_list(R"([
      {"role":"assistant","content":"Bonjour"},
      {"role":"assistant","content":"  ","tool_calls":[{"id":"t"}]},
      {"role":"tool","tool_call_id":"t","content":"x"},
      {"role":"user","content":"q"},
      {"role":"assistant","content":"r"}])"));
  Env env;
  EXPECT_EQ(select_history(fixed, history, env).to_json(),
            parse(R"([{"role":"assistant","content":"Bonjour"},{"role":"user","content":"q"},
                      {"role":"assistant","content":"r"}])"));
}

TEST(AppendHistory, WorkflowBlocksPointToTheWorkflowMessage) {
  const ModelMessages selected(parse_list(R"([
      {"role":"user","content":"Lance <workflow>\nÉtapes\n</workflow> merci"},
      {"role":"user","content":"Autre <workflow>autre chose</workflow>"},
      {"role":"assistant","content":"<workflow>\nÉtapes\n</workflow>"}])"));
  ModelMessages out;
  // The text is given without the line breaks that surround it inside the tags. Only a user block
  // holding this same text is replaced; a different block and an assistant message stay as they
  // were.
  append_history_messages(out, selected, std::string("Étapes"));
  EXPECT_EQ(out[0]["content"],
            "Lance [Texte complet du workflow : voir « Workflow en cours » dans les instructions.] merci");
  EXPECT_EQ(out[1], selected[1]);
  EXPECT_EQ(out[2], selected[2]);

  ModelMessages plain;
  // Without a current workflow there is nothing to point to, so even the matching block is kept in
  // full.
  append_history_messages(plain, selected, std::nullopt);
  EXPECT_EQ(plain.to_vector(), selected.to_vector());
}

}  // namespace
}  // namespace telva::agent
