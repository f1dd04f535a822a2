// The page's workflow commands: the list, creation, update, deletion and drafting of
// workflows, sharing with the organisation, and the stop marker of a running workflow.
#pragma once

#include <string_view>

#include "shell/dispatcher.hpp"

namespace telva::workflows {

inline constexpr std::string_view kNoConversation = "Aucune conversation ouverte.";

// The stored marker that ends the running workflow: {role "user", content "Workflow « {title}
// » arrêté.", workflow_stop true}; the title as given, never trimmed.
Json stop_marker(std::string_view title);

void register_workflow_commands(shell::Registry& registry);

}  // namespace telva::workflows
