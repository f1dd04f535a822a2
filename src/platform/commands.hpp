// The platform subsystem's command bodies, registered with the dispatcher.
#pragma once

#include "shell/dispatcher.hpp"

namespace telva::platform {

// exchange_log_entries, clear_exchange_log, and the sign-in commands (signin_commands.hpp).
void register_platform_commands(shell::Registry& registry);

}  // namespace telva::platform
