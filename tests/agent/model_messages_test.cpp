/*
 * Builds message lists and workflow texts by hand and compares the results with values worked out
 * beside them. The first test copies a list, changes the copy, then assembles a third list from
 * both, checking contents and token estimates along the way. The second runs tables of texts and
 * messages through extraction and deduplication.
 */
#include "agent/model_messages.hpp"

#include <gtest/gtest.h>

#include "agent/running_workflow.hpp"
#include "agent/token_estimate.hpp"

namespace telva::agent {
namespace {

TEST(ModelMessages, CopiesShareButChangesStayLocal) {
  ModelMessages a;
  a.push_back(Json{{"role", "system"}, {"content", "prompt"}});
  a.push_back(Json{{"role", "tool"}, {"content", std::string(1000, 'r')}});
  const std::uint64_t before = a.total_estimate();
  EXPECT_EQ(before, estimate_tokens(a[0]) + estimate_tokens(a[1]));

  ModelMessages b = a;
  // Replacing entry 1 must refresh the estimate b keeps for it, while a still holds its 1000
  // characters and its old total.
  b.set(1, Json{{"role", "tool"}, {"content", "court"}});
  b.push_back(Json{{"role", "user"}, {"content", "suite"}});
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]["content"].get<std::string>().size(), 1000u);
  EXPECT_EQ(a.total_estimate(), before);
  EXPECT_EQ(b.estimate(1), estimate_tokens(Json{{"role", "tool"}, {"content", "court"}}));
  EXPECT_EQ(b.total_estimate(), estimate_tokens(b[0]) + estimate_tokens(b[1]) + estimate_tokens(b[2]));

  ModelMessages c;
  c.push_back_shared(b, 2);
  c.append(a);
  EXPECT_EQ(c.to_json(), Json::array({b[2], a[0], a[1]}));
  std::size_t n = 0;
  for (const auto& m : c) n += m.is_object() ? 1 : 0;
  EXPECT_EQ(n, 3u);
}

TEST(WorkflowBlock, ExtractAndDedupe) {
  struct Case {
    const char* text;
    const char* block;
  };
  // One newline is dropped at each end, so "\n\nA\n\n" leaves "\nA\n". An unclosed block gives the
  // empty string, and a closing tag ahead of the opening one is passed over.
  const Case cases[] = {
      {"avant <workflow>\nA\nB\n</workflow> après", "A\nB"},
      {"<workflow>\n</workflow>", ""},
      {"<workflow>\n\nA\n\n</workflow>", "\nA\n"},
      {"<workflow>A", ""},
      {"<workflow></workflow>", ""},
      {"</workflow><workflow>X</workflow></workflow>", "X"},
      {"rien", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_workflow_block(c.text), c.block) << c.text;

  const std::string p(kWorkflowBlockPlaceholder);
  struct Dedupe {
    Json message;
    std::string text;
    Json expected;
  };
  // A user message changes only if its block equals the given text. The unclosed block extracts as
  // "", so it matches "" and is replaced through to the end; "sans bloc" has no tag to replace and
  // stays.
  const Dedupe dedupes[] = {
      {Json{{"role", "user"}, {"content", "a <workflow>\nW\n</workflow> b"}, {"x", 1}}, "W",
       Json{{"role", "user"}, {"content", "a " + p + " b"}, {"x", 1}}},
      {Json{{"role", "user"}, {"content", "a <workflow>W"}}, "", Json{{"role", "user"}, {"content", "a " + p}}},
      {Json{{"role", "user"}, {"content", "a <workflow>V</workflow>"}}, "W",
       Json{{"role", "user"}, {"content", "a <workflow>V</workflow>"}}},
      {Json{{"role", "assistant"}, {"content", "<workflow>W</workflow>"}}, "W",
       Json{{"role", "assistant"}, {"content", "<workflow>W</workflow>"}}},
      {Json{{"role", "user"}, {"content", "sans bloc"}}, "", Json{{"role", "user"}, {"content", "sans bloc"}}},
      {Json::array({1}), "", Json::array({1})},
  };
  for (const auto& d : dedupes) {
    EXPECT_EQ(dedupe_workflow_block(d.message, d.text), d.expected) << json::dump(d.message);
  }
}

}  // namespace
}  // namespace telva::agent
