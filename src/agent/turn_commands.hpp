// The assistant's commands: sending a message (the whole assistant turn), cancelling the
// running turn, and the switch that approves file writes without asking.
#pragma once

#include "shell/dispatcher.hpp"

namespace telva::agent {

// Raises the cancel flag of the registered turn, if any; the turn stops at its next look.
void cancel_running_turn(shell::AppState& state);

void register_agent_commands(shell::Registry& registry);

}  // namespace telva::agent
