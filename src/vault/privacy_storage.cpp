#include "vault/privacy_storage.hpp"

#include <algorithm>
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

// The project's record as the platform now lists it.
Result<platform::SessionInfo> listed_record(const history::HistoryStores& stores,
                                            std::string_view project_id) {
  auto sessions = platform::fetch_sessions(*stores.platform, stores.token);
  if (!sessions) return fail(sessions.error());
  auto found = std::find_if(sessions->begin(), sessions->end(),
                            [&](const platform::SessionInfo& s) { return s.id == project_id; });
  if (found == sessions->end()) return fail(std::string(kProjectNotFound));
  return std::move(*found);
}

// Tells the platform the new mode. An update whose answer did not come may still have been
// recorded: the platform's list then says which, and a recorded update counts as done. Answers
// the updated record, or the update's own failure with the mode the platform keeps (none when
// even the list could not be read).
struct StorageUpdate {
  Result<platform::SessionInfo> record;
  std::optional<std::string> mode_kept;
};
StorageUpdate update_storage(const history::HistoryStores& stores, std::string_view project_id,
                             std::string_view target) {
  history::move_step(stores, "storage update");
  auto patched = platform::patch_session_storage(*stores.platform, stores.token, project_id,
                                                 target);
  if (patched) return {std::move(patched), std::nullopt};
  auto listed = listed_record(stores, project_id);
  if (listed && listed->storage == target) return {std::move(*listed), std::nullopt};
  std::optional<std::string> kept;
  if (listed) kept = listed->storage;
  return {fail(patched.error()), std::move(kept)};
}

// A note of the move, or its absence, in history.db.
Status note_move(const history::HistoryStores& stores, const history::HistoryScope& from,
                 std::string_view target) {
  history::move_step(stores, "note");
  return history::local_note_move(*stores.database, from.session_id,
                                  history::MoveNote{std::string(target), from.storage});
}
Status forget_move(const history::HistoryStores& stores, std::string_view project_id) {
  return history::local_end_move(*stores.database, project_id, history::MoveEnd{});
}

// Whether the platform keeps the project's history in `mode` (whatever the name of a mode other
// than "local" and "none": a project not yet sealed keeps it there too).
bool on_the_platform(std::string_view mode) { return mode != kStorageLocal && mode != kStorageNone; }

// The platform accepts the conversations of a project only once it records "server", so it is
// told first; this computer's stores stay whole until every conversation is there. The move is
// noted before the platform hears of it: a stop after the update leaves the project "server"
// with its history still here, which the next opening or attempt finishes
// (finish_interrupted_move); without that note, nothing here would ever be sent or erased.
Result<platform::SessionInfo> move_to_server(const history::HistoryStores& stores,
                                             const history::HistoryScope& from) {
  // Everything is read and sealed before the platform is told anything, so that a project
  // whose history cannot be exported keeps its mode. What goes is all that this computer keeps
  // of the project.
  history::move_step(stores, "export");
  const bool held_here = !on_the_platform(from.storage);
  auto held = held_here ? history::export_held_here(stores, from)
                        : history::export_conversations(stores, from);
  if (!held) return fail(held.error());
  if (auto noted = note_move(stores, from, kStorageServer); !noted) return fail(noted.error());
  auto updated = update_storage(stores, from.session_id, kStorageServer);
  if (!updated.record) {
    if (updated.mode_kept == from.storage) (void)forget_move(stores, from.session_id);
    return fail(updated.record.error());
  }
  history::move_step(stores, "import");
  auto taken = history::local_taken(*stores.database, from.session_id);
  if (!taken) return fail(taken.error());
  if (auto sent = history::send_to_platform(stores, from, *held, *taken); !sent) {
    // This computer's stores are complete; give the project its former mode back so that it
    // keeps reading from there and a new attempt sends what is missing. When even that fails,
    // the project stays "server" with its history still here, and is finished later.
    history::move_step(stores, "former mode back");
    if (platform::patch_session_storage(*stores.platform, stores.token, from.session_id,
                                        from.storage)) {
      (void)forget_move(stores, from.session_id);
    }
    return fail(sent.error());
  }
  history::move_step(stores, "erase former store");
  if (auto ended = held_here ? history::end_move_to_server(stores, from.session_id)
                             : forget_move(stores, from.session_id);
      !ended) {
    return fail(ended.error());
  }
  history::move_step(stores, "done");
  return std::move(*updated.record);
}

