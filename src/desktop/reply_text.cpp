/*
 * Copies runs of ASCII as they stand and turns each code point between them into hex escapes; text
 * that is ASCII throughout is handed back without a rebuild.
 */
#include "desktop/reply_text.hpp"

#include "core/text.hpp"

namespace telva::desktop {

std::string ascii_json(std::string text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.append(text, 0, i);
  const auto escape = [&out](char32_t unit) {
    const char digits[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(digits, 6);
  };
  while (i < text.size()) {
    const std::size_t run = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    out.append(text, run, i - run);
    if (i == text.size()) break;
    const char32_t cp = text::next_code_point(text, i);
    if (cp > 0xFFFF) {
      // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give d83d and its low ten, 0x200,
      // give de00.
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escape(cp);
    }
  }
  return out;
}

}  // namespace telva::desktop
