/*
 * Decodes, trims, counts, lower-cases and repairs UTF-8 text. The trimming and counting functions
 * walk the string with next_code_point(), which turns ill-formed bytes into U+FFFD, while
 * validation and repair rely on the stricter bookkeeping of utf8_sequence(), which also tells how
 * many bytes to skip. Counting, validation and repair first jump over plain ASCII with
 * ascii_run_end(). Functions that return a string_view point into the caller's text, which must
 * outlive the result.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace telva::text {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  // The index must be below the length on entry. U8_NEXT moves it past at least one byte even on
  // ill-formed input, which lets callers loop without getting stuck, and reports such input as a
  // negative value.
  U8_NEXT(p, j, len, c);
  i = static_cast<std::size_t>(j);
  if (c < 0) return 0xFFFD;
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t cp) {
  const auto cat = u_charType(static_cast<UChar32>(cp));
  // Wider than the digits 0 to 9: letter numbers such as Ⅷ and other numbers such as ½ count too.
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    char32_t c = next_code_point(s, j);
    if (!is_white_space(c)) break;
    start = j;
  }
  return trim_end(s.substr(start));
}

std::string_view trim_end(std::string_view s) {
  const std::size_t start = 0;
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c = next_code_point(s, j);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, k
    // lands on the space and j stops one byte short; without the test both bytes would be cut as
    // white space.
    if (j != end || !is_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace {
// The end of the run of ASCII bytes that starts at `i`, `limit` bytes at most; eight bytes at
// a time while they are all ASCII (long tool results and documents are mostly ASCII).
std::size_t ascii_run_end(std::string_view s, std::size_t i, std::size_t limit) {
  // Taking the minimum with the bytes left keeps the sum from overflowing when `limit` is huge,
  // and the reads inside the string.
  const std::size_t end = i + std::min(limit, s.size() - i);
  while (i + 8 <= end) {
    std::uint64_t block;
    // memcpy reads from any alignment, which a cast to a 64-bit pointer would not allow.
    std::memcpy(&block, s.data() + i, 8);
    // The mask picks the top bit of each byte, set in every non-ASCII byte. The block is then left
    // unconsumed, and the byte loop below finds exactly where the run ends.
    if (block & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < end && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t j = ascii_run_end(s, i, s.size());
    n += j - i;
    i = j;
    if (i == s.size()) break;
    // An ill-formed sequence decodes as one U+FFFD and so counts as one character.
    next_code_point(s, i);
    ++n;
  }
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size();) {
    // One ASCII byte is one character, so limiting the run to n - k bytes cannot overshoot. For
    // "aéb" and n = 2, the run ends at byte 1 with k = 1, then é moves i to 3. An n beyond the
    // text gives its full size.
    const std::size_t j = ascii_run_end(s, i, n - k);
    k += j - i;
    i = j;
    if (k == n || i == s.size()) break;
    next_code_point(s, i);
    ++k;
  }
  return i;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  return s.substr(0, byte_offset_of_char(s, n));
}

std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes, and the extra unit leaves room for the
  // terminator.
  std::vector<UChar> src(s.size() + 1);
  int32_t src_len = 0;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &src_len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  // On any conversion failure the input is returned unchanged.
  if (U_FAILURE(status)) return std::string(s);
  std::vector<UChar> dst(static_cast<std::size_t>(src_len) * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t dst_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len,
                                 "", &status);
  // Lower-casing can lengthen text. On overflow ICU still answers the full length needed, so one
  // retry with that size is enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(dst_len) + 1);
    status = U_ZERO_ERROR;
    dst_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "",
                           &status);
  }
  if (U_FAILURE(status)) return std::string(s);
  // A UTF-16 unit becomes at most three bytes, and a surrogate pair four for its two units, so
  // this buffer cannot be too small.
  std::string out(static_cast<std::size_t>(dst_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), dst_len, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

void append_lower_char(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    return;
  }
  // Outside context-dependent and language-specific rules, U+0130 is the one character whose
  // full lower-case mapping is longer than its simple one.
  if (cp == 0x130) {
    append_utf8(out, U'i');
    append_utf8(out, 0x307);
    return;
  }
  // Each character is mapped without its neighbours, so Σ becomes σ even at the end of a word,
  // where to_lower() gives ς.
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
}

namespace {
// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid subsequence (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte has narrower bounds: after E0 and F0 they exclude overlong forms, after
    // ED the surrogates, and after F4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  // k is the number of bytes that fitted, lead byte included. For E2 82 41 the loop stops at k =
  // 2, so the two bytes are dropped together and the 'A' is kept.
  bad = k;
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i = ascii_run_end(s, i, s.size());
    if (i == s.size()) break;
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of valid text are copied whole.
    std::size_t j = i;
    for (;;) {
      j = ascii_run_end(bytes, j, bytes.size());
      if (j == bytes.size()) break;
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence(bytes, j, bad);
      if (n == 0) break;
      j += n;
    }
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i < bytes.size()) {
      // The scan above stopped without keeping the length of the bad sequence, so it is measured
      // again. It is at least 1, which keeps the outer loop advancing.
      std::size_t bad = 0;
      (void)utf8_sequence(bytes, i, bad);
      // One replacement character stands for the whole bad sequence: 'a', FF, 'b' becomes five
      // bytes, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace telva::text
