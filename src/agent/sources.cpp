/*
 * Marks citable passages in tool output and later numbers them. A multi-file result is cut at its
 * header lines, each file's body is searched for page, sheet and slide headings, and placeholder
 * lines are inserted. Numbering is a separate step that must come after marking: it turns
 * placeholders into markers from a counter the caller keeps, whose starting value comes from the
 * highest marker already in the messages.
 */
#include "agent/sources.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace telva::agent {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j - i;
}

// Keeps empty lines, the last one included: "a\n" gives "a" and "", so joining the lines with line
// feeds restores the text exactly.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The flag is needed because out can still be empty after a first empty line, which must be
// followed by a line feed all the same.
void append_line(std::string& out, bool& first, std::string_view line) {
  if (!first) out.push_back('\n');
  out.append(line);
  first = false;
}

std::string source_line(std::string_view path, std::string_view label) {
  std::string line(kSourcePlaceholder);
  line.append(path);
  if (!label.empty()) {
    line.append(" · ");
    line.append(label);
  }
  return line;
}

bool is_error_body(std::string_view body) {
  // Leading white space as Unicode counts it.
  std::size_t i = 0;
  while (i < body.size()) {
    // A copy is advanced, so i still points at the first character that is not white space when
    // the loop breaks.
    std::size_t next = i;
    char32_t cp = text::next_code_point(body, next);
    if (!text::is_white_space(cp)) break;
    i = next;
  }
  std::string_view rest = body.substr(i);
  return rest.starts_with("[ERREUR]") || rest.starts_with("Erreur");
}

}  // namespace

std::uint32_t max_source_marker(std::string_view text) {
  std::uint32_t best = 0;
  std::size_t pos = 0;
  while ((pos = text.find("[S", pos)) != std::string_view::npos) {
    pos += 2;  // the next search starts right behind this "[S"
    const std::size_t n = digits_at(text, pos);
    // The bound is tested before the bracket is read: "[S12" at the end of the text has no closing
    // bracket and is skipped.
    if (n == 0 || pos + n >= text.size() || text[pos + n] != ']') continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, value, 10);
    if (ec == std::errc() && value > best) best = value;  // too large for 32 bits: ignored
  }
  return best;
}

std::uint32_t first_source_number(const ModelMessages& messages) {
  std::uint32_t highest = 0;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content != m.end() && content->is_string()) {
      highest = std::max(highest, max_source_marker(content->get_ref<const std::string&>()));
    }
  }
  return highest < std::numeric_limits<std::uint32_t>::max() ? highest + 1 : highest;
}

std::optional<std::string> section_label(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.size() < 5) return std::nullopt;

  if (line.starts_with("Page ")) {
    const std::size_t n = digits_at(line, 5);
    if (n > 0 && 5 + n < line.size()) {
      const char after = line[5 + n];
      // "Page 3 (suite) :" gives "page 3"; "Page 3 montre" has no final colon and is ordinary
      // text.
      if ((after == ' ' || after == '(' || after == ':') && line.ends_with(':')) {
        return "page " + std::string(line.substr(5, n));
      }
    }
  }

  constexpr std::string_view kSheetStart = "Feuille « ";
  constexpr std::string_view kSheetEnd = " » :";
  // The size test keeps start and end from sharing a space: "Feuille « » :" matches both, yet is
  // one byte too short, and the length computed below would wrap round.
  if (line.size() >= kSheetStart.size() + kSheetEnd.size() && line.starts_with(kSheetStart) &&
      line.ends_with(kSheetEnd)) {
    const auto name = line.substr(kSheetStart.size(),
                                  line.size() - kSheetStart.size() - kSheetEnd.size());
    return "feuille " + std::string(name);
  }

  constexpr std::string_view kSlide = "Diapositive ";
  if (line.starts_with(kSlide)) {
    const std::size_t n = digits_at(line, kSlide.size());
    // Only a colon may follow the number: "Diapositive 4 : titre" is no heading.
    if (n > 0 && text::trim(line.substr(kSlide.size() + n)) == ":") {
      return "diapositive " + std::string(line.substr(kSlide.size(), n));
    }
  }
  return std::nullopt;
}

std::string mark_section_parts(std::string_view path, std::string_view text) {
  const auto lines = split_lines(text);
  std::vector<std::optional<std::string>> labels;
  labels.reserve(lines.size());
  bool any_label = false;
  for (auto line : lines) {
    labels.push_back(section_label(line));
    any_label = any_label || labels.back().has_value();
  }

  std::string out;
  out.reserve(text.size() + path.size() + 16);
  if (!any_label) {
    out.append(source_line(path, {}));
    out.push_back('\n');
    out.append(text);
    return out;
  }

  bool first = true;
  // Set by the first source line, so "suite" appears at most once and only ahead of the first
  // heading. The lines "", "Intro", "Page 1 :" become "", the suite line, "Intro", the page 1
  // line, "Page 1 :".
  bool marked = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (labels[i]) {
      append_line(out, first, source_line(path, *labels[i]));
      marked = true;
    } else if (!marked && !text::is_blank(lines[i])) {
      append_line(out, first, source_line(path, "suite"));
      marked = true;
    }
    append_line(out, first, lines[i]);
  }
  return out;
}

std::string mark_sections(std::string_view text, std::string_view prefix, std::string_view suffix) {
  const auto lines = split_lines(text);
  std::string out;
  out.reserve(text.size() + 64);
  bool first = true;

  std::optional<std::string_view> section_path;
  std::string body;
  bool body_empty = true;

  // Writes the pending section, if there is one, and resets the state. It must run before the next
  // header is written, and once more after the loop, or the last file's text would be lost.
  auto close = [&] {
    if (!section_path) return;
    if (is_error_body(body)) {
      append_line(out, first, body);
    } else {
      append_line(out, first, mark_section_parts(*section_path, body));
    }
    section_path.reset();
    body.clear();
    body_empty = true;
  };

  for (auto line : lines) {
    // The strict comparison demands a path of at least one byte and keeps prefix and suffix from
    // overlapping.
    const bool header = line.size() > prefix.size() + suffix.size() && line.starts_with(prefix) &&
                        line.ends_with(suffix);
    if (header) {
      close();
      append_line(out, first, line);
      section_path = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    } else if (section_path) {
      if (!body_empty) body.push_back('\n');
      body.append(line);
      body_empty = false;
    } else {
      append_line(out, first, line);
    }
  }
  close();
  return out;
}

std::string number_source_lines(std::string_view text, std::uint32_t& next_source) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // With next_source at 8, "[S?] a.pdf" becomes "[S8] a.pdf" and the counter moves to 9; a
    // placeholder further along a line is left alone.
    if (line.starts_with(kSourcePlaceholder)) {
      out.append("[S");
      out.append(std::to_string(next_source));
      out.append("] ");
      out.append(line.substr(kSourcePlaceholder.size()));
      if (next_source < std::numeric_limits<std::uint32_t>::max()) ++next_source;
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace telva::agent