// Copy first, mode last: until the platform records "local", the project reads its former
// store, and a copy that the update did not follow is taken back. The copy keeps what
// history.db holds of the project already (kept from an earlier mode), and notes what it took
// from the platform: a later move back may replace or delete there only that, unchanged.
Result<platform::SessionInfo> move_to_local(const history::HistoryStores& stores,
                                            const history::HistoryScope& from) {
  history::move_step(stores, "export");
  const bool from_platform = on_the_platform(from.storage);
  history::LocalMoveWrite write;
  write.note = history::MoveNote{std::string(kStorageLocal), from.storage};
  std::vector<Json> exported;
  if (from_platform) {
    auto taken = history::export_from_platform(stores, from);
    if (!taken) return fail(taken.error());
    exported = std::move(taken->conversations);
    write.taken = std::move(taken->copies);
  } else {
    auto held = history::export_conversations(stores, from);
    if (!held) return fail(held.error());
    exported = std::move(*held);
  }
  // One transaction, with the note: a copy that fails leaves nothing behind, and one made
  // again writes nothing twice.
  history::move_step(stores, "local copy");
  if (auto copied = history::copy_into_local(stores, from, exported, std::move(write), true);
      !copied) {
    return fail(copied.error());
  }
  auto updated = update_storage(stores, from.session_id, kStorageLocal);
  if (!updated.record) {
    // The project still reads its former store: what the copy added would only linger. When
    // the platform could not say, everything stays for the next opening to settle.
    if (updated.mode_kept == from.storage) {
      (void)history::local_end_move(
          *stores.database, from.session_id,
          history::MoveEnd{.forget_taken = from_platform, .drop_added = true});
    }
    return fail(updated.record.error());
  }
  history::HistoryScope now = from;
  now.storage = std::string(kStorageLocal);
  if (from_platform) {
    // What another computer wrote there between the export and the update.
    history::move_step(stores, "bring in");
    if (auto brought = history::bring_in_from_platform(stores, now); !brought) {
      return fail(brought.error());
    }
  }
  history::move_step(stores, "erase former store");
  if (from.storage == kStorageNone) history::drop_memory_conversations(*stores.memory, from.session_id);
  if (auto ended = forget_move(stores, from.session_id); !ended) return fail(ended.error());
  history::move_step(stores, "done");
  return std::move(*updated.record);
}

// Nothing is carried over: the history of a former history.db copy is given up once the
// platform records "none".
Result<platform::SessionInfo> move_to_none(const history::HistoryStores& stores,
                                           const history::HistoryScope& from) {
  if (auto noted = note_move(stores, from, kStorageNone); !noted) return fail(noted.error());
  auto updated = update_storage(stores, from.session_id, kStorageNone);
  if (!updated.record) {
    if (updated.mode_kept == from.storage) (void)forget_move(stores, from.session_id);
    return fail(updated.record.error());
  }
  history::move_step(stores, "erase former store");
  const bool former_local = from.storage == kStorageLocal;
  if (auto ended = history::local_end_move(
          *stores.database, from.session_id,
          history::MoveEnd{.purge = former_local, .forget_taken = former_local});
      !ended) {
    return fail(ended.error());
  }
  history::move_step(stores, "done");
  return std::move(*updated.record);
}

