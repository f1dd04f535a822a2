#include "index/keywords.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// folded once. U+0130, the one character of the range that folds into two, is left to the
// general path.
using TwoByteFolds = std::array<FoldedTwoByte, 0x800>;
const TwoByteFolds& two_byte_folds() {
  static const auto table = [] {
    TwoByteFolds t{};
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

// --- Reading a text by blocks ----------------------------------------------------------------

constexpr std::size_t kBlock = 64;
struct BlockMasks {
  std::uint64_t word = 0;   // ASCII word characters
  std::uint64_t wide = 0;   // bytes outside ASCII
  std::uint64_t first = 0;  // ASCII bytes that may begin a word that begins with a term
  std::uint64_t latin = 0;  // first bytes of the letters U+00C0..U+00FF (× and ÷ left out)
};

typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));  // what comparisons give: 0 or -1

std::uint64_t sign_bits(Mask16 v) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
  std::uint64_t bits = 0;
  for (int k = 0; k < 16; ++k) bits |= std::uint64_t{static_cast<unsigned char>(v[k]) >> 7} << k;
  return bits;
#endif
}

// One bit per byte of the 64 bytes at `block`; the byte after them is read too. A byte begins
// a candidate word when, lowered, it is the first byte of a head, and the byte after it,
// lowered, is the second byte of the same head, or lies outside ASCII (where folding may give
// any byte), or is not looked at.
BlockMasks classify_block(const unsigned char* block, const unsigned char (*heads)[3][16],
                          std::size_t count) {
  BlockMasks m;
  for (unsigned part = 0; part < kBlock / 16; ++part) {
    Bytes16 b;
    Bytes16 next;
    std::memcpy(&b, block + 16 * part, 16);
    std::memcpy(&next, block + 16 * part + 1, 16);
    const Bytes16 lowered = b | 0x20;
    // Letters are the bytes that lower to a..z; digits and "_" are tested as they are.
    const auto letter = static_cast<Bytes16>(lowered - 'a') < 26;
    const auto digit = static_cast<Bytes16>(b - '0') < 10;
    const auto underscore = b == '_';
    const Mask16 word = letter | digit | underscore;
    const Bytes16 next_lowered = next | 0x20;
    const Mask16 next_wide = reinterpret_cast<Mask16>(next) < 0;
    Mask16 first = {};
    for (std::size_t k = 0; k < count; ++k) {
      Bytes16 head_first;
      Bytes16 head_second;
      Mask16 any_second;
      std::memcpy(&head_first, heads[k][0], 16);
      std::memcpy(&head_second, heads[k][1], 16);
      std::memcpy(&any_second, heads[k][2], 16);
      first |= (lowered == head_first) & ((next_lowered == head_second) | next_wide | any_second);
    }
    // U+00C0..U+00FF are 0xC3 then 0x80..0xBF; all are letters but × (0x97) and ÷ (0xB7).
    const Mask16 latin = (b == 0xC3) & ((next & 0xC0) == 0x80) & (next != 0x97) & (next != 0xB7);
    const unsigned shift = 16 * part;
    m.word |= sign_bits(word) << shift;
    m.wide |= sign_bits(reinterpret_cast<Mask16>(b)) << shift;
    m.first |= sign_bits(first) << shift;
    m.latin |= sign_bits(latin) << shift;
  }
  return m;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t kEachByte = 0x0101010101010101;

// Eight ASCII bytes with A..Z lowered.
std::uint64_t ascii_lower8(std::uint64_t bytes) {
  // Bit 7 of each byte: above "Z", and from "A" on; no byte carries into the next.
  const std::uint64_t above_z = bytes + (0x7F - 'Z') * kEachByte;
  const std::uint64_t from_a = bytes + (0x80 - 'A') * kEachByte;
  const std::uint64_t upper = (from_a & ~above_z) & kHighBits;
  return bytes | (upper >> 2);
}

// The first `count` bytes (at most eight) of a number loaded from memory.
std::uint64_t bytes_mask(std::size_t count) {
  if (count >= 8) return ~std::uint64_t{0};
  if constexpr (std::endian::native == std::endian::little) {
    return (std::uint64_t{1} << (8 * count)) - 1;
  } else {
    return count == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * count);
  }
}

