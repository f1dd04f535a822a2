/*
 * Table-driven tests for the numbered source markers, from finding the numbers already in use to
 * writing new ones. max_source_marker finds the highest [Sn] in a text, and first_source_number
 * applies the same idea to a conversation and goes one past it. section_label recognises the
 * headings at which mark_section_parts starts a new source, and mark_sections does that marking
 * for each file of a batch. Both write [S?] placeholders, which number_source_lines then replaces
 * with consecutive numbers, advancing the caller's counter.
 */
#include "agent/sources.hpp"

#include <gtest/gtest.h>

#include "agent/prompts.hpp"

namespace telva::agent {
namespace {

TEST(Sources, HighestMarker) {
  struct Case {
    const char* text;
    // 0 also stands for a text without a usable marker, so the first number after it is 1.
    std::uint32_t max;
  };
  // A marker is "[S", decimal digits and "]" with nothing in between, and the S is a capital. A
  // failed or too large candidate doesn't end the scan: in "[S[S3]" the second "[S" still counts,
  // and "[S4294967296] [S2]" gives 2.
  const Case cases[] = {
      {"", 0},
      {"[S1]", 1},
      {"voir [S4][S7] et [S2]", 7},
      {"[S[S3]", 3},            // overlapping occurrences
      {"[S0012]", 12},          // leading zeros count by value
      {"[S?] [S] [S 5] [S5a] [s9]", 0},
      {"[S4294967295]", 4294967295u},
      {"[S4294967296] [S2]", 2},  // too large for 32 bits: ignored
      {"[S99999999999999999999]", 0},
      {"[S12", 0},
      {"[S12]]", 12},
      {"[[S8]]", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(max_source_marker(c.text), c.max) << c.text;
  // The prompt's own examples: a new conversation's first source is [S8].
  EXPECT_EQ(max_source_marker(system_prompt_for_kind("discussion")), 7u);
}

// The result is one above the highest marker in the messages so far. The conversation grows step
// by step, so each expectation depends on the messages pushed before it.
TEST(Sources, FirstNumberOfATurn) {
  ModelMessages messages;
  EXPECT_EQ(first_source_number(messages), 1u);
  messages.push_back(Json{{"role", "system"}, {"content", system_prompt_for_kind("")}});
  EXPECT_EQ(first_source_number(messages), 8u);
  // Only text content counts.
  messages.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "[S40]"}}})}});
  // The placeholder has no number and the [S40] in the array content is passed over, so the
  // highest marker is 12 and the result 13; counting the array would give 41.
  messages.push_back(Json{{"role", "tool"}, {"content", "[S?] a\n[S12] b"}});
  EXPECT_EQ(first_source_number(messages), 13u);
  messages.push_back(Json{{"role", "tool"}, {"content", "[S4294967295]"}});
  EXPECT_EQ(first_source_number(messages), 4294967295u);  // no wrap to 0
}

