// An HTML file of the project folder reduced to its text: scripts and styles removed, tags
// dropped (block tags leave a line break), a few character references decoded, lines
// trimmed and runs of blank lines folded. Every step is one linear pass.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/tool_outcome.hpp"

namespace telva::agent {

// The text with every element of `tag` (lower-case ASCII) removed: from "<{tag}" followed by
// white space, "/" or ">" through the next "</{tag}>" written exactly so (letters in any
// case). An element never closed removes the rest of the text; a start tag without ">" is
// kept.
std::string strip_elements(std::string_view text, std::string_view tag);

// The text of an HTML document (scripts, styles and tags removed, references decoded, lines
// tidied, trailing white space removed).
std::string html_to_text(std::string_view html);

// The text of one HTML file, `path` relative to the project folder. An empty result is a
// success that says the page holds no text of its own.
ToolOutcome read_html_text(const AgentContext& context, std::string_view path);

}  // namespace telva::agent