// The number of bytes before the first one outside ASCII among eight loaded from memory.
unsigned leading_ascii_bytes(std::uint64_t eight) {
  const std::uint64_t high = eight & kHighBits;
  if (high == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(high)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(high)) / 8;
  }
}

// A character outside ASCII once folded.
struct WideChar {
  char32_t folded = 0;
  unsigned length = 0;  // its bytes in the text
  bool word = false;
};

// The character whose first byte is at `i`; false when the bytes there are not UTF-8 or the
// character folds into two.
bool decode_wide(std::string_view text, std::size_t i, const TwoByteFolds& folds, WideChar& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (i + 1 >= text.size()) return false;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b1 & 0xC0) != 0x80) return false;
    const auto cp = static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    if (cp == 0x130) return false;
    const FoldedTwoByte f = folds[cp];
    out = {f.cp, 2, f.word};
    return true;
  }
  if (b0 < 0xE0 || b0 > 0xF4) return false;  // a continuation byte, or never in UTF-8
  std::size_t j = i;
  const char32_t cp = text::next_code_point(text, j);
  if (cp == 0xFFFD && text.substr(i, j - i) != "\xEF\xBF\xBD") return false;
  const Folded f = fold_char(cp);
  if (f.count != 1) return false;
  out = {f.cps[0], static_cast<unsigned>(j - i), is_word_char(f.cps[0])};
  return true;
}

unsigned char first_utf8_byte(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  if (cp < 0x800) return static_cast<unsigned char>(0xC0 | (cp >> 6));
  if (cp < 0x10000) return static_cast<unsigned char>(0xE0 | (cp >> 12));
  return static_cast<unsigned char>(0xF0 | (cp >> 18));
}

// Whether the bytes of the folded word that goes on at `at` go on with those of `term` from
// `k` (the word begins with the first `k` bytes of the term).
bool word_starts_with(std::string_view text, std::size_t at, std::string_view term, std::size_t k,
                      const TwoByteFolds& folds) {
  std::size_t i = at;
  while (k < term.size()) {
    if (i >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char c = kAsciiWord[b];
      if (c == 0 || c != term[k]) return false;
      ++i;
      ++k;
      continue;
    }
    WideChar c;
    if (!decode_wide(text, i, folds, c) || !c.word) return false;
    char buf[4];
    const std::size_t len = text::encode_utf8(c.folded, buf);
    const std::size_t compared = std::min(len, term.size() - k);
    if (std::memcmp(buf, term.data() + k, compared) != 0) return false;
    k += compared;
    i += c.length;
  }
  return true;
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
    : terms_(terms), counts_(terms.size(), 0), folds_(two_byte_folds()) {
  for (const std::string& t : terms_) first_bytes_[static_cast<unsigned char>(t[0])] = true;
  std::uint32_t per_byte[256] = {};
  for (const std::string& t : terms_) {
    if (!t.empty()) ++per_byte[static_cast<unsigned char>(t[0])];
  }
  for (std::size_t b = 0; b < 256; ++b) first_begin_[b + 1] = first_begin_[b] + per_byte[b];
  by_first_.resize(first_begin_[256]);
  std::uint32_t next[256];
  std::copy(first_begin_, first_begin_ + 256, next);
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const std::string& term = terms_[t];
    if (term.empty()) continue;
    Term& slot = by_first_[next[static_cast<unsigned char>(term[0])]++];
    slot.bytes = term;
    slot.position = static_cast<std::uint32_t>(t);
    const std::size_t head = std::min<std::size_t>(term.size(), 8);
    std::memcpy(&slot.head, term.data(), head);
    slot.head_mask = bytes_mask(head);
  }
  for (const std::string& term : terms_) {
    if (term.empty() || static_cast<unsigned char>(term[0]) >= 0x80) continue;
    const auto first = static_cast<unsigned char>(term[0] | 0x20);
    const auto second_byte = static_cast<unsigned char>(term.size() > 1 ? term[1] : 0);
    const auto second = static_cast<unsigned char>(second_byte < 0x80 ? second_byte | 0x20 : 0);
    const auto any = static_cast<unsigned char>(term.size() > 1 ? 0 : 0xFF);
    bool known = false;
    for (std::size_t k = 0; k < heads_; ++k) {
      known = known || (head_lanes_[k][0][0] == first && head_lanes_[k][1][0] == second &&
                        head_lanes_[k][2][0] == any);
    }
    if (known) continue;
    if (heads_ == kMaxHeads) {
      every_start_ = true;
      heads_ = 0;
      break;
    }
    std::memset(head_lanes_[heads_][0], first, 16);
    std::memset(head_lanes_[heads_][1], second, 16);
    std::memset(head_lanes_[heads_][2], any, 16);
    ++heads_;
  }
}

