// The status report: whether the device is enrolled, the server address in force, the version,
// the loopback port and the folder being served. Needs nothing: no sign-in, no project, no
// platform request.
#pragma once

#include "core/env.hpp"
#include "core/json.hpp"
#include "shell/app_state.hpp"

namespace telva::shell {

// {auth_proxy_url, enrolled, port, version, working_dir}, keys in byte order.
Json get_status(const AppState& state, const Env& env);

}  // namespace telva::shell
