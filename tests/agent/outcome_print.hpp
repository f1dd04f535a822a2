// How test failures show a tool outcome.
#pragma once

#include <ostream>

#include "agent/tool_outcome.hpp"

namespace telva::agent {

inline void PrintTo(const ToolOutcome& outcome, std::ostream* os) {
  *os << (outcome.is_error ? "error: \"" : "success: \"") << outcome.text << '"';
}

}  // namespace telva::agent
