#include "index/hybrid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"
#include "index/hybrid_scan.hpp"
#include "index/progress.hpp"
#include "index/rag.hpp"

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

float load_le_float(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const std::uint32_t bits = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                             (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return std::bit_cast<float>(bits);
}

// The cosine with the query's squared norm already summed (the same value at every passage).
float cosine_with(std::span<const float> query, float query_norm2, std::string_view stored) {
  const std::size_t n = stored.size() / 4;
  if (query.empty() || n != query.size()) return 0;
  float dot = 0;
  float norm2 = 0;
  const char* p = stored.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float x = load_le_float(p + 4 * i);
    dot += query[i] * x;
    norm2 += x * x;
  }
  if (query_norm2 == 0 || norm2 == 0) return 0;
  return dot / (std::sqrt(query_norm2) * std::sqrt(norm2));
}

// --- Ranking ---------------------------------------------------------------------------------

// The three orders, each a strict total order over positions (scan order breaks ties).
struct SemanticBefore {
  std::span<const RankKey> keys;
  bool operator()(std::size_t a, std::size_t b) const {
    const float x = keys[a].cosine;
    const float y = keys[b].cosine;
    const bool nx = std::isnan(x);
    const bool ny = std::isnan(y);
    if (nx || ny) {
      if (nx && ny) return a < b;
      return ny;  // a number comes before NaN
    }
    if (x != y) return x > y;
    return a < b;
  }
};

struct KeywordBefore {
  std::span<const RankKey> keys;
  bool operator()(std::size_t a, std::size_t b) const {
    if (keys[a].found != keys[b].found) return keys[a].found > keys[b].found;
    if (keys[a].hits != keys[b].hits) return keys[a].hits > keys[b].hits;
    return a < b;
  }
};

float rrf_term(std::size_t position) {
  // 1 / (RRF_K + p) with p counted from 1, as 1 / (p - 1 + RRF_K + 1).
  return 1.0f / static_cast<float>(position - 1 + RRF_K + 1);
}

// The 1-based positions of `targets` in the order `before` over `universe` (which holds
// them), as (target, position) pairs: each position is 1 + the number of universe members
// before the target. One pass over the universe with a binary search among the sorted targets.
template <class Before>
std::vector<std::pair<std::size_t, std::size_t>> positions_in(
    const std::vector<std::size_t>& universe, std::vector<std::size_t> targets, Before before) {
  std::sort(targets.begin(), targets.end(), before);
  // ahead_from[k]: the members that come before targets[k] but not before targets[k - 1].
  std::vector<std::size_t> ahead_from(targets.size() + 1, 0);
  for (std::size_t j : universe) {
    // The targets that j comes before form a suffix of the sorted targets.
    const auto first = std::partition_point(targets.begin(), targets.end(),
                                            [&](std::size_t t) { return !before(j, t); });
    ++ahead_from[static_cast<std::size_t>(first - targets.begin())];
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(targets.size());
  std::size_t ahead = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    ahead += ahead_from[k];
    out.emplace_back(targets[k], ahead + 1);
  }
  return out;
}

// The first `count` members of `members` in the order `before`, unsorted.
template <class Before>
std::vector<std::size_t> first_in_order(std::vector<std::size_t> members, std::size_t count,
                                        Before before) {
  if (members.size() > count) {
    std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
                     members.end(), before);
    members.resize(count);
  }
  return members;
}

// Small lists: both orders and the fused order sorted whole.
std::vector<std::size_t> fused_top_by_sorting(std::span<const RankKey> keys, std::size_t keep) {
  const std::size_t n = keys.size();
  std::vector<float> fused(n, 0.0f);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), SemanticBefore{keys});
  for (std::size_t p = 0; p < n; ++p) fused[order[p]] += rrf_term(p + 1);
  std::vector<std::size_t> with_terms;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].found > 0) with_terms.push_back(i);
  }
  std::sort(with_terms.begin(), with_terms.end(), KeywordBefore{keys});
  for (std::size_t p = 0; p < with_terms.size(); ++p) fused[with_terms[p]] += rrf_term(p + 1);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (fused[i] > 0) kept.push_back(i);
  }
  const std::size_t m = std::min(keep, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(m), kept.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (fused[a] != fused[b]) return fused[a] > fused[b];
                      return a < b;
                    });
  kept.resize(m);
  return kept;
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

float cosine_similarity(std::span<const float> query, std::string_view stored) {
  return cosine_with(query, squared_norm(query), stored);
}

