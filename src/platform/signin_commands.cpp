/*
 * Answers the page's sign-in, account and enrolment commands. A command first checks what it
 * needs, such as a token, an enrolled client or no running answer, then sends its request, on the
 * blocking-task pool or on the calling thread. Both ways of signing in end in `complete_sign_in`;
 * sign-out and enrolment on another server both empty the state through `empty_signed_in_parts`.
 * Those changes run under the session lock, which is not held during the platform requests.
 */
#include "platform/signin_commands.hpp"

#include <memory>

#include "core/blocking.hpp"
#include "core/diag.hpp"
#include "core/text.hpp"
#include "platform/auth_config.hpp"
#include "platform/exchange_log.hpp"
#include "platform/portal_login.hpp"
#include "platform/signin.hpp"
#include "shell/config.hpp"
#include "shell/guards.hpp"

namespace telva::platform {

namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;
using shell::JsonText;

// Each text goes before a failure's own text to say what was being done: the tasks through
// `run_blocking`, the configuration write through `with_context`.
constexpr std::string_view kAccountTask = "tâche de compte";
constexpr std::string_view kEmailTask = "tâche d'e-mail";
constexpr std::string_view kConfigTask = "tâche de configuration";
constexpr std::string_view kPortalTask = "tâche de connexion";
constexpr std::string_view kConfigWrite = "écriture de la configuration du poste";

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// The sign-out's emptying; the caller holds the session lock.
void empty_signed_in_parts(shell::AppState& state) {
  // Each slot takes and releases its own mutex, so no two are locked together; the caller's
  // session lock is what keeps a sign-in from landing halfway through.
  state.unlocked_vault.clear();
  state.key_envelope.clear();
  exchange_log_clear();
  state.pending_vault_setup.clear();
  state.pending_passphrase_change.clear();
  state.memory_history.clear();
  state.user.set(std::nullopt);
  state.project.clear();
  state.conversation_id.set(std::nullopt);
  state.agent_context.clear();
  state.working_dir()->clear();
  // Runs the sign-out hook, if one is set, with the session lock still held: the hook must return
  // at once and must not call `with_session`, whose mutex is not recursive.
  state.signed_out();
}

CommandResult answer(Result<Json> r) {
  if (!r) return fail(std::move(r.error()));
  return JsonText(*r);
}

// Runs a request on the blocking-task pool; a task that throws answers "{context} : {…}".
CommandResult run_account_request(CommandContext& ctx, std::string_view context,
                                  std::function<Result<Json>(const PlatformClient&,
                                                             const std::string& token)> request) {
  // Both checks come before the pool is used, so nothing is sent when one fails. The token is
  // checked first: a device without token or client reports the token's failure.
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  // The task holds its own client handle, token and request. An enrolment that replaces the client
  // meanwhile therefore leaves the old one alive until the request ends.
  auto done = run_blocking(ctx.pool, context,
                           [client = *platform, token = std::move(*token), request] {
                             return request(*client, token);
                           });
  // Two results are nested here: the outer one fails when the task itself does, the inner one
  // carries the request's outcome.
  if (!done) return fail(done.error());
  return answer(std::move(*done));
}

// --- Commands ---------------------------------------------------------------------------------

CommandResult login(CommandContext& ctx, const Args& args) {
  const std::string username = args.text("username");
  const std::string password = args.text("password");
  // The same handle serves the request and `complete_sign_in`, which compares it with the one in
  // use by then.
  auto client = ctx.state.platform.get();
  diag::write(diag::kLogin, "tentative pour " + username + ", poste enrôlé = " +
                                std::string(yes_no(client != nullptr)));
  if (!client) return fail(shell::not_enrolled_text(ctx.state));
  // A client can exist while its address is only a placeholder; the attempt then ends before a
  // request is sent.
  if (is_placeholder_address(client->base_url)) {
    diag::write(diag::kLogin, "échec : aucune adresse de serveur configurée");
    return fail(std::string(kNoServerAddress));
  }
  auto result = request_login(*client, username, password);
  if (!result) {
    diag::write(diag::kLogin, "échec : " + result.error());
    return fail(std::move(result.error()));
  }
  diag::write(diag::kLogin, "succès pour " + username);
  // The request ran without the session lock, so an enrolment may have replaced the client. The
  // page then gets a failure even though the platform accepted the password.
  auto reply = complete_sign_in(ctx.state, *result, client);
  if (!reply) return fail(std::string(portal_msg::kServerChanged));
  return JsonText(std::move(*reply));
}

CommandResult logout(CommandContext& ctx, const Args&) {
  // Refused before anything is changed, so a sign-out that has to wait leaves the session and the
  // indexing job as they were.
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  shell::cancel_indexing_job(ctx.state, std::nullopt);
  // Copies the token out, because the request must not run under the user's mutex.
  auto token = ctx.state.user.with([](const std::optional<shell::UserSession>& u) {
    return u ? std::optional<std::string>(u->token) : std::nullopt;
  });
  auto client = ctx.state.platform.get();
  // Without a token or a client the platform is not asked, but the local state is still emptied
  // below.
  if (token && client) {
    if (auto end_session = request_logout(*client, *token); end_session && ctx.ports.opener) {
      (void)ctx.ports.opener->open_url(*end_session);  // a failure to open is ignored
    }
  }
  clear_signed_in_state(ctx.state);
  return JsonText::null();
}

CommandResult get_current_user(CommandContext& ctx, const Args&) {
  // The answer is built under the user's mutex, so the name and the expiry come from the same
  // session.
  return ctx.state.user.with([](const std::optional<shell::UserSession>& u) -> JsonText {
    if (!u) return JsonText::null();
    return sign_in_reply(u->username, u->expires_at);
  });
}

CommandResult get_last_username(CommandContext& ctx, const Args&) {
  // Read from the saved configuration, which `empty_signed_in_parts` does not write, so the name
  // can still be offered after a sign-out.
  auto name = shell::load_config(ctx.state.app_dir()).last_username;
  if (!name) return JsonText::null();
  return JsonText(Json(*name));
}

CommandResult get_account(CommandContext& ctx, const Args&) {
  return run_account_request(ctx, kAccountTask,
                             [](const PlatformClient& p, const std::string& token) {
                               return request_account(p, token);
                             });
}

CommandResult start_email_verification(CommandContext& ctx, const Args& args) {
  return run_account_request(ctx, kEmailTask,
                             [email = args.text("email")](const PlatformClient& p,
                                                          const std::string& token) {
                               return request_email_verification(p, token, email);
                             });
}

CommandResult verify_email(CommandContext& ctx, const Args& args) {
  return run_account_request(ctx, kEmailTask,
                             [code = args.text("code")](const PlatformClient& p,
                                                        const std::string& token) {
                               return request_email_check(p, token, code);
                             });
}

CommandResult change_password(CommandContext& ctx, const Args& args) {
  const std::string current = args.text("currentPassword");
  const std::string replacement = args.text("newPassword");
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  // Runs on the calling thread, unlike the other account commands. The first dereference opens the
  // result, the second the shared handle, which `platform` keeps alive during the request.
  if (auto done = request_password_change(**platform, *token, current, replacement); !done) {
    return fail(done.error());
  }
  return JsonText::null();
}

// Only the stored address is trimmed, so `address` must already have the form that
// `check_server_address` answers. Blanks around the stored one make no difference, any other
// character does, and a missing client counts as another server.
bool same_server(const std::shared_ptr<const PlatformClient>& current, std::string_view address) {
  return current && text::trim(current->base_url) == address;
}

CommandResult enroll(CommandContext& ctx, const Args& args) {
  auto address = check_server_address(args.text("authProxyUrl"));
  if (!address) return fail(address.error());

  // A session opened on another server must not travel to this one: enrolling elsewhere ends
  // it as a sign-out would (without asking the old server), and so waits for a running answer
  // like a sign-out.
  const bool signed_in = ctx.state.user.with(
      [](const std::optional<shell::UserSession>& u) { return u.has_value(); });
  // Enrolling again at the same address keeps the session; being signed in with another address,
  // or with no client, ends it.
  const bool ends_session = signed_in && !same_server(ctx.state.platform.get(), *address);
  if (ends_session) {
    if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  }

  // Built before the configuration is written, so a failure here leaves the saved address and the
  // client in use as they were.
  auto http = build_mtls_client(ctx.env);
  if (!http) {
    // While this computer is not enrolled, signing in answers what is wrong now.
    if (!ctx.state.platform.get()) ctx.state.platform_error.set(http.error());
    return fail(http.error());
  }
  // Saved before the environment and the client change: if the write fails, the device goes on
  // with its former server.
  auto saved = shell::update_config(ctx.state.app_dir(),
                                    [&](shell::AppConfig& c) { c.auth_proxy_url = *address; });
  if (!saved) return fail(with_context(kConfigWrite, saved.error()));
  ctx.env.set("AUTH_PROXY_URL", *address);
  auto fresh = std::make_shared<const PlatformClient>(PlatformClient{*address, std::move(*http)});
  // Decided again under the session lock: a portal sign-in may have completed since.
  ctx.state.with_session([&] {
    const bool signed_in_now = ctx.state.user.with(
        [](const std::optional<shell::UserSession>& u) { return u.has_value(); });
    // The comparison needs the former client, so it comes before `set` replaces it. With both
    // under one lock, a competing `complete_sign_in` either stores its user first, and a session
    // from another server is emptied here, or comes later and finds its client replaced.
    if (signed_in_now && !same_server(ctx.state.platform.get(), *address)) {
      shell::cancel_indexing_job(ctx.state, std::nullopt);
      // Called directly, since `clear_signed_in_state` would take the session lock a second time
      // and block.
      empty_signed_in_parts(ctx.state);
    }
    ctx.state.platform.set(std::move(fresh));
  });
  ctx.state.platform_error.set(std::nullopt);
  return JsonText::null();
}

CommandResult auth_config(CommandContext& ctx, const Args&) {
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  // Needs a client but no token, so the page can ask which ways of signing in exist before anyone
  // is signed in.
  auto config = run_blocking(ctx.pool, kConfigTask,
                             [client = *platform] { return fetch_auth_config(*client); });
  if (!config) return fail(config.error());
  return JsonText(Json{{"legacy_password", config->legacy_password}, {"oidc", config->oidc}});
}

CommandResult portal_login(CommandContext& ctx, const Args&) {
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  if (is_placeholder_address((*platform)->base_url)) return fail(std::string(kNoServerAddress));
  // The task copies both handles because `portal_login_task` receives only a reference and a bare
  // pointer, which must stay valid while it runs.
  auto flow = run_blocking(ctx.pool, kPortalTask, [client = *platform, opener = ctx.ports.opener] {
    return portal_login_task(*client, opener.get());
  });
  if (!flow) return fail(flow.error());
  // The outer result has passed; this is the flow's own failure, which is also written to the log.
  if (!*flow) {
    diag::write(diag::kLogin, "portail : " + flow->error());
    return fail(std::move(flow->error()));
  }
  // The flow may have waited long for the browser; a sign-in made with a server that the
  // device has left since is not kept.
  auto reply = complete_sign_in(ctx.state, **flow, *platform);
  if (!reply) {
    diag::write(diag::kLogin, "portail : " + std::string(portal_msg::kServerChanged));
    return fail(std::string(portal_msg::kServerChanged));
  }
  diag::write(diag::kLogin, "portail : succès pour " + (*flow)->username);
  return JsonText(std::move(*reply));
}

// Needs neither session nor client, and answers null whether or not a portal sign-in was waiting.
CommandResult cancel_portal_login_command(CommandContext&, const Args&) {
  cancel_portal_login();
  return JsonText::null();
}

}  // namespace

