/*
 * Converts bytes to and from Base64, hexadecimal and URL text. Both Base64 variants share one
 * encoder and one symbol decoder and differ in the alphabet and in how padding is treated. The
 * Base64 and hexadecimal decoders refuse malformed input with an error that mostly names the
 * offending byte or position, whereas the URL decoders cannot fail and copy what they do not
 * recognise. The functions keep no state between calls except lookup tables built on first use.
 */
#include "core/encoding.hpp"

#include <array>

#include "core/text.hpp"

namespace telva {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indices: "Man" is 0x4D616E,
    // which gives 19, 22, 5 and 46, written "TWFu".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One leftover byte fills a symbol and two bits of the next, whose low four bits stay zero:
    // "M" becomes "TQ", then "==" when padded.
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Inverts an alphabet: the entry at a symbol's byte value is its index, and -1 marks every other
// byte. Lookups cast to unsigned char, since a negative char would index before the table.
std::array<int, 256> table_for(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::string invalid_byte(unsigned char b, std::size_t offset) {
  return "Invalid byte " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

// Decodes `text` whose padding (if any) has already been checked and removed.
Result<Bytes> decode_symbols(std::string_view text, const std::array<int, 256>& table) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  const std::size_t n = text.size();
  if (n % 4 == 1) {
    // A single symbol cannot encode a byte; report it the way the symbol scan would.
    for (std::size_t i = 0; i < n; ++i) {
      if (table[static_cast<unsigned char>(text[i])] < 0) {
        return fail(invalid_byte(static_cast<unsigned char>(text[i]), i));
      }
    }
    return fail("Invalid input length.");
  }
  // The accumulator is never cleared: old bits drop off its top, and only the lowest `bits` bits
  // are still waiting. "TWE" yields 0x4D after two symbols and 0x61 after three, with two bits
  // left over.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(invalid_byte(static_cast<unsigned char>(text[i]), i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that two different texts cannot decode to the same bytes. "TQ"
  // gives 0x4D with 0000 left over, while "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[n - 1])) +
                ", offset " + std::to_string(n - 1) + ".");
  }
  return out;
}

// The value of a hexadecimal digit of either case, -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace base64 {

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStd, true); }
std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, kUrl, false);
}

Result<Bytes> decode(std::string_view text) {
  static const auto table = table_for(kStd);
  // Padding: only at the end, only as much as the length calls for.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Runs before the length checks, so a foreign byte is reported even when the length is wrong
  // too. An "=" followed by other symbols is still in the body and counts as such a byte.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (table[c] < 0) return fail(invalid_byte(c, i));
  }
  if (text.size() % 4 != 0) {
    if (pad > 0) return fail("Invalid padding");
    return fail("Invalid input length.");
  }
  // Padding must complete the last group of four: 6 symbols call for 2. A body of 5 symbols would
  // call for 3, which the second test below refuses, because a lone symbol holds no whole byte.
  const std::size_t expected_pad = (4 - body.size() % 4) % 4;
  if (pad != expected_pad || pad > 2) return fail("Invalid padding");
  return decode_symbols(body, table);
}

Result<Bytes> decode_url(std::string_view text) {
  static const auto table = table_for(kUrl);
  // Nothing is stripped first, so an "=" is refused as an invalid byte.
  return decode_symbols(text, table);
}

}  // namespace base64

namespace hex {

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of the pair are bad, the first one is reported.
      const std::size_t at = hi < 0 ? i : i + 1;
      // The byte shown as the character of that number, so that the text stays UTF-8.
      std::string shown;
      text::append_utf8(shown, static_cast<unsigned char>(text[at]));
      return fail("Invalid character '" + shown + "' at position " + std::to_string(at));
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace hex

namespace url {

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
// Works on single bytes, so a character of several UTF-8 bytes gives several escapes: "é" becomes
// "%C3%A9".
void percent(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}
}  // namespace

Result<std::string> path_segment(std::string_view segment) {
  if (segment.empty()) return fail("identifiant vide");
  if (segment == "." || segment == "..") {
    return fail("identifiant invalide : " + std::string(segment));
  }
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string form_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Differs from the path rule in that "*" is kept and "~" is escaped. A literal "+" becomes
    // "%2B", which keeps it apart from the "+" that stands for a space.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

namespace {
std::string decode_escapes(std::string_view value, bool plus_is_space) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+' && plus_is_space) {
      // Both digits must lie inside the text, so a trailing "%4" falls through and is copied as it
      // is.
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
               hex_digit(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
      // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string form_decode(std::string_view value) { return decode_escapes(value, true); }

std::string percent_decode(std::string_view value) { return decode_escapes(value, false); }

}  // namespace url
}  // namespace telva