float squared_norm(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// The eight sums of a lane group run as one vector of eight floats: every operation is the
// same IEEE single-precision operation, lane by lane, in the order of the scalar loop, so the
// results are the scalar ones bit for bit. (No fused multiply-add: neither the baseline nor
// the AVX2 target below has one to contract into.)
typedef float EightFloats __attribute__((vector_size(32)));

// Inlined into each target below, so that each is compiled for its own instruction set.
template <int Tag>
__attribute__((always_inline)) inline void eight_cosines_body(std::span<const float> query, float query_norm2,
                               const float* lanes, float out[8]) {
  EightFloats dot = {};
  EightFloats norm2 = {};
  const std::size_t n = query.size();
  for (std::size_t i = 0; i < n; ++i) {
    EightFloats x;
    std::memcpy(&x, lanes + 8 * i, sizeof x);
    const EightFloats q = EightFloats{} + query[i];
    const EightFloats product = q * x;
    dot = dot + product;
    const EightFloats square = x * x;
    norm2 = norm2 + square;
  }
  for (int k = 0; k < 8; ++k) {
    out[k] = (query_norm2 == 0 || norm2[k] == 0)
                 ? 0.0f
                 : dot[k] / (std::sqrt(query_norm2) * std::sqrt(norm2[k]));
  }
}

namespace {
__attribute__((target("avx2"))) void eight_cosines_avx2(std::span<const float> query,
                                                        float query_norm2, const float* lanes,
                                                        float out[8]) {
  eight_cosines_body<1>(query, query_norm2, lanes, out);
}

void eight_cosines_baseline(std::span<const float> query, float query_norm2, const float* lanes,
                            float out[8]) {
  eight_cosines_body<0>(query, query_norm2, lanes, out);
}
}  // namespace

void eight_cosines(std::span<const float> query, float query_norm2, const float* lanes,
                   float out[8]) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    eight_cosines_avx2(query, query_norm2, lanes, out);
  } else {
    eight_cosines_baseline(query, query_norm2, lanes, out);
  }
}

void batch_cosines(std::span<const float> query, std::span<const std::string_view> stored,
                   std::span<float> out) {
  const float query_norm2 = squared_norm(query);
  const std::size_t n = query.size();
  std::vector<float> lanes(8 * n, 0.0f);
  std::array<std::size_t, 8> slots{};
  std::size_t grouped = 0;
  const auto flush = [&] {
    float eight[8];
    eight_cosines(query, query_norm2, lanes.data(), eight);
    for (std::size_t k = 0; k < grouped; ++k) out[slots[k]] = eight[k];
    grouped = 0;
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (query.empty() || stored[i].size() / 4 != n) {
      out[i] = 0;
      continue;
    }
    const char* p = stored[i].data();
    for (std::size_t e = 0; e < n; ++e) lanes[8 * e + grouped] = load_le_float(p + 4 * e);
    slots[grouped] = i;
    if (++grouped == 8) flush();
  }
  if (grouped > 0) flush();
}

std::vector<std::size_t> fused_top(std::span<const RankKey> keys, std::size_t keep) {
  const std::size_t n = keys.size();
  keep = std::min(keep, n);
  if (keep == 0) return {};
  // Every passage among the first `keep` of the semantic order scores at least
  // 1 / (RRF_K + keep). A passage beyond position `depth` in both orders scores at most
  // 2 / (RRF_K + depth + 1), which is below that: so the answer lies among the first `depth`
  // of either order, and only their exact positions are needed.
  const std::size_t depth = 2 * (RRF_K + keep);
  if (n <= 2 * depth) return fused_top_by_sorting(keys, keep);

  const SemanticBefore semantic{keys};
  const KeywordBefore keyword{keys};
  std::vector<std::size_t> all(n);
  std::vector<std::size_t> with_terms;
  for (std::size_t i = 0; i < n; ++i) {
    all[i] = i;
    if (keys[i].found > 0) with_terms.push_back(i);
  }
  std::vector<std::size_t> candidates = first_in_order(all, depth, semantic);
  for (std::size_t i : first_in_order(with_terms, depth, keyword)) candidates.push_back(i);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<float> fused(candidates.size(), 0.0f);
  auto slot = [&](std::size_t passage) {
    return static_cast<std::size_t>(
        std::lower_bound(candidates.begin(), candidates.end(), passage) - candidates.begin());
  };
  // The semantic term first, then the keyword term, as the sum is defined.
  for (const auto& [passage, position] : positions_in(all, candidates, semantic)) {
    fused[slot(passage)] += rrf_term(position);
  }
  std::vector<std::size_t> candidates_with_terms;
  for (std::size_t c : candidates) {
    if (keys[c].found > 0) candidates_with_terms.push_back(c);
  }
  for (const auto& [passage, position] : positions_in(with_terms, candidates_with_terms, keyword)) {
    fused[slot(passage)] += rrf_term(position);
  }

  std::vector<std::size_t> order(candidates.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (fused[a] != fused[b]) return fused[a] > fused[b];
                      return candidates[a] < candidates[b];
                    });
  std::vector<std::size_t> top;
  top.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) top.push_back(candidates[order[k]]);
  return top;
}

