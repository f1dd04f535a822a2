#include "shell/context.hpp"

#include "shell/asset_table.hpp"
#include "shell/settings.hpp"

namespace telva::shell {
namespace {

bool is_numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s.front() != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when asked.
bool are_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_no_leading_zero && all_digits && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view v) {
  std::string_view build, pre;
  if (auto plus = v.find('+'); plus != v.npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!are_identifiers(build, false)) return false;
  }
  if (auto dash = v.find('-'); dash != v.npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (!are_identifiers(pre, true)) return false;
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    if (!is_numeric_identifier(v.substr(start, dot == v.npos ? v.npos : dot - start))) return false;
    ++parts;
    if (dot == v.npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

Result<ShellContext> generate_context() {
  ShellContext context;
  context.product_name = "TELVA";
  context.version = std::string(settings::kVersion);
  context.app_id = std::string(settings::kAppId);
  context.assets = &AssetTable::embedded();
  if (!is_semantic_version(context.version)) {
    return fail("version de l'application invalide : " + context.version);
  }
  if (!context.assets->lookup("/" + context.window.page)) {
    return fail("page de démarrage absente des documents intégrés");
  }
  return context;
}

}  // namespace telva::shell
