// The text of a reply as it goes into the page.
#pragma once

#include <string>

namespace telva::desktop {

// The JSON text with every character beyond ASCII written as a \u escape (a pair for those
// beyond U+FFFF): the same value for the page's JSON.parse, in a text that the page's engine
// keeps at one byte a character instead of two, from its copy into the page to its reading
// there (a long conversation is megabytes of French text). Invalid UTF-8 reads as U+FFFD.
std::string ascii_json(std::string text);

}  // namespace telva::desktop
