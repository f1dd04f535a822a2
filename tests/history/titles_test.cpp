// Automatic titles: the first non-blank line, white space collapsed, at most 60 characters.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "history/conversations.hpp"

namespace telva::history {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Titles, TitleRule) {
  // 9 × 6 + 6 = 60; the check below guards the cases that sit right on the limit.
  const std::string sixty = repeat("abcde ", 9) + "abcdef";  // 60 characters
  ASSERT_EQ(text::char_count(sixty), 60u);
  // Up to 60 characters are kept whole. With 61, the first 60 are cut before their last space, at
  // index 53, which leaves eight "abcde " and one "abcde" before the ellipsis. The punctuation
  // case is cut after "ccc.:" and then loses ".:". Without a space the cut falls at 60, and dots
  // and commas alone leave just the ellipsis.
  const struct {
    const char* name;
    std::string text;
    std::string title;
  } cases[] = {
      {"one word", "Bonjour", "Bonjour"},
      {"blank lines, spaces and a tab", "\n   \n\t\n  Quelle   est\tla  météo ?  \nDemain", "Quelle est la météo ?"},
      {"no-break space and CRLF", "\r\nun\u00A0deux\u2003trois\r\n", "un deux trois"},
      {"empty", "", "Nouvelle conversation"},
      {"white space only", " \n\t\u00A0\n", "Nouvelle conversation"},
      {"exactly 60", sixty, sixty},
      {"61, cut before the last space", sixty + "g", repeat("abcde ", 8) + "abcde…"},
      {"trailing punctuation stripped", repeat("a", 40) + " bbbbbbb, ccc.: ;" + repeat("d", 20),
       repeat("a", 40) + " bbbbbbb, ccc…"},
      {"one long word", repeat("x", 70), repeat("x", 60) + "…"},
      {"dots and commas only", repeat(".,", 35), "…"},
      {"accents count as one character", repeat("é", 61), repeat("é", 60) + "…"},
      {"last space right after the first character", "a " + repeat("b", 70), "a…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversation_title(c.text), c.title);
  }
}

TEST(Titles, FirstMessageSources) {
  // The cases hold references to these vectors, so both must outlive the table.
  const std::vector<std::string> none;
  const std::vector<std::string> one_image = {"data:image/png;base64,AAAA"};
  // A workflow title that is text wins, then non-blank message text, then the image label. The "▶
  // " counts towards the 60 characters: it takes 2, fourteen "mot " take 56, and cutting before
  // the last space leaves fourteen words.
  const struct {
    const char* name;
    Json message;
    std::string text;
    const std::vector<std::string>& images;
    std::string title;
  } cases[] = {
      {"text", Json::object(), "Résume ce fichier", none, "Résume ce fichier"},
      {"image without text", Json::object(), "  \n ", one_image, "🖼 Image"},
      {"image with text", Json::object(), "Que vois-tu ?", one_image, "Que vois-tu ?"},
      {"nothing at all", Json::object(), "", none, "Nouvelle conversation"},
      {"workflow", Json{{"workflow_title", "Revue de contrat"}}, "texte ignoré", one_image,
       "▶ Revue de contrat"},
      {"long workflow title", Json{{"workflow_title", repeat("mot ", 20)}}, "", none,
       "▶ " + repeat("mot ", 13) + "mot…"},
      {"workflow title not text", Json{{"workflow_title", 3}}, "Bonjour", none, "Bonjour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_message_title(c.message, c.text, c.images), c.title);
  }
}

}  // namespace
}  // namespace telva::history
