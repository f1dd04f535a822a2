/*
 * Reduces an HTML page to plain text without building a document tree. The text goes through a
 * fixed chain: script and style elements are cut out with their contents, the remaining tags are
 * dropped, character references are decoded and the lines are tidied. The order matters: script
 * code would survive as text if its tags went first, and decoding before tag removal would turn an
 * escaped "&lt;b&gt;" into a tag to be dropped. The file reader on top wraps the result as a tool
 * outcome.
 */
#include "agent/html_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "files/fileops.hpp"

namespace telva::agent {
namespace {

using text::ascii_lower;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::array<std::string_view, 23> kBlockNames = {
    "p",     "br",    "li",    "tr",    "h1",      "h2",      "h3",     "h4",
    "h5",    "h6",    "ul",    "ol",    "hr",      "div",     "pre",    "head",
    "table", "thead", "tbody", "title", "section", "article", "blockquote"};
// Must equal the length of the longest name above, "blockquote": it bounds both the lookup and the
// name buffer in remove_tags.
constexpr std::size_t kLongestBlockName = 10;

bool is_block_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestBlockName) return false;
  for (auto block : kBlockNames) {
    if (block == name) return true;
  }
  return false;
}

// Drops every tag; a block tag leaves one line feed in its place.
std::string remove_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find('<', i);
    if (open == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, open - i));
    const std::size_t close = s.find('>', open + 1);
    if (close == std::string_view::npos) break;  // a tag still open drops the rest
    // Skipping slashes makes closing tags count as well: "<p>a</p>" yields a line feed before and
    // after the "a".
    std::size_t j = open + 1;
    while (j < close && s[j] == '/') ++j;
    // The spare slot holds an eleventh character, which shows that a name is too long:
    // "blockquotes" is stored whole and refused, not cut to "blockquote".
    char name[kLongestBlockName + 1];
    std::size_t len = 0;
    for (std::size_t k = j; k < close && is_ascii_alnum(s[k]); ++k) {
      if (len > kLongestBlockName) break;  // too long for any block name
      name[len++] = ascii_lower(s[k]);
    }
    if (is_block_name(std::string_view(name, len))) out.push_back('\n');
    i = close + 1;
  }
  return out;
}

// An unsigned 32-bit number in the given base: an optional "+", then at least one digit.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so the 64-bit value stays far from overflow however many digits
    // follow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Names are matched in exact case. For "#x41" the "x" selects base 16 and 41 gives 65, "A"; "#65"
// gives the same in base 10. Surrogates and values above 0x10FFFF are refused, since they are not
// Unicode scalar values.
std::optional<char32_t> reference_value(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U' ';
  if (!name.starts_with('#')) return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits.starts_with('x') || digits.starts_with('X')) {
    digits.remove_prefix(1);
    base = 16;
  }
  const auto value = parse_u32(digits, base);
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*value);
}

// A stray continuation byte or an invalid lead counts as one, so the scan in decode_references
// advances on any input.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes "&{name};" for the names of the table, in one pass. A name is at most 10
// characters, so the look-ahead for ";" is bounded.
std::string decode_references(std::string_view s) {
  constexpr std::size_t kMaxName = 10;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t j = amp + 1;
    std::size_t chars = 0;
    std::optional<std::size_t> semi;
    // The `<=` allows one more look after ten characters, where the ";" of a ten-character name
    // stands.
    while (j < s.size() && chars <= kMaxName) {
      if (s[j] == ';') {
        semi = j;
        break;
      }
      j += utf8_length(static_cast<unsigned char>(s[j]));
      ++chars;
    }
    if (semi && chars >= 1 && chars <= kMaxName) {
      if (auto value = reference_value(s.substr(amp + 1, *semi - amp - 1))) {
        text::append_utf8(out, *value);
        // Resuming after the ";" keeps decoded text from being decoded again: "&amp;lt;" becomes
        // "&lt;", not "<".
        i = *semi + 1;
        continue;
      }
    }
    // An unknown reference keeps its "&", and the scan resumes right after it, so in "&a&lt;" the
    // second reference is still decoded and the result is "&a<".
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

// Lines trimmed; a run of blank lines becomes one empty line (text that begins with blank
// lines begins with one line feed); trailing white space removed.
std::string tidy_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_blank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = s.find('\n', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = text::trim(s.substr(i, end - i));
    i = end + 1;
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
      previous_blank = false;
    } else {
      // For "a", two blank lines and "b", the first blank line adds a line feed and the second
      // adds none.
      if (!previous_blank) out.push_back('\n');
      previous_blank = true;
    }
  }
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace

std::string strip_elements(std::string_view text, std::string_view tag) {
  // ASCII lowering keeps the length, so offsets found in `lower` are valid in `text`, from which
  // the output is copied in its original case.
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  std::string open = "<";
  open.append(tag);
  std::string close = "</";
  close.append(tag).push_back('>');

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // everything before this is in `out` or dropped
  std::size_t search = 0;
  for (;;) {
    const std::size_t at = lower.find(open, search);
    if (at == std::string::npos) break;
    const std::size_t after = at + open.size();
    // Guards against longer names: "<scripted>" begins with "<script" but is no script element.
    bool starts = false;
    if (after < text.size()) {
      std::size_t k = after;
      const char32_t next = text::next_code_point(text, k);
      starts = next == U'/' || next == U'>' || text::is_white_space(next);
    }
    if (!starts) {
      search = after;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    const std::size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    const std::size_t end = lower.find(close, gt + 1);
    if (end == std::string::npos) return out;  // never closed: the rest goes
    // In "a<script>x</script>b" the element starts at 1, its end tag at 10, and copying resumes at
    // 19, giving "ab".
    copied = search = end + close.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string html_to_text(std::string_view html) {
  const std::string without_scripts = strip_elements(html, "script");
  const std::string without_styles = strip_elements(without_scripts, "style");
  return tidy_lines(decode_references(remove_tags(without_styles)));
}

// Resolution and reading must both succeed before any conversion. The notice for a blank page
// names `path` as the caller gave it.
ToolOutcome read_html_text(const AgentContext& context, std::string_view path) {
  if (!context.folder) return ToolOutcome::error(std::string(files::kNoFolderOfficeText));
  auto resolved = files::resolve_in_folder(*context.folder, path);
  if (!resolved) return ToolOutcome::error(files::path_error_text(resolved.error()));
  auto html = files::read_text_at(*context.folder, *resolved);
  if (!html) return ToolOutcome::error("lecture impossible : " + html.error().text);
  std::string text = html_to_text(*html);
  if (text::is_blank(text)) {
    return ToolOutcome::success("[Aucun texte extractible dans « " + std::string(path) +
                                " » après retrait du script/CSS embarqué : ce fichier ne "
                                "contient peut-être que du contenu généré dynamiquement.]");
  }
  return ToolOutcome::success(std::move(text));
}

}  // namespace telva::agent
