// Unicode text helpers. Texts are UTF-8 std::string; limits count code points, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telva::text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// Removes trailing characters with the Unicode White_Space property.
std::string_view trim_end(std::string_view s);
// Removes leading and trailing ASCII whitespace (space, \t, \n, \r, \f, \v).
std::string_view trim_ascii(std::string_view s);
// Whether the text is empty once trimmed of Unicode White_Space.
bool is_blank(std::string_view s);

// A-Z lowered, every other byte kept: for names of protocols and formats (schemes, header
// names, digests, file extensions), never for what people write.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal once A-Z are lowered on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of code points (an invalid sequence counts as one).
std::size_t char_count(std::string_view s);
// The first `n` code points of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
// Byte offset of the code point with index `n` (s.size() when past the end).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// Full Unicode lower-case mapping, context-free apart from the final sigma
// ("İ" becomes "i̇", "ΣΑΣ" becomes "σας").
std::string to_lower(std::string_view s);

// The full lower-case mapping of one character on its own, without context (so "Σ" gives "σ"
// and "İ" gives "i̇"), appended as UTF-8.
void append_lower_char(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Decodes the code point at `i` and advances `i`; an invalid sequence gives U+FFFD and is
// skipped as a whole.
char32_t next_code_point(std::string_view s, std::size_t& i);
// The UTF-8 bytes of a code point (U+FFFD for a surrogate or a value above U+10FFFF), written
// to `out`; their number.
inline std::size_t encode_utf8(char32_t cp, char out[4]) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);  // Unicode White_Space
bool is_alphabetic(char32_t cp);   // Unicode Alphabetic
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

}  // namespace telva::text
