#include "index/rag_text.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "files/fileops_io.hpp"
#include "core/text.hpp"

namespace telva::index {
namespace {

// The suffixes the worker cuts as plain text.
constexpr std::array<std::string_view, 13> kTextSuffixes = {
    ".txt", ".md", ".markdown", ".csv", ".tsv", ".rst", ".log",
    ".json", ".xml", ".yaml", ".yml", ".srt", ".vtt"};

// The name's suffix as Python's os.path.splitext gives it: from the last "." of the name, unless
// every character before that "." is a "." too. Lower-cased; none when it is not ASCII (the
// worker lower-cases with the full Unicode mapping).
std::optional<std::string> python_suffix(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  if (name.find_first_not_of('.') >= dot) return std::string();
  std::string suffix;
  for (char c : name.substr(dot)) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    suffix.push_back(text::ascii_lower(c));
  }
  return suffix;
}

// Windows-1252 bytes 0x80..0x9F (0: undefined, the worker's decoder refuses them); the other
// bytes are the code points of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::string> decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    char32_t cp = b;
    if (b < 0xA0) {
      cp = kCp1252High[b - 0x80];
      if (cp == 0) return std::nullopt;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

// The text as the worker decodes it, when it needs no replacement character.
std::optional<std::string> decode_like_worker(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return decode_cp1252(bytes);
}

// Python's str.isspace.
bool is_python_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_python_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_python_space(text::next_code_point(s, i))) return false;
  }
  return true;
}

// The lines of Python's str.splitlines, their ends removed (a last end makes no empty line).
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t end_len = 0;
    if (b == '\r') {
      end_len = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) {
      end_len = 1;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      end_len = 2;  // U+0085
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      end_len = 3;  // U+2028, U+2029
    }
    if (end_len == 0) {
      ++i;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    i += end_len;
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

}  // namespace

bool has_text_suffix(std::string_view file_name) {
  const auto suffix = python_suffix(file_name);
  return suffix && std::find(kTextSuffixes.begin(), kTextSuffixes.end(), *suffix) !=
                       kTextSuffixes.end();
}

std::optional<std::vector<Passage>> text_passages(std::string_view bytes) {
  // The signatures by which the worker takes a file for another format.
  for (std::string_view magic : {std::string_view("PK\x03\x04", 4),
                                 std::string_view("\xD0\xCF\x11\xE0", 4),
                                 std::string_view("%PDF", 4)}) {
    if (bytes.starts_with(magic)) return std::nullopt;
  }
  const auto decoded = decode_like_worker(bytes);
  if (!decoded) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(*decoded);
  std::vector<Passage> passages;
  for (std::size_t start = 0; start < lines.size(); start += TEXT_CHUNK_LINES) {
    const std::size_t end = std::min(lines.size(), start + TEXT_CHUNK_LINES);
    std::string text;
    for (std::size_t k = start; k < end; ++k) {
      if (k > start) text.push_back('\n');
      text.append(lines[k]);
    }
    if (is_python_blank(text)) continue;
    passages.push_back({"lines",
                        "lignes " + std::to_string(start + 1) + "-" + std::to_string(end),
                        std::move(text)});
  }
  return passages;
}

std::optional<std::vector<Passage>> plain_text_passages(const files::ProjectFolder& folder,
                                                        const std::filesystem::path& path) {
  if (!has_text_suffix(path.filename().string())) return std::nullopt;
  auto bytes = files::read_regular_file(folder, path.string(), kInProcessTextLimit);
  if (!bytes) return std::nullopt;
  return text_passages(*bytes);
}

}  // namespace telva::index
