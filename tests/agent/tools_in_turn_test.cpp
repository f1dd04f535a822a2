// One call of each tool through a whole turn: the executor reaches the file, batch and web
// tools, writes pass the approval, and the sources of the results are numbered in turn order.
#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

namespace telva::agent::test {
namespace {

using testing::Action;
using testing::Pki;

// Swaps the hand-made context of the base fixture for one built by `build_agent_context`, so the
// tools work on a real temporary folder and reach the fake platform.
class ToolsInTurn : public BasicTurnFixture<testing::FakePlatformTest> {
 public:
  void SetUp() override {
    // Must come first: the base fills `messages` and a demo context, and run later it would
    // overwrite the built one.
    BasicTurnFixture::SetUp();
    env.set("AUTH_PROXY_URL", fake().base_url());
    env.set("AUTH_PROXY_CERT", Pki::client_cert());
    env.set("AUTH_PROXY_KEY", Pki::client_key());
    env.set("AUTH_PROXY_CA", Pki::ca());
    testing::write_file(folder / "notes.txt", "Bonjour");
    auto built = build_agent_context(folder.path().string(), "unrestricted", folder / "app",
                                     "projet-1", "modele", {.env = env});
    ASSERT_TRUE(built) << built.error();
    context = std::move(*built);
    // The conversation id set by the base went away with the replaced context, so it is given
    // again after the move.
    set_conversation_id(context, "conv-1");
  }

  Env env;
  testing::TempDir folder;
};

TEST_F(ToolsInTurn, EachToolAnswersThroughTheLoop) {
  fake().queue_search(
      {Action::reply(200, Json{{"results", {{{"title", "T"}, {"url", "https://ex.fr/a"},
                                             {"content", "extrait"}}}}})});
  fake().queue_fetch({Action::reply(200, Json{{"url", "https://ex.fr/a"}, {"text", "Page"}})});
  auto_approve = true;
  // Order matters: `move_file` needs the file and the directory made by the two calls before it,
  // and `search_files` then looks for the moved file.
  const std::vector<std::pair<std::string, Json>> tools = {
      {"list_directory", {{"path", "."}}},
      {"read_text_file", {{"path", "notes.txt"}}},
      {"read_multiple_files", {{"paths", {"notes.txt"}}}},
      {"write_file", {{"path", "nouveau.txt"}, {"content", "abc"}}},
      {"create_directory", {{"path", "d"}}},
      {"move_file", {{"source", "nouveau.txt"}, {"destination", "d/nouveau.txt"}}},
      {"search_files", {{"path", "."}, {"pattern", "nouveau"}}},
      {"get_file_info", {{"path", "notes.txt"}}},
      {"read_files_batch", {{"paths", {"notes.txt"}}}},
      {"search_web", {{"query", "taux"}}},
      {"read_web_page", {{"url", "https://ex.fr/a"}}},
  };
  std::vector<Json> calls;
  for (const auto& [name, args] : tools) calls.push_back(call("c-" + name, name, args));
  // All eleven calls come in one model reply and the second reply ends the turn; a third model
  // call would fail the test.
  script({tool_calls(calls), answer("fin")});

  TurnServices s = services();
  auto result = run_agent_turn(context, messages, fake().token_for("marie"), cancelled, s);
  ASSERT_TRUE(result) << result.error();

  std::map<std::string, std::string> results;
  for (const auto& m : stored) {
    if (m["role"] != "tool") continue;
    EXPECT_EQ(m["is_error"], false) << m["tool_call_id"] << ": " << m["content"];
    results[m["tool_call_id"]] = m["content"];
  }
  // Ids are unique per tool, so equal sizes mean each call got its own result. Stopping here also
  // keeps `results[...]` below from inserting empty entries.
  ASSERT_EQ(results.size(), tools.size());
  EXPECT_EQ(testing::read_file(folder / "d" / "nouveau.txt"), "abc");
  EXPECT_EQ(results["c-read_text_file"], "[S1] notes.txt\nBonjour");
  EXPECT_NE(results["c-read_multiple_files"].find("[S2] notes.txt"), std::string::npos);
  EXPECT_NE(results["c-read_files_batch"].find("[S3] notes.txt"), std::string::npos);
  // The three reads of notes.txt take S1 to S3 although the file is the same, and `search_web`,
  // run between S3 and this page, takes no number.
  EXPECT_EQ(results["c-read_web_page"], "[S4] https://ex.fr/a\nPage");
  EXPECT_NE(results["c-search_files"].find("nouveau.txt"), std::string::npos);
  EXPECT_EQ(stored_roles().back(), "assistant");
}

}  // namespace
}  // namespace telva::agent::test