std::optional<float> min_score_threshold(const Env& env) {
  auto raw = env.get("RAG_MIN_SCORE");
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view s = text::trim(*raw);
  // Decimal syntax only: optional sign, digits with an optional point, optional exponent.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value,
                                         std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float is out of range anyway; too small rounds to zero.
    std::string digits_only(s.substr(start));
    const double d = std::strtod(digits_only.c_str(), nullptr);
    if (std::fabs(d) > 1) return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  if (std::isnan(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

std::string no_relevant_passage_text() {
  return "Aucun passage suffisamment pertinent dans les documents du projet pour cette "
         "recherche. Reformule avec d'autres termes, ou indique à l'utilisateur que les "
         "documents ne semblent pas traiter ce point.";
}

namespace {

constexpr std::string_view kAnswerHeader =
    "Passages classés du plus au moins pertinent, par le sens et par mots-clés (pertinence : "
    "similarité de sens, plus elle est proche de 1, plus le passage correspond ; termes : mots "
    "de la recherche présents dans le passage). Un passage nettement moins pertinent que le "
    "premier et sans terme trouvé est en général hors sujet.";

std::string two_decimals(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

std::string with_indexing_note(std::string_view project_id, std::string answer) {
  auto progress = indexing_progress_of(project_id);
  if (!progress) return answer;
  return "[Indexation des documents en cours : " + std::to_string(progress->done) + " sur " +
         std::to_string(progress->total) +
         " traités. Un document pas encore traité peut manquer dans ces résultats ; si "
         "l'information n'y est pas, dis-le à l'utilisateur plutôt que d'affirmer qu'elle "
         "n'existe pas dans ses documents.]\n\n" +
         answer;
}

}  // namespace

Result<std::string> run_document_search(const Json& arguments,
                                        const agent::AgentContext& context,
                                        std::string_view token, const SearchServices& services) {
  std::string query;
  if (arguments.is_object()) {
    if (auto q = arguments.find("query"); q != arguments.end() && q->is_string()) {
      query = q->get<std::string>();
    }
  }
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return fail("query ne peut pas être vide");

  std::string embedding_text = "<instruct>";
  embedding_text.append(kQueryInstruction).append("\n<query>").append(trimmed);
  auto vectors = embed_texts(context, {embedding_text}, token, services.embeddings);
  if (!vectors) return fail(vectors.error());
  if (vectors->empty()) return fail("vecteur de la requête manquant");
  return search_with_vector(context.app_dir, context.session_id, query, vectors->front(),
                            services.env);
}

Result<std::string> search_with_vector(const std::filesystem::path& app_dir,
                                       std::string_view project_id, std::string_view query,
                                       std::span<const float> query_vector, const Env& env) {
  const std::vector<std::string> terms = keyword_terms(query);
  auto scan = PassageScan::run(app_dir, project_id, query_vector, terms);
  if (!scan) return fail(scan.error());
  const std::vector<RankKey>& keys = scan->keys();
  if (keys.empty()) return with_indexing_note(project_id, std::string(kNoPassageText));

  std::vector<std::size_t> kept = fused_top(keys, kMaxAnswerPassages);
  if (auto threshold = min_score_threshold(env)) {
    std::erase_if(kept, [&](std::size_t i) {
      return keys[i].found == 0 && !(keys[i].cosine >= *threshold);
    });
    if (kept.empty()) return with_indexing_note(project_id, no_relevant_passage_text());
  }

  std::string answer(kAnswerHeader);
  const std::string term_count = std::to_string(terms.size());
  for (std::size_t i : kept) {
    auto p = scan->texts(i);
    if (!p) return fail(p.error());
    answer += "\n\n[S?] ";
    answer += p->file_path;
    answer += " · ";
    answer += p->label;
    answer += " — pertinence ";
    answer += two_decimals(keys[i].cosine);
    answer += ", termes ";
    answer += std::to_string(keys[i].found);
    answer += '/';
    answer += term_count;
    answer += '\n';
    answer += p->text;
  }
  return with_indexing_note(project_id, std::move(answer));
}

}  // namespace telva::index