// The label is the heading in lower case followed by the number or sheet name as written, so "007"
// keeps its zeros. The keyword must match in case and the line must end in a colon, blanks aside.
// A remark in brackets may stand before that colon, but text after it means no label.
TEST(Sources, SectionLabels) {
  struct Case {
    const char* line;
    std::optional<std::string> label;
  };
  // An empty sheet name still gives a label, "feuille ", which is different from nullopt. It takes
  // two spaces between the quotes, one belonging to each; with a single space both would claim the
  // same character.
  const Case cases[] = {
      {"Page 3 :", "page 3"},
      {"  Page 12:  ", "page 12"},
      {"Page 007 :", "page 007"},
      {"Page 2 (texte obtenu par OCR — vérifie les éventuelles erreurs de reconnaissance) :", "page 2"},
      {"Page 4 : (page image/scan, aucun texte reconnu par l'OCR)", std::nullopt},
      {"Page 4 : (aucun texte extractible — page image/scan ? connexion à la plateforme requise pour l'OCR)",
       std::nullopt},
      {"Page 3", std::nullopt},
      {"Page x :", std::nullopt},
      {"Page 3x :", std::nullopt},
      {"page 3 :", std::nullopt},
      {"Feuille « Budget 2024 » :", "feuille Budget 2024"},
      {"Feuille «  » :", "feuille "},
      {"Feuille « » :", std::nullopt},  // start and end would overlap
      {"Feuille « Budget »", std::nullopt},
      {"Diapositive 5:", "diapositive 5"},
      {"Diapositive 05 :", "diapositive 05"},
      {"Diapositive 5: titre", std::nullopt},
      {"Diapositive :", std::nullopt},
      {"Pag", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(section_label(c.line), c.label) << c.line;
}

// Without a heading the whole text is one source named after the file, even when the text is
// empty. With headings, each one gets a source line in front of it and stays in the text itself.
TEST(Sources, MarkingTheParts) {
  struct Case {
    const char* text;
    const char* marked;
  };
  const Case cases[] = {
      {"", "[S?] a.txt\n"},
      {"bonjour\nmonde\n", "[S?] a.txt\nbonjour\nmonde\n"},
      {"Page 1 :\nun\nPage 2 :\ndeux",
       "[S?] a.txt · page 1\nPage 1 :\nun\n[S?] a.txt · page 2\nPage 2 :\ndeux"},
      // Text in front of the first heading is a source of its own, announced at its first
      // non-blank line.
      {"\n  \nintro\nFeuille « T » :\nx",
       "\n  \n[S?] a.txt · suite\nintro\n[S?] a.txt · feuille T\nFeuille « T » :\nx"},
      {"Diapositive 1:\n\nDiapositive 2:",
       "[S?] a.txt · diapositive 1\nDiapositive 1:\n\n[S?] a.txt · diapositive 2\nDiapositive 2:"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_section_parts("a.txt", c.text), c.marked) << c.text;
}

// A file section whose text begins with an error notice, after any blanks, gets no source line and
// so uses up no number. The line in front of the first header stays as it is.
TEST(Sources, MarkingFileSectionsOfABatch) {
  const std::string batch =
      "Lot de 3 fichiers\n"
      "===== a.pdf =====\n"
      "Page 1 :\nalpha\nPage 2 :\nbeta\n"
      "===== b.txt =====\n"
      "[ERREUR] fichier illisible\n"
      "===== c.txt =====\n"
      "  \tErreur : trop gros\n"
      "===== d.txt =====\n"
      "texte\n";
  const std::string expected =
      "Lot de 3 fichiers\n"
      "===== a.pdf =====\n"
      "[S?] a.pdf · page 1\nPage 1 :\nalpha\n[S?] a.pdf · page 2\nPage 2 :\nbeta\n"
      "===== b.txt =====\n"
      "[ERREUR] fichier illisible\n"
      "===== c.txt =====\n"
      "  \tErreur : trop gros\n"
      "===== d.txt =====\n"
      "[S?] d.txt\ntexte\n";
  EXPECT_EQ(mark_sections(batch, "===== ", " ====="), expected);

  // Numbering the marked batch from 8.
  std::uint32_t next = 8;
  const std::string numbered = number_source_lines(mark_sections(batch, "===== ", " ====="), next);
  EXPECT_NE(numbered.find("[S8] a.pdf · page 1\n"), std::string::npos);
  EXPECT_NE(numbered.find("[S9] a.pdf · page 2\n"), std::string::npos);
  EXPECT_NE(numbered.find("[S10] d.txt\n"), std::string::npos);
  // Two pages of a.pdf and the whole of d.txt take 8, 9 and 10; the two failed files take none, so
  // the counter ends at 11.
  EXPECT_EQ(next, 11u);

  // No header line: unchanged, without source lines. A header needs a path.
  EXPECT_EQ(mark_sections("a\nb", "=== ", " ==="), "a\nb");
  // Prefix and suffix need four characters each and this line has seven, so they would have to
  // share the space.
  EXPECT_EQ(mark_sections("=== ===\nx", "=== ", " ==="), "=== ===\nx");
  // Eight characters fit prefix and suffix exactly but leave an empty path, so this isn't a header
  // either.
  EXPECT_EQ(mark_sections("===  ===\nx", "=== ", " ==="), "===  ===\nx");
  // One more space makes a path of a single blank, which is enough for a header.
  EXPECT_EQ(mark_sections("===   ===\nx", "=== ", " ==="), "===   ===\n[S?]  \nx");
  // A section with no text between two headers still gets its source line, followed by an empty
  // line.
  EXPECT_EQ(mark_sections("=== a ===\n=== b ===\ny", "=== ", " ==="),
            "=== a ===\n[S?] a\n\n=== b ===\n[S?] b\ny");
}

// A placeholder is replaced only at the very start of a line and with a space after it, so "x
// [S?]", " [S?]" and "[S?]c" stay. At the largest 32-bit number the counter stops, and both lines
// get that same number instead of wrapping to 0.
TEST(Sources, NumberingPlaceholders) {
  struct Case {
    const char* text;
    std::uint32_t start;
    const char* numbered;
    std::uint32_t next;
  };
  const Case cases[] = {
      {"[S?] a\nmilieu\n[S?] b", 3, "[S3] a\nmilieu\n[S4] b", 5},
      {"[S?] a\r\n[S?] b\n", 1, "[S1] a\r\n[S2] b\n", 3},
      {"x [S?] a\n [S?] b\n[S?]c", 1, "x [S?] a\n [S?] b\n[S?]c", 1},
      {"", 4, "", 4},
      {"[S?] ", 9, "[S9] ", 10},
      {"[S?] a\n[S?] b", 4294967295u, "[S4294967295] a\n[S4294967295] b", 4294967295u},
  };
  for (const auto& c : cases) {
    // The counter is both input and output, so each case works on its own copy of the start value.
    std::uint32_t next = c.start;
    EXPECT_EQ(number_source_lines(c.text, next), c.numbered) << c.text;
    EXPECT_EQ(next, c.next) << c.text;
  }
}

}  // namespace
}  // namespace telva::agent
