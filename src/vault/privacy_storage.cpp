#include "vault/privacy_storage.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/blocking.hpp"
#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/moving.hpp"
#include "platform/operations.hpp"
#include "platform/routes.hpp"
#include "shell/guards.hpp"
#include "shell/projects.hpp"
#include "vault/vault_access.hpp"

namespace telva::vault {

namespace {

using history::kStorageLocal;
using history::kStorageNone;
using history::kStorageServer;
using shell::Args;
using shell::CommandContext;
using shell::CommandResult;

// Empties the store the project is leaving, once the new store holds its history. Only this
// computer's stores are emptied; the platform's copy is the platform's business.
Status erase_former_store(const history::HistoryStores& stores, const history::HistoryScope& from) {
  if (from.storage == kStorageLocal) {
    return history::local_purge_project(*stores.database, from.session_id);
  }
  if (from.storage == kStorageNone) history::drop_memory_conversations(*stores.memory, from.session_id);
  return {};
}

Result<platform::SessionInfo> move_to_server(const history::HistoryStores& stores,
                                             const history::HistoryScope& from) {
  const platform::PlatformClient& client = *stores.platform;
  // Everything is read and sealed before the platform is told anything, so that a project
  // whose history cannot be exported keeps its mode.
  auto exported = history::export_conversations(stores, from);
  if (!exported) return fail(exported.error());
  auto patched = platform::patch_session_storage(client, stores.token, from.session_id,
                                                 kStorageServer);
  if (!patched) return fail(patched.error());
  if (auto sent = history::write_exported_conversations(stores, from, *exported, kStorageServer);
      !sent) {
    // The old store is complete; give the project its former mode back so that it keeps
    // reading from there and a new attempt moves everything again. When even that fails, the
    // project stays "server" with part of its history sent, and the old store untouched.
    (void)platform::patch_session_storage(client, stores.token, from.session_id, from.storage);
    return fail(sent.error());
  }
  if (auto erased = erase_former_store(stores, from); !erased) return fail(erased.error());
  return std::move(*patched);
}

Result<platform::SessionInfo> move_to_local(const history::HistoryStores& stores,
                                            const history::HistoryScope& from) {
  // One transaction: a copy that fails leaves no row behind.
  if (auto copied = history::import_conversations(stores, from, kStorageLocal); !copied) {
    return fail(copied.error());
  }
  // A refused update deletes the copy of a platform history again. A copy from the memory
  // store stays: when the update failed only on the way back, the project already reads from
  // history.db, and the copy is then all it has.
  auto patched = history::purge_local_copy_on_failure(
      platform::patch_session_storage(*stores.platform, stores.token, from.session_id,
                                      kStorageLocal),
      from.storage, *stores.database, from.session_id);
  if (!patched) return fail(patched.error());
  if (auto erased = erase_former_store(stores, from); !erased) return fail(erased.error());
  return std::move(*patched);
}

Result<platform::SessionInfo> move_to_none(const history::HistoryStores& stores,
                                           const history::HistoryScope& from) {
  auto patched = platform::patch_session_storage(*stores.platform, stores.token, from.session_id,
                                                 kStorageNone);
  if (!patched) return fail(patched.error());
  if (auto erased = erase_former_store(stores, from); !erased) return fail(erased.error());
  return std::move(*patched);
}

CommandResult set_default_storage(CommandContext& ctx, const Args& args) {
  const std::string storage = args.text("storage");
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto client = shell::require_platform(ctx.state);
  if (!client) return fail(client.error());
  // The value is the platform's to judge.
  platform::RouteArgs request;
  request.body = Json{{"default_storage", storage}};
  auto reply = platform::call_route(**client, platform::RouteId::account_settings, *token, request,
                                    platform::check_reply);
  if (!reply) return fail(reply.error());
  return *reply;
}

CommandResult set_project_storage(CommandContext& ctx, const Args& args) {
  const std::string project_id = args.text("sessionId");
  const std::string storage = args.text("storage");
  if (!is_storage_target(storage)) return fail(std::string(kUnknownStorage));
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  auto session = require_vault_session(ctx.state);
  if (!session) return fail(session.error());

  history::HistoryStores stores =
      history::history_stores(ctx.state, session->platform, session->token, session->vault);
  auto moved = run_blocking(ctx.pool, kStorageTask, [stores, project_id, storage] {
    return change_storage_mode(stores, project_id, storage);
  });
  if (!moved) return fail(moved.error());
  if (!*moved) return fail(moved->error());
  const platform::SessionInfo& record = **moved;

  // The current project takes the new record (with the folder it was opened with) and loses its
  // selected conversation; the project's lock is taken before the conversation's.
  ctx.state.project.with([&](std::shared_ptr<const platform::SessionInfo>& current) {
    if (!current || current->id != record.id) return;
    current = shell::with_folder_of(*current, record);
    ctx.state.conversation_id.set(std::nullopt);
  });
  return platform::write_session_info(record);
}

}  // namespace

bool is_storage_target(std::string_view storage) {
  return storage == kStorageServer || storage == kStorageLocal || storage == kStorageNone;
}

Result<platform::SessionInfo> change_storage_mode(const history::HistoryStores& stores,
                                                  std::string_view project_id,
                                                  std::string_view target) {
  if (!stores.platform || !stores.platform->http) return fail(std::string(shell::msg::kNotEnrolled));
  if (!stores.vault) return fail(std::string(shell::msg::kVaultLocked));
  auto sessions = platform::fetch_sessions(*stores.platform, stores.token);
  if (!sessions) return fail(sessions.error());
  auto found = std::find_if(sessions->begin(), sessions->end(),
                            [&](const platform::SessionInfo& s) { return s.id == project_id; });
  if (found == sessions->end()) return fail(std::string(kProjectNotFound));
  // Opened as every project command opens a record: a folder in clear beside a project key is
  // one the platform chose, and the record that becomes current must not carry it.
  if (found->storage == target) return shell::open_project_record(*stores.vault, *found);

  const history::HistoryScope from = history::history_scope_of_project(*found);
  Result<platform::SessionInfo> moved = fail(std::string(kUnknownStorage));
  if (target == kStorageServer) {
    moved = move_to_server(stores, from);
  } else if (target == kStorageLocal) {
    moved = move_to_local(stores, from);
  } else if (target == kStorageNone) {
    moved = move_to_none(stores, from);
  }
  if (!moved) return moved;
  return shell::open_project_record(*stores.vault, std::move(*moved));
}

void register_storage_commands(shell::Registry& registry) {
  registry.add("set_default_storage", set_default_storage);
  registry.add("set_project_storage", set_project_storage);
}

}  // namespace telva::vault
