#include "shell/opener_scope.hpp"

namespace telva::shell {

bool in_opener_scope(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  constexpr std::string_view kPrefixes[] = {"http://", "https://", "mailto:", "tel:"};
  for (auto prefix : kPrefixes) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace telva::shell
