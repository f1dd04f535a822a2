#include "shell/status.hpp"

#include "core/text.hpp"
#include "shell/dispatcher.hpp"
#include "shell/settings.hpp"

namespace telva::shell {

Json get_status(const AppState& state, const Env& env) {
  // One part at a time: the working folder, then the platform client.
  auto folder = state.working_dir()->get();
  const bool enrolled = state.platform.has_value();
  auto url = env.get("AUTH_PROXY_URL");

  Json status = Json::object();
  status["auth_proxy_url"] = (url && text::is_valid_utf8(*url)) ? Json(*url) : Json(nullptr);
  status["enrolled"] = enrolled;
  status["port"] = settings::kLocalServerPort;
  // What keeps this computer from being enrolled, while it is not.
  if (!enrolled) {
    if (auto error = state.platform_error.get()) status["setup_error"] = *error;
  }
  status["version"] = state.version();
  status["working_dir"] = folder ? Json(text::from_utf8_lossy(folder->path)) : Json(nullptr);
  return status;
}

void register_shell_commands(Registry& registry) {
  registry.add("get_status", [](CommandContext& ctx, const Args&) -> CommandResult {
    return get_status(ctx.state, ctx.env);
  });
}

}  // namespace telva::shell
