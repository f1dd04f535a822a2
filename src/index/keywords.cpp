#include "index/keywords.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.hpp"

namespace telva::index {
namespace {

// Never terms, compared after folding ("où" is "ou").
constexpr std::array<std::string_view, 81> KEYWORD_STOP_WORDS = {
    "au",    "aux",    "avec",  "ce",     "ces",     "cet",    "cette",  "dans", "de",
    "des",   "du",     "elle",  "en",     "est",     "et",     "il",     "ils",  "je",
    "la",    "le",     "les",   "leur",   "leurs",   "lui",    "ma",     "mais", "me",
    "mes",   "mon",    "ne",    "nos",    "notre",   "nous",   "on",     "ou",   "par",
    "pas",   "pour",   "qu",    "que",    "qui",     "sa",     "se",     "ses",  "son",
    "sont",  "sur",    "ta",    "te",     "tes",     "ton",    "tu",     "un",   "une",
    "vos",   "votre",  "vous",  "y",      "a",       "l",      "d",      "s",    "n",
    "c",     "j",      "m",     "t",      "quel",    "quelle", "quels",  "quelles",
    "comment", "combien", "quand", "the", "of",      "and",    "to",     "in",   "is",
    "for"};

bool is_stop_word(std::string_view word) {
  return std::find(KEYWORD_STOP_WORDS.begin(), KEYWORD_STOP_WORDS.end(), word) !=
         KEYWORD_STOP_WORDS.end();
}

// U+00E0..U+00FF after lower-casing: the ASCII letter, or 0 for the characters that stay
// (æ, ð, ÷, ø, þ).
constexpr char kLatin1Base[32] = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c',  // à á â ã ä å æ ç
    'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // è é ê ë ì í î ï
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,    // ð ñ ò ó ô õ ö ÷
    0,   'u', 'u', 'u', 'u', 'y', 0,   'y',  // ø ù ú û ü ý þ ÿ
};

char32_t strip_accent(char32_t cp) {
  if (cp >= 0xE0 && cp <= 0xFF && kLatin1Base[cp - 0xE0] != 0) {
    return static_cast<char32_t>(kLatin1Base[cp - 0xE0]);
  }
  return cp;
}

// The folded form of one character: at most two characters (only U+0130 gives two).
struct Folded {
  std::array<char32_t, 2> cps{};
  int count = 0;
};

Folded fold_char(char32_t cp) {
  Folded f;
  if (cp < 0x80) {
    f.cps[0] = (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    f.count = 1;
  } else if (cp < 0xC0) {
    f.cps[0] = cp;
    f.count = 1;
  } else {
    std::string lowered;
    text::append_lower_char(lowered, cp);
    for (std::size_t i = 0; i < lowered.size() && f.count < 2;) {
      f.cps[static_cast<std::size_t>(f.count++)] = strip_accent(text::next_code_point(lowered, i));
    }
  }
  return f;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return text::is_alphanumeric(cp);
}

// ASCII bytes folded (0: not a word character).
constexpr std::array<char, 128> kAsciiWord = [] {
  std::array<char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(c);
  t['_'] = '_';
  return t;
}();

// Two-byte UTF-8 characters (U+0080..U+07FF: Latin, Greek, Cyrillic, Hebrew, Arabic...)
// folded once: the folded character and whether it is a word character. U+0130, the one
// character of the range that folds into two, is left to the general path.
struct FoldedTwoByte {
  char32_t cp = 0;
  bool word = false;
};
const std::array<FoldedTwoByte, 0x800>& two_byte_folds() {
  static const auto table = [] {
    std::array<FoldedTwoByte, 0x800> t{};
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
      const Folded f = fold_char(cp);
      t[cp] = {f.cps[0], is_word_char(f.cps[0])};
    }
    return t;
  }();
  return table;
}

// Calls `on_word(std::string_view)` for each word of the folded text, in order; `word` is the
// buffer the words are built in. False when the text is not UTF-8 (each invalid sequence then
// read as U+FFFD).
template <class F>
bool for_each_folded_word(std::string_view text, std::string& word, F&& on_word) {
  bool valid = true;
  const auto& folds = two_byte_folds();
  word.clear();
  auto end_word = [&] {
    if (!word.empty()) {
      on_word(std::string_view(word));
      word.clear();
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (kAsciiWord[byte] == 0) {
        ++i;
        end_word();
        continue;
      }
      // A run of ASCII word characters: handed over in place when it is a whole word already
      // in lower case, the common case; otherwise appended folded.
      const std::size_t start = i;
      bool lower = true;
      while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80 || kAsciiWord[b] == 0) break;
        lower = lower && kAsciiWord[b] == static_cast<char>(b);
        ++i;
      }
      const bool word_ends = i == text.size() || static_cast<unsigned char>(text[i]) < 0x80;
      if (word.empty() && lower && word_ends) {
        on_word(text.substr(start, i - start));
      } else {
        for (std::size_t k = start; k < i; ++k) {
          word.push_back(kAsciiWord[static_cast<unsigned char>(text[k])]);
        }
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(text, i);
    if (cp < 0x800 && cp != 0x130 && i - start == 2) {
      const FoldedTwoByte f = folds[cp];
      if (f.word) {
        text::append_utf8(word, f.cp);
      } else {
        end_word();
      }
      continue;
    }
    if (cp == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") valid = false;
    const Folded f = fold_char(cp);
    for (int k = 0; k < f.count; ++k) {
      const char32_t out = f.cps[static_cast<std::size_t>(k)];
      if (is_word_char(out)) {
        text::append_utf8(word, out);
      } else {
        end_word();
      }
    }
  }
  end_word();
  return valid;
}

}  // namespace

std::string fold_for_keywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Folded f = fold_char(text::next_code_point(text, i));
    for (int k = 0; k < f.count; ++k) text::append_utf8(out, f.cps[static_cast<std::size_t>(k)]);
  }
  return out;
}

