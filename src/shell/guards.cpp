/*
 * Turns parts of the application state into something a command can use or return at once: the
 * value it needs, or a refusal. The guards hand out shared handles or copied strings, so what a
 * command holds stays usable after another thread replaces the part. The last two functions act on
 * the state instead, and do nothing when the project does not match.
 */
#include "shell/guards.hpp"

#include "platform/records.hpp"

namespace telva::shell {

Status require_idle(const AppState& state) {
  // Only the flag is read; the handle keeps the record alive once the mutex is released.
  auto turn = state.turn.get();
  if (turn && !turn->cancelled.load()) return fail(std::string(msg::kTurnRunning));
  return {};
}

Result<std::string> require_token(const AppState& state) {
  // The token is copied inside the callback, since the session may be replaced as soon as the lock
  // is released.
  auto token = state.user.with([](const std::optional<UserSession>& u) -> std::optional<std::string> {
    if (!u) return std::nullopt;
    return u->token;
  });
  if (!token) return fail(std::string(platform::UNAUTHENTICATED));
  return std::move(*token);
}

Result<std::shared_ptr<const platform::SessionInfo>> require_project(const AppState& state) {
  auto project = state.project.get();
  if (!project) return fail(std::string(msg::kNoProject));
  return project;
}

Result<ProjectWrite> require_project_write(AppState& state) {
  // The current project may change between the two readings; a few tries settle it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = state.project.get();
    if (!before) return fail(std::string(msg::kNoProject));
    // The lease is for one project id, so it is of use only if that project is still current
    // afterwards. If A gives way to B meanwhile, now->id differs, A's lease goes out of scope with
    // this pass and the next one asks for B's.
    auto lease = state.history_gate.enter_write(before->id);
    if (!lease) return fail(lease.error());
    auto now = state.project.get();
    if (!now) return fail(std::string(msg::kNoProject));
    if (now->id == before->id) return ProjectWrite{std::move(*lease), std::move(now)};
  }
  return fail(std::string(msg::kNoProject));
}

std::string not_enrolled_text(const AppState& state) {
  if (auto error = state.platform_error.get()) return std::move(*error);
  return std::string(msg::kNotEnrolled);
}

Result<std::shared_ptr<const platform::PlatformClient>> require_platform(const AppState& state) {
  auto client = state.platform.get();
  if (!client) return fail(not_enrolled_text(state));
  return client;
}

Result<std::shared_ptr<const vault::UnlockedVault>> require_unlocked_vault(const AppState& state) {
  auto vault = state.unlocked_vault.get();
  if (!vault) return fail(std::string(msg::kVaultLocked));
  return vault;
}

void reset_agent_context(AppState& state, std::string_view project_id) {
  auto project = state.project.get();
  if (!project || project->id != project_id) return;
  state.agent_context.clear();
}

void cancel_indexing_job(AppState& state, std::optional<std::string_view> project_id) {
  state.indexing.with([&](std::optional<IndexingJob>& job) {
    if (!job) return;
    if (project_id && job->project_id != *project_id) return;
    job->cancel->store(true);
  });
}

}  // namespace telva::shell
