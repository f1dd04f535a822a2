// Keywords of the document search: the folding of texts (lower case, Latin-1 accents removed),
// their cutting into words, the significant words of a question, and the counting of the
// passage words that those terms start.
#pragma once

#include <array>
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

// A character of two UTF-8 bytes once folded: the folded character and whether it is a word
// character.
struct FoldedTwoByte {
  char32_t cp = 0;
  bool word = false;
};

struct KeywordMatch {
  std::uint64_t found = 0;  // terms that start at least one word of the passage
  std::uint64_t hits = 0;   // words that start with a term, summed over the terms
};

// Matches the terms against the words of a passage text (folded here).
KeywordMatch match_keywords(std::string_view passage_text, const std::vector<std::string>& terms);

// The same for many passages, with the buffers of one search reused from passage to passage.
//
// A passage is read 64 bytes at a time: the word characters, the word starts and the bytes
// that may begin a term are found for the whole block at once; only the characters outside
// ASCII are decoded and folded one by one, and a word is compared with the terms only where
// its first character folds to the first byte of a term. A text that is not UTF-8, or that
// holds the one character whose folding is two characters, is matched word by word instead.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(const std::vector<std::string>& terms);
  KeywordMatch match(std::string_view passage_text);

 private:
  // False when the text must be read word by word (the counts are then partial).
  bool match_blocks(std::string_view text);
  // The word at `start` (its first byte folds to `first`); `run` word bytes follow from
  // `start` on in the block, and `run_ends` says whether a byte that is no word byte ends them.
  void match_word_at(std::string_view text, std::size_t start, unsigned char first, unsigned run,
                     bool run_ends);
  void match_word_by_word(std::string_view text);

  const std::vector<std::string>& terms_;
  std::vector<std::uint64_t> counts_;
  const std::array<FoldedTwoByte, 0x800>& folds_;
  std::string word_;
  std::string lossy_;
  bool first_bytes_[256] = {};
  // A term with what the comparison of a word with it needs.
  struct Term {
    std::string_view bytes;
    std::uint32_t position = 0;   // in terms_
    std::uint64_t head = 0;       // its first eight bytes (zero after its end), as in memory
    std::uint64_t head_mask = 0;  // the bytes of `head` that belong to the term
  };
  // The terms by first byte: those that start with byte b are by_first_[first_begin_[b]] up
  // to by_first_[first_begin_[b + 1]]. Empty terms never count and are left out.
  std::vector<Term> by_first_;
  std::uint32_t first_begin_[257] = {};
  // The first two bytes of the terms that begin with an ASCII byte, for the block test, each
  // as sixteen copies: the first byte | 0x20 (which the upper-case letter gives too), the
  // second byte | 0x20 (0 when it lies outside ASCII), and 0xFF when the term has one byte
  // (the second is then not looked at), else 0.
  static constexpr std::size_t kMaxHeads = 8;
  alignas(16) unsigned char head_lanes_[kMaxHeads][3][16] = {};
  std::size_t heads_ = 0;
  // More heads than that: every word start is looked at.
  bool every_start_ = false;
};

}  // namespace telva::index