KeywordMatch KeywordMatcher::match(std::string_view passage_text) {
  KeywordMatch m;
  if (terms_.empty()) return m;
  std::fill(counts_.begin(), counts_.end(), 0);
  if (!match_blocks(passage_text)) {
    std::fill(counts_.begin(), counts_.end(), 0);
    match_word_by_word(passage_text);
  }
  for (std::uint64_t c : counts_) {
    m.hits += c;
    if (c > 0) ++m.found;
  }
  return m;
}

bool KeywordMatcher::match_blocks(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint64_t carry = 0;  // 1 when the byte before the block belongs to a word
  unsigned spill = 0;       // bytes at the start of the block that end the character before
  bool spill_word = false;  // ... and whether that character is a word character
  unsigned char tail[kBlock + 16];
  for (std::size_t pos = 0; pos < n; pos += kBlock) {
    const unsigned char* block = bytes + pos;
    if (n - pos <= kBlock) {
      // The last bytes, followed by NUL bytes, which are neither word characters nor first
      // bytes of a term.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, n - pos);
      block = tail;
    }
    const BlockMasks masks = classify_block(block, head_lanes_, heads_);
    // The Latin-1 letters are word characters, both their bytes.
    const std::uint64_t latin_bytes = masks.latin | (masks.latin << 1);
    std::uint64_t word = masks.word | latin_bytes;
    std::uint64_t wide = masks.wide & ~latin_bytes;
    if (spill > 0) {
      const std::uint64_t bits = (std::uint64_t{1} << spill) - 1;
      if (spill_word) word |= bits;
      wide &= ~bits;
      spill = 0;
    }
    if (masks.latin >> 63) {
      spill = 1;
      spill_word = true;
    }
    // The other characters outside ASCII, decoded one by one, in order; those that begin a
    // word whose first byte, once folded, begins a term are looked at.
    std::uint64_t wide_candidates = 0;
    while (wide != 0) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(wide));
      WideChar c;
      if (!decode_wide(text, pos + at, folds_, c)) return false;
      const unsigned end = at + c.length;
      const std::uint64_t from_at = ~std::uint64_t{0} << at;
      const std::uint64_t bits = end >= kBlock ? from_at : from_at & ((std::uint64_t{1} << end) - 1);
      wide &= ~bits;
      if (c.word) {
        const bool after_word = at == 0 ? carry != 0 : ((word >> (at - 1)) & 1) != 0;
        if (!after_word && first_bytes_[first_utf8_byte(c.folded)]) {
          wide_candidates |= std::uint64_t{1} << at;
        }
        word |= bits;
      }
      if (end > kBlock) {
        spill = end - static_cast<unsigned>(kBlock);
        spill_word = c.word;
      }
    }
    const std::uint64_t starts = word & ~((word << 1) | carry);
    std::uint64_t candidates =
        (every_start_ ? starts & ~wide_candidates : starts & (masks.first | masks.latin)) |
        wide_candidates;
    while (candidates != 0) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      const unsigned char b0 = block[at];
      unsigned char first;
      if (b0 < 0x80) {
        first = static_cast<unsigned char>(kAsciiWord[b0]);
      } else if (b0 == 0xC3 && ((masks.latin >> at) & 1) != 0) {
        first = first_utf8_byte(folds_[0xC0 | (block[at + 1] & 0x3F)].cp);
      } else {
        WideChar c;
        decode_wide(text, pos + at, folds_, c);  // decoded above already
        first = first_utf8_byte(c.folded);
      }
      if (first_bytes_[first]) {
        const auto run = static_cast<unsigned>(std::countr_one(word >> at));
        match_word_at(text, pos + at, first, run, at + run < kBlock);
      }
    }
    carry = word >> 63;
  }
  return true;
}