// After a failed move: the project's record as the platform now lists it (none when it cannot
// be read), and whether a move of it noted here is not over.
struct AfterFailure {
  std::optional<platform::SessionInfo> record;
  bool unfinished = true;
  bool missing = false;  // the platform lists no such project
};
AfterFailure look_after_failure(const history::HistoryStores& stores,
                                std::string_view project_id) {
  auto listed = listed_record(stores, project_id);
  if (!listed) return {.missing = listed.error() == kProjectNotFound};
  auto left = history::move_left_unfinished(stores, project_id);
  return {std::move(*listed), !left || *left};
}

// When the project is the current one, the current project takes the record (with the folder
// it was opened with) and loses its selected conversation (after a failed move, only when its
// mode is not the one held here); the project's lock is taken before the conversation's.
enum class Follow { always, when_mode_differs };
void follow_current_project(shell::AppState& state, const platform::SessionInfo& record,
                            Follow follow) {
  state.project.with([&](std::shared_ptr<const platform::SessionInfo>& current) {
    if (!current || current->id != record.id) return;
    if (follow == Follow::when_mode_differs && current->storage == record.storage) return;
    current = shell::with_folder_of(*current, record);
    state.conversation_id.set(std::nullopt);
  });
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
  // The project moves alone: no message is saved into it and no other move of it starts until
  // the record held here carries the new mode (the lease ends when the command returns).
  auto lease = ctx.state.history_gate.enter_move(project_id);
  if (!lease) return fail(lease.error());

  history::HistoryStores stores =
      history::history_stores(ctx.state, session->platform, session->token, session->vault);
  auto moved = run_blocking(ctx.pool, kStorageTask, [stores, project_id, storage] {
    return change_storage_mode(stores, project_id, storage);
  });
  if (!moved || !*moved) {
    // However far it went, the open project must read and write where the platform now says
    // its history is, and write only once nothing of the move is left to finish: a message
    // stored before would land in a store that the end of the move erases or overwrites. When
    // the platform's record cannot be read, or the move left history in another store, the
    // project takes no write until an opening has read the record and finished the move.
    auto after = run_blocking(ctx.pool, kStorageTask, [stores, project_id] {
      return look_after_failure(stores, project_id);
    });
    if (after && after->record) {
      follow_current_project(ctx.state,
                             shell::open_project_record(*stores.vault, std::move(*after->record)),
                             Follow::when_mode_differs);
    }
    const std::string error = moved ? moved->error() : moved.error();
    if (after && after->missing) {
      ctx.state.history_gate.unsettle(project_id);
      return fail(error);
    }
    if (after && after->record && !after->unfinished) {
      ctx.state.history_gate.settle(project_id);
      return fail(error + " — " + std::string(kMoveNotMade));
    }
    ctx.state.history_gate.unsettle(project_id);
    return fail(error + " — " + std::string(kMoveToFinish));
  }
  ctx.state.history_gate.settle(project_id);
  const platform::SessionInfo& record = **moved;
  follow_current_project(ctx.state, record, Follow::always);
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
  auto found = listed_record(stores, project_id);
  if (!found) return fail(found.error());
  const history::HistoryScope from = history::history_scope_of_project(*found);
  // A move that stopped half-way is finished before anything else: asking again for the mode
  // the project already has is how the user finishes it.
  if (auto finished = history::finish_interrupted_move(stores, from); !finished) {
    return fail(finished.error());
  }
  // Opened as every project command opens a record: a folder in clear beside a project key is
  // one the platform chose, and the record that becomes current must not carry it.
  if (found->storage == target) {
    // Asking for the mode the project has is also the one step that brings what this computer
    // keeps of it elsewhere into that mode's store.
    const auto still_there = [&]() -> Result<bool> {
      auto now = listed_record(stores, project_id);
      if (!now) return fail(now.error());
      return now->storage == target;
    };
    if (auto brought = history::bring_kept_here(stores, from, still_there); !brought) {
      return fail(brought.error());
    }
    return shell::open_project_record(*stores.vault, *found);
  }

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
