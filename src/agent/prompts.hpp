// The system prompt that opens every model request of a turn, chosen by the project's kind.
#pragma once

#include <string>
#include <string_view>

namespace telva::agent {

// The prompt for a project of this kind. The kind is compared byte for byte with
// "discussion", "read_only" and "unrestricted"; any other value (the empty kind included)
// is a read-and-write project whose writes need the user's approval.
std::string system_prompt_for_kind(std::string_view kind);

}  // namespace telva::agent
