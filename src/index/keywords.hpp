// Keywords of the document search: the folding of texts (lower case, Latin-1 accents removed),
// their cutting into words, the significant words of a question, and the counting of the
// passage words that those terms start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telva::index {

// The text lower-cased and with the Latin-1 accents removed (see fold_for_keywords in the .cpp
// for the exact rule).
std::string fold_for_keywords(std::string_view text);

// The words of a text once folded: maximal runs of letters, digits (Unicode sense) and "_".
std::vector<std::string> keyword_words(std::string_view text);

// The significant words of a question: folded, at least two characters, not a stop word, each
// once, in order of first appearance.
std::vector<std::string> keyword_terms(std::string_view query);

struct KeywordMatch {
  std::uint64_t found = 0;  // terms that start at least one word of the passage
  std::uint64_t hits = 0;   // words that start with a term, summed over the terms
};

// Matches the terms against the words of a passage text (folded here).
KeywordMatch match_keywords(std::string_view passage_text, const std::vector<std::string>& terms);

// The same for many passages, with the buffers of one search reused from passage to passage.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(const std::vector<std::string>& terms);
  KeywordMatch match(std::string_view passage_text);

 private:
  const std::vector<std::string>& terms_;
  std::vector<std::uint64_t> counts_;
  std::string word_;
  std::string lossy_;
  bool first_bytes_[256] = {};
};

}  // namespace telva::index
