/*
 * Parses semantic versions and orders them by precedence. The parser peels the text from the
 * right, build part first, then pre-release, then the three core numbers, and rejects malformed
 * parts on the way. Numbers stay text throughout, so they cannot overflow, and the comparison
 * relies on the parser having refused leading zeros.
 */
#include "shell/updater_version.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace telva::shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, and no leading zero unless it is "0" itself.
bool is_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

std::vector<std::string_view> split_dots(std::string_view s) {
  // There is at least one part: "" gives a single empty one and "1..2" an empty middle one, which
  // the parser then rejects.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Numbers without leading zeros: the longer one is larger, else the text order decides.
int compare_numbers(std::string_view a, std::string_view b) {
  // "10" beats "9" by length alone. A leading zero would break this, as "007" would rank above
  // "8".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string shown = text::from_utf8_lossy(text::take_chars(text, kShown));
  if (text::char_count(text) > kShown) shown += "…";
  return "« " + shown + " »";
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto invalid = [&] {
    return fail("version " + quoted(text) + " illisible (version sémantique attendue)");
  };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);

  SemVer v;
  // The build part is cut off first because it may hold a dash: in "1.0.0+a-b" that dash would
  // otherwise start a pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    const std::string_view build = s.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return invalid();
    }
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(s.substr(dash + 1))) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return invalid();
      // "rc.01" is refused here, while "01" passes as a build identifier, since builds take no
      // part in the comparison.
      if (all_digits(id) && !is_number(id)) return invalid();
      v.pre_release.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = split_dots(s);
  if (core.size() != 3 || !std::ranges::all_of(core, is_number)) return invalid();
  v.major = std::string(core[0]);
  v.minor = std::string(core[1]);
  v.patch = std::string(core[2]);
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                      std::pair{&a.patch, &b.patch}}) {
    if (int c = compare_numbers(*x, *y)) return c;
  }
  // A release ranks above its own pre-releases: 1.4.0 is newer than 1.4.0-rc.1. Versions that
  // differ just in their build, such as 1.4.0+a and 1.4.0+b, compare equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i])) return c;
  }
  // The shared identifiers are all equal, so the longer list ranks higher: rc.1 comes after rc.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace telva::shell
