/*
 * Runs start-up as one straight sequence: the application directory and its configuration are
 * read, the environment is completed from them, background threads are started, and the platform
 * client, the history database and the application state are built. Later steps rely on values
 * fixed earlier, so the server address written back to the environment is also the one the
 * platform client is given. A missing gateway setting or platform client is logged and start-up
 * goes on without it, while the other failures return at once with their message. Hooks tied to a
 * user's session are stored in the state instead of being started here.
 */
#include "shell/setup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "core/diag.hpp"
#include "core/text.hpp"
#include "history/local_history.hpp"
#include "shell/config.hpp"
#include "shell/settings.hpp"

namespace telva::shell {
namespace {

// A variable that exists and holds valid UTF-8 (an empty value is present).
std::optional<std::string> present(const Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Missing, empty and relative values all give none, so a caller moves on to its next source. A
// relative path would depend on the directory the process was started from.
std::optional<std::filesystem::path> absolute_dir(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give, hence the fallback of 16384 bytes. The
  // strings that pw points to live in this buffer, so it must outlast the last use of pw_dir.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return absolute_dir(std::string(found->pw_dir));
}

// The returned status says only whether the thread started; what happens inside it later reaches
// the log and not the caller.
Status start_detached(std::string_view what, std::function<void()> body) {
  try {
    // The name is copied into a string because the thread can outlive the caller's view. The
    // handlers inside are needed because an exception leaving a thread's function ends the whole
    // process.
    std::thread([what = std::string(what), body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        diag::write(diag::kApp, what + " : " + e.what());
      } catch (...) {
        diag::write(diag::kApp, what + " : exception inconnue");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail("impossible de démarrer " + std::string(what) + " : " + e.what());
  }
  return {};
}

// Ties a variable to the configuration field that can supply it, so that one loop in setup handles
// all the pairs.
struct ConfigVar {
  std::string_view env_name;
  std::optional<std::string> AppConfig::*field;
};
constexpr std::array<ConfigVar, 4> kConfigVars = {{
    {"AUTH_PROXY_URL", &AppConfig::auth_proxy_url},
    {"AUTH_PROXY_CERT", &AppConfig::auth_proxy_cert},
    {"AUTH_PROXY_KEY", &AppConfig::auth_proxy_key},
    {"AUTH_PROXY_CA", &AppConfig::auth_proxy_ca},
}};

}  // namespace

std::optional<std::filesystem::path> home_folder(const Env& env) {
  auto home = absolute_dir(env.get("HOME"));
  if (!home) home = account_home();
  return home;
}

Result<std::filesystem::path> resolve_app_dir(const Env& env) {
  std::optional<std::filesystem::path> data = absolute_dir(env.get("XDG_DATA_HOME"));
  if (!data) {
    auto home = home_folder(env);
    if (!home) return fail("dossier de config introuvable");
    data = *home / ".local" / "share";
  }
  // With HOME=/home/u, no XDG_DATA_HOME and the default identifier, this gives
  // /home/u/.local/share/org.telva.desk.
  return *data / settings::kAppId;
}

Result<std::shared_ptr<AppState>> setup(const SetupOptions& options) {
  Env& env = options.env ? *options.env : Env::process();
  const SetupHooks& hooks = options.hooks;
  const auto start_thread = options.start_thread ? options.start_thread : start_detached;

  // The application directory and the device configuration.
  auto app_dir = resolve_app_dir(env);
  if (!app_dir) return fail(app_dir.error());
  remove_config_leftovers(*app_dir);
  const AppConfig config = load_config(*app_dir);

  // The environment wins over the file: a variable that is set, even empty, stays.
  for (const auto& var : kConfigVars) {
    const auto& value = config.*(var.field);
    if (value && !env.has(var.env_name)) env.set(var.env_name, *value);
  }

  if (auto again = resolve_app_dir(env); again && !env.has("TELVA_RUNTIME_DIR")) {
    env.set("TELVA_RUNTIME_DIR", again->string());
  }

  // The server address in force: kept untrimmed when present and not blank, otherwise the
  // built-in default; written back in every case. Done here so that the environment is final
  // before the first background thread starts.
  std::string server_url;
  if (auto url = present(env, "AUTH_PROXY_URL"); url && !text::is_blank(*url)) {
    server_url = *url;
  } else {
    server_url = std::string(settings::kDefaultServerUrl);
  }
  env.set("AUTH_PROXY_URL", server_url);

  // Background threads.
  if (hooks.python_warmup) {
    auto st = start_thread("la préparation du module Python",
                           [hook = hooks.python_warmup, dir = *app_dir] { hook(dir); });
    if (!st) return fail(st.error());
  }

  // One slot is shared by the local server, the gateway connection and the application state, so
  // all three work with the same working folder.
  auto working_dir = std::make_shared<WorkingFolderSlot>();

  auto write_token = present(env, "LOCAL_AGENT_WRITE_TOKEN");
  if (hooks.local_server) {
    auto st = start_thread("le serveur local",
                           [hook = hooks.local_server, working_dir, write_token] {
                             hook(working_dir, write_token);
                           });
    if (!st) return fail(st.error());
  }

  std::optional<GatewaySettings> gateway;
  // All four values are needed, and an empty one counts as present. With the address, certificate
  // and key set but GATEWAY_CA unset, gateway stays empty and the log line below is written.
  if (auto url = present(env, "GATEWAY_URL")) {
    if (auto cert = present(env, "GATEWAY_CERT")) {
      if (auto key = present(env, "GATEWAY_KEY")) {
        if (auto ca = present(env, "GATEWAY_CA")) {
          gateway = GatewaySettings{std::move(*url), std::move(*cert), std::move(*key),
                                    std::move(*ca)};
        }
      }
    }
  }
  if (!gateway) {
    diag::write(diag::kApp,
                "GATEWAY_URL/GATEWAY_CERT/GATEWAY_KEY/GATEWAY_CA non définis — connexion à la "
                "gateway désactivée pour cette session.");
  } else if (hooks.gateway) {
    auto st = start_thread("la connexion à la gateway",
                           [hook = hooks.gateway, settings = *gateway, working_dir] {
                             hook(settings, working_dir);
                           });
    if (!st) return fail(st.error());
  }

  // The platform client: its absence means the device is not enrolled.
  std::shared_ptr<const platform::PlatformClient> client;
  std::optional<std::string> client_error;
  // Must follow the environment changes above, since the client is built from that environment. On
  // failure the message is kept for get_status, which reports it as setup_error.
  if (auto http = platform::build_mtls_client(env); http) {
    client = std::make_shared<const platform::PlatformClient>(
        platform::PlatformClient{server_url, std::move(*http)});
  } else {
    diag::write(diag::kApp, "Auth Proxy indisponible : " + http.error());
    client_error = http.error();
  }

  if (hooks.auto_update) {
    auto st = start_thread("la mise à jour automatique", hooks.auto_update);
    if (!st) return fail(st.error());
  }
  if (hooks.install_check) {
    auto st = start_thread("la vérification de l'installation", hooks.install_check);
    if (!st) return fail(st.error());
  }

  auto history_db = history::open_history_db(*app_dir);
  if (!history_db) return fail(history_db.error());

  std::string version =
      options.version.empty() ? std::string(settings::kVersion) : options.version;
  // The slot and the client are moved into the state here, so later code must go through state.
  // The thread bodies above hold their own copies of the slot.
  auto state = std::make_shared<AppState>(*app_dir, std::move(version), std::move(working_dir),
                                          std::move(*history_db), std::move(client));
  state->platform_error.set(std::move(client_error));
  if (hooks.vault_opened) {
    // The directory is bound now because the session hook takes no argument. An empty hook is not
    // wrapped: the wrapper would look callable and throw when run.
    state->session_hooks.vault_opened = [hook = hooks.vault_opened, dir = *app_dir] { hook(dir); };
  }
  if (hooks.folder_opened) {
    state->session_hooks.folder_opened = [hook = hooks.folder_opened, dir = *app_dir] {
      hook(dir);
    };
  }
  state->session_hooks.signed_out = hooks.signed_out;
  return state;
}

}  // namespace telva::shell