// Counts the word that starts at `start` for each term it begins with.
void KeywordMatcher::match_word_at(std::string_view text, std::size_t start, unsigned char first,
                                   unsigned run, bool run_ends) {
  // The first folded bytes of the word, at most eight, as one number.
  std::uint64_t head = 0;
  unsigned length = 0;       // folded bytes in `head`
  std::size_t next = start;  // the first byte of the text not folded into `head`
  bool whole = true;         // `head` holds the whole word
  bool folded = false;
  if (start + 8 <= text.size() && (run_ends || run >= 8)) {
    // The leading ASCII bytes of the next eight, lowered at once; as far as the run goes they
    // are bytes of the word.
    std::uint64_t eight;
    std::memcpy(&eight, text.data() + start, 8);
    const unsigned ascii = leading_ascii_bytes(eight);
    const unsigned in_word = std::min(run, 8u);
    length = std::min(ascii, in_word);
    head = ascii_lower8(eight) & bytes_mask(length);
    next = start + length;
    // Either every byte of the word among the eight is ASCII, or a character outside ASCII
    // follows the first `length` bytes.
    folded = in_word <= ascii;
    whole = run < 8;
  }
  if (!folded) {
    auto* out = reinterpret_cast<unsigned char*>(&head);
    whole = true;
    while (next < text.size() && length < 8) {
      const auto b = static_cast<unsigned char>(text[next]);
      if (b < 0x80) {
        if (kAsciiWord[b] == 0) break;
        out[length++] = static_cast<unsigned char>(kAsciiWord[b]);
        ++next;
        continue;
      }
      WideChar c;
      if (!decode_wide(text, next, folds_, c) || !c.word) break;
      char bytes[4];
      const std::size_t size = text::encode_utf8(c.folded, bytes);
      if (length + size > 8) {
        whole = false;
        break;
      }
      std::memcpy(out + length, bytes, size);
      length += static_cast<unsigned>(size);
      next += c.length;
    }
    if (length == 8 && next < text.size()) whole = false;
  }
  const std::uint64_t known = bytes_mask(length);
  for (std::uint32_t k = first_begin_[first]; k < first_begin_[first + 1]; ++k) {
    const Term& term = by_first_[k];
    bool starts;
    if (term.bytes.size() <= length) {
      starts = ((head ^ term.head) & term.head_mask) == 0;
    } else {
      starts = !whole && ((head ^ term.head) & known) == 0 &&
               word_starts_with(text, next, term.bytes, length, folds_);
    }
    if (starts) ++counts_[term.position];
  }
}

void KeywordMatcher::match_word_by_word(std::string_view text) {
  const auto count_word = [&](std::string_view w) {
    if (!first_bytes_[static_cast<unsigned char>(w[0])]) return;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const std::string& term = terms_[t];
      if (w.size() >= term.size() && w[0] == term[0] &&
          std::memcmp(w.data(), term.data(), term.size()) == 0) {
        ++counts_[t];
      }
    }
  };
  if (!for_each_folded_word(text, word_, count_word)) {
    // Not UTF-8: matched as the text reads once its invalid bytes are replaced.
    std::fill(counts_.begin(), counts_.end(), 0);
    lossy_ = text::from_utf8_lossy(text);
    for_each_folded_word(lossy_, word_, count_word);
  }
}

KeywordMatch match_keywords(std::string_view passage_text, const std::vector<std::string>& terms) {
  return KeywordMatcher(terms).match(passage_text);
}

}  // namespace telva::index
