#include "agent/token_estimate.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace telva::agent {
namespace {

// Characters one ASCII byte takes inside a JSON string: control characters are escaped,
// five of them as two characters and the others as \u00XX.
constexpr std::array<std::uint8_t, 128> kAsciiCost = [] {
  std::array<std::uint8_t, 128> cost{};
  for (int c = 0; c < 128; ++c) cost[c] = 1;
  for (int c = 0; c < 0x20; ++c) cost[c] = 6;
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) cost[c] = 2;
  return cost;
}();

// Characters of the string's JSON text without its quotes, or nullopt when the bytes are not
// valid UTF-8 (the writer then substitutes replacement characters).
std::optional<std::uint64_t> escaped_chars(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      chars += kAsciiCost[b];
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    ++chars;
    i += len;
  }
  return chars;
}

std::uint64_t string_chars(const std::string& s) {
  if (auto inner = escaped_chars(s)) return *inner + 2;
  // Invalid UTF-8: count what the writer really produces.
  return text::char_count(json::dump(Json(s)));
}

template <class T>
std::uint64_t integer_chars(T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? static_cast<std::uint64_t>(end - buf) : 0;
}

// `skip_images`: leave out the {"type": "image_url"} elements of this value's `content` array.
std::uint64_t count(const Json& v, bool skip_images);

bool is_image_part(const Json& part) {
  if (!part.is_object()) return false;
  auto t = part.find("type");
  return t != part.end() && t->is_string() && t->get_ref<const std::string&>() == "image_url";
}

std::uint64_t count_array(const Json& arr, bool skip_images) {
  std::uint64_t total = 2;  // [ ]
  std::uint64_t elements = 0;
  for (const auto& e : arr) {
    if (skip_images && is_image_part(e)) continue;
    total += count(e, false);
    ++elements;
  }
  if (elements > 1) total += elements - 1;  // commas
  return total;
}

std::uint64_t count(const Json& v, bool skip_images) {
  switch (v.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
      return integer_chars(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return integer_chars(v.get<std::uint64_t>());
    case Json::value_t::string:
      return string_chars(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return count_array(v, false);
    case Json::value_t::object: {
      std::uint64_t total = 2;  // { }
      std::uint64_t members = 0;
      for (auto it = v.begin(); it != v.end(); ++it) {
        total += string_chars(it.key()) + 1;  // "key":
        if (skip_images && it.key() == "content" && it->is_array()) {
          total += count_array(*it, true);
        } else {
          total += count(*it, false);
        }
        ++members;
      }
      if (members > 1) total += members - 1;
      return total;
    }
    default:
      // Floating-point numbers keep the writer's own formatting; the rest never occurs in
      // messages but is counted the same way.
      return text::char_count(json::dump(v));
  }
}

std::uint64_t image_parts(const Json& message) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array() || content->empty()) return 0;
  std::uint64_t k = 0;
  for (const auto& part : *content) k += is_image_part(part) ? 1 : 0;
  return k;
}

}  // namespace

std::uint64_t compact_json_chars(const Json& value) { return count(value, false); }

std::uint64_t estimate_tokens(const Json& message) {
  const std::uint64_t images = image_parts(message);
  const std::uint64_t chars = count(message, images > 0);
  return 2 * (chars / 5) + 1 + kImageTokens * images;
}

}  // namespace telva::agent
