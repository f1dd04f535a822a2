// The sign-in commands: login, logout, get_current_user, get_last_username, the account
// commands, enroll, auth_config, portal_login and cancel_portal_login; and the two state changes
// they share, completing a sign-in and emptying the signed-in state.
#pragma once

#include <memory>
#include <optional>

#include "core/json.hpp"
#include "platform/records.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"

namespace telva::platform {

void register_signin_commands(shell::Registry& registry);

// Completes a sign-in made through `client`: records the user name in config.json (a failure
// to write is ignored), replaces the signed-in user and answers the page's sign-in reply. When
// the device no longer uses that client (enrolled elsewhere meanwhile), nothing is stored and
// the answer is none: the token belongs to the former server.
std::optional<Json> complete_sign_in(shell::AppState& state, const LoginResult& result,
                                     const std::shared_ptr<const PlatformClient>& client);

// Under the session lock, empties, each under its own lock and in this order: the unlocked
// vault, the key envelope, the exchange log, the prepared vault set-up, the in-memory
// conversations, the user, the current project, the current conversation, the assistant
// set-up and the working folder.
void clear_signed_in_state(shell::AppState& state);

}  // namespace telva::platform
