// Byte encodings: Base64 (standard padded, strict; URL-safe without padding), hexadecimal,
// and the pieces of URLs that the system builds itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace telva {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace base64 {
// Standard alphabet with padding.
std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view s) { return encode(as_bytes(s)); }
// Strict decoding: length a multiple of 4, "=" only as canonical padding at the end, unused
// bits of the last symbol zero, no whitespace. Errors: "Invalid byte {b}, offset {i}.",
// "Invalid input length.", "Invalid last symbol {b}, offset {i}.", "Invalid padding".
Result<Bytes> decode(std::string_view text);

// URL-safe alphabet, no padding.
std::string encode_url(std::span<const std::uint8_t> bytes);
inline std::string encode_url(std::string_view s) { return encode_url(as_bytes(s)); }
Result<Bytes> decode_url(std::string_view text);
}  // namespace base64

namespace hex {
std::string encode(std::span<const std::uint8_t> bytes);  // lower case
inline std::string encode(std::string_view s) { return encode(as_bytes(s)); }
Result<Bytes> decode(std::string_view text);
}  // namespace hex

namespace url {
// One path segment, percent-encoded (everything but A-Z a-z 0-9 - . _ ~). An empty segment,
// "." and ".." are refused: they would change which resource the path names.
Result<std::string> path_segment(std::string_view segment);
// A query or form value: alphanumerics and *-._ kept, space as "+", the rest percent-encoded.
std::string form_value(std::string_view value);
// Decodes "+" as space and %XX escapes; a malformed escape is kept as it stands. The result
// is bytes and may be invalid UTF-8.
std::string form_decode(std::string_view value);
// Decodes %XX escapes only ("+" stays "+"), as in the path of an address; a malformed escape
// is kept as it stands. The result is bytes and may be invalid UTF-8.
std::string percent_decode(std::string_view value);
}  // namespace url

}  // namespace telva
