// The addresses that may be handed to the system's default application: web pages, mail and
// telephone links. Anything else (file:, ftp:, custom schemes of other applications) could
// open local files or start programs on the page's behalf and is refused.
#pragma once

#include <string_view>

namespace telva::shell {

// True when `url` begins with "http://", "https://", "mailto:" or "tel:" (as written, like the
// patterns "http://*"...) and holds no control character.
bool in_opener_scope(std::string_view url);

}  // namespace telva::shell