std::optional<Json> complete_sign_in(shell::AppState& state, const LoginResult& result,
                                     const std::shared_ptr<const PlatformClient>& client) {
  return state.with_session([&]() -> std::optional<Json> {
    // Compares handles, not addresses: enrolling again on the same server also makes a new client,
    // so a sign-in begun before that is refused too. The session lock keeps the client from being
    // swapped by `enroll` between this test and the storing of the user.
    if (state.platform.get() != client) return std::nullopt;
    // The sign-in stands even when the name cannot be remembered.
    (void)shell::update_config(state.app_dir(),
                               [&](shell::AppConfig& c) { c.last_username = result.username; });
    state.user.set(shell::UserSession{result.token, result.username, result.expires_at});
    return sign_in_reply(result.username, result.expires_at);
  });
}

// Takes the session lock itself, so it must not be called from inside `with_session`.
void clear_signed_in_state(shell::AppState& state) {
  state.with_session([&] { empty_signed_in_parts(state); });
}

void register_signin_commands(shell::Registry& registry) {
  registry.add("login", login);
  registry.add("logout", logout);
  registry.add("get_current_user", get_current_user);
  registry.add("get_last_username", get_last_username);
  registry.add("get_account", get_account);
  registry.add("start_email_verification", start_email_verification);
  registry.add("verify_email", verify_email);
  registry.add("change_password", change_password);
  registry.add("enroll", enroll);
  registry.add("auth_config", auth_config);
  registry.add("portal_login", portal_login);
  registry.add("cancel_portal_login", cancel_portal_login_command);
}

}  // namespace telva::platform
