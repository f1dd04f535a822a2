#include "agent/prompts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

std::string golden(const std::string& name) {
  return testing::read_file(std::string(TELVA_SOURCE_DIR) + "/tests/agent/golden/" + name);
}

TEST(SystemPrompt, EachKindGetsItsTextByteForByte) {
  struct Case {
    const char* kind;
    const char* file;
  };
  const Case cases[] = {
      {"discussion", "prompt_discussion.txt"},
      {"read_only", "prompt_read_only.txt"},
      {"unrestricted", "prompt_unrestricted.txt"},
      {"", "prompt_other.txt"},
      {"Discussion", "prompt_other.txt"},   // compared byte for byte
      {"read_only ", "prompt_other.txt"},   // not trimmed
      {"READ_ONLY", "prompt_other.txt"},
      {"generation", "prompt_other.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_prompt_for_kind(c.kind), golden(c.file)) << "kind '" << c.kind << "'";
  }
}

TEST(SystemPrompt, ShapesOfTheKinds) {
  const std::string discussion = system_prompt_for_kind("discussion");
  const std::string read_only = system_prompt_for_kind("read_only");
  const std::string unrestricted = system_prompt_for_kind("unrestricted");
  const std::string other = system_prompt_for_kind("");

  // No folder, no file tools: the discussion prompt never names them.
  EXPECT_EQ(discussion.find("list_directory"), std::string::npos);
  EXPECT_EQ(discussion.find("search_project_documents"), std::string::npos);
  // Web and sources paragraphs joined by one space.
  EXPECT_NE(discussion.find("Privilégie les sources officielles ou primaires. Les passages que"),
            std::string::npos);

  // The read-only notice sits between the web and the sources paragraphs.
  const auto web_end = read_only.find("officielles ou primaires.");
  const auto notice = read_only.find("Ce projet est en lecture seule");
  const auto sources = read_only.find("Les passages que te renvoient");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(web_end, notice);
  EXPECT_LT(notice, sources);
  EXPECT_EQ(read_only.substr(notice - 2, 2), "\n\n");
  EXPECT_EQ(read_only.substr(sources - 2, 2), "\n\n");

  // The read-and-write prompt is the unrestricted one without its notice.
  const auto un_start = unrestricted.find("Ce projet est en mode Libre / avancé");
  const auto un_end = unrestricted.find("Les passages que te renvoient");
  ASSERT_NE(un_start, std::string::npos);
  std::string without = unrestricted;
  without.erase(un_start, un_end - un_start);
  EXPECT_EQ(without, other);

  for (const auto* p : {&discussion, &read_only, &unrestricted, &other}) {
    EXPECT_FALSE(p->ends_with("\n"));
    EXPECT_EQ(p->find("\n\n\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace telva::agent