std::vector<std::string> keyword_words(std::string_view text) {
  std::vector<std::string> words;
  std::string buf;
  for_each_folded_word(text, buf, [&](std::string_view w) { words.emplace_back(w); });
  return words;
}

std::vector<std::string> keyword_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string buf;
  for_each_folded_word(query, buf, [&](std::string_view w) {
    if (text::char_count(w) < 2 || is_stop_word(w)) return;
    if (std::find(terms.begin(), terms.end(), w) != terms.end()) return;
    terms.emplace_back(w);
  });
  return terms;
}

KeywordMatcher::KeywordMatcher(const std::vector<std::string>& terms)
    : terms_(terms), counts_(terms.size(), 0) {
  for (const std::string& t : terms_) first_bytes_[static_cast<unsigned char>(t[0])] = true;
}

KeywordMatch KeywordMatcher::match(std::string_view passage_text) {
  KeywordMatch m;
  if (terms_.empty()) return m;
  std::fill(counts_.begin(), counts_.end(), 0);
  const auto count_word = [&](std::string_view w) {
    if (!first_bytes_[static_cast<unsigned char>(w[0])]) return;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const std::string& term = terms_[t];  // never empty
      if (w.size() >= term.size() && w[0] == term[0] &&
          std::memcmp(w.data(), term.data(), term.size()) == 0) {
        ++counts_[t];
      }
    }
  };
  if (!for_each_folded_word(passage_text, word_, count_word)) {
    // Not UTF-8: matched as the text reads once its invalid bytes are replaced.
    std::fill(counts_.begin(), counts_.end(), 0);
    lossy_ = text::from_utf8_lossy(passage_text);
    for_each_folded_word(lossy_, word_, count_word);
  }
  for (std::uint64_t c : counts_) {
    m.hits += c;
    if (c > 0) ++m.found;
  }
  return m;
}

KeywordMatch match_keywords(std::string_view passage_text, const std::vector<std::string>& terms) {
  return KeywordMatcher(terms).match(passage_text);
}

}  // namespace telva::index
