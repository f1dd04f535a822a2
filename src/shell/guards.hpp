// The guards that commands call before they do any work, and the small helpers shared by
// several commands. Each guard looks at one part of the application state, takes its mutex
// only to copy what it hands out, and either answers that or the one French message that the
// command then returns unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/request.hpp"
#include "shell/app_state.hpp"

namespace telva::shell {

namespace msg {
inline constexpr std::string_view kTurnRunning =
    "L'assistant n'a pas fini de répondre : attends la fin de sa réponse, ou clique sur "
    "« \u23F9 Arrêter », avant de changer de projet ou de conversation, ou de te déconnecter.";
inline constexpr std::string_view kNoProject = "Aucun projet ouvert.";
inline constexpr std::string_view kNotEnrolled =
    "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).";
inline constexpr std::string_view kVaultLocked = "conversations verrouillées";
inline constexpr std::string_view kNoFolder = "Ce projet n'a pas de dossier associé.";
}  // namespace msg

// Passes when no turn runs, or when the running turn's cancel flag has been raised (it may
// still be finishing its last step).
Status require_idle(const AppState& state);

// The signed-in user's token. The expiry is not looked at: the platform refuses an expired
// token with the same "non authentifié".
Result<std::string> require_token(const AppState& state);

// The current project. The record is never changed in place: a copy is one `*` away, and
// commands that change the project build a new record and put it in the part.
Result<std::shared_ptr<const platform::SessionInfo>> require_project(const AppState& state);

// The current project, under a write lease of its history: refused with kHistoryMoving while
// the project's history is being moved. The record is read again once the lease is held, so
// that it carries the storage mode a move that just ended gave the project.
struct ProjectWrite {
  HistoryGate::Lease lease;
  std::shared_ptr<const platform::SessionInfo> project;
};
Result<ProjectWrite> require_project_write(AppState& state);

// Why this computer is not enrolled: what kept its client from being built (a certificate
// setting at fault), else kNotEnrolled.
std::string not_enrolled_text(const AppState& state);

// The platform client; present means the device is enrolled. Refused with not_enrolled_text.
Result<std::shared_ptr<const platform::PlatformClient>> require_platform(const AppState& state);

// The unlocked vault.
Result<std::shared_ptr<const vault::UnlockedVault>> require_unlocked_vault(const AppState& state);

// Runs `install()` under the session lock when the signed-in session whose token is `token` is
// still the current one; otherwise changes nothing and answers "non authentifié". For work that
// installs per-user state after waiting for the platform: a sign-out (or another sign-in) that
// came meanwhile must not inherit what it installs.
template <class F>
Status install_for_session(AppState& state, std::string_view token, F&& install) {
  return state.with_session([&]() -> Status {
    auto current = require_token(state);
    if (!current || *current != token) return fail(std::string(platform::UNAUTHENTICATED));
    std::forward<F>(install)();
    return {};
  });
}

// Empties the cached assistant set-up when `project_id` is the current project's id, so that
// the project's next turn builds it afresh. Takes the project's mutex, then (released) the
// set-up's.
void reset_agent_context(AppState& state, std::string_view project_id);

// Raises the cancel flag of the registered indexing job when there is one and either no
// project was given or it is that project's job. Neither empties the part nor waits: the job
// stops on its own and removes itself.
void cancel_indexing_job(AppState& state, std::optional<std::string_view> project_id);

// One step of the filter over stored messages: from index `from`, the index of the next value
// that is an object whose `role` is the string "user", or nullopt.
template <class J>
std::optional<std::size_t> next_user_message(const J& list, std::size_t from) {
  if (!list.is_array()) return std::nullopt;
  for (std::size_t i = from; i < list.size(); ++i) {
    const J& v = list[i];
    if (!v.is_object()) continue;
    auto role = v.find("role");
    if (role != v.end() && role->is_string() && role->template get_ref<const std::string&>() == "user") {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace telva::shell
