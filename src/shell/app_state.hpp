// The one application state object. The set-up hook builds it once; every command, the
// loopback server and the bridge reach it for the rest of the process.
//
// Each part sits behind a mutex of its own. A part is locked only to copy, replace or empty its
// value, never across a platform request, a dialog, a key derivation or a child process, and
// never together with another part (the allowed nestings: `project` before `agent_context`,
// and `project` before `conversation_id`; the session lock, see with_session, before any part). Values handed out are copies (texts, records) or further shared handles;
// nobody keeps a reference into a part once its mutex is released.
//
// Records owned by other subsystems are only declared here and held through shared handles, so
// their owners define them in their own headers:
//   platform::SessionInfo                      src/platform (project records)
//   vault::UnlockedVault, vault::Envelope,
//   vault::PendingVaultSetup,
//   vault::PendingPassphraseChange             src/vault
//   history::MemoryHistory                     src/history
//   agent::AgentContext                        src/agent
// A slot of such a type is empty (null) until its owner puts a value there.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "files/fileops_io.hpp"
#include "platform/platform_client.hpp"
#include "shell/history_gate.hpp"

namespace telva::platform {
struct SessionInfo;
}
namespace telva::vault {
class UnlockedVault;
struct Envelope;
struct PendingVaultSetup;
struct PendingPassphraseChange;
class Keychain;
}  // namespace telva::vault
namespace telva::history {
class MemoryHistory;
}
namespace telva::agent {
struct AgentContext;
}

namespace telva::shell {

class SealedProjects;

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    // The previous value is destroyed when `exchange` returns, outside the lock.
    (void)exchange(std::move(value));
  }
  // Replaces the value and answers the previous one.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // Runs `f(T&)` under the mutex and answers its result. `f` must not block or take another
  // part's mutex.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// An optional shared handle behind its own mutex. `T` may be a type that is only declared.
template <class T>
class SharedSlot {
 public:
  using Handle = std::shared_ptr<T>;

  SharedSlot() = default;
  explicit SharedSlot(Handle initial) : value_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // A further handle on the value, or null when the slot is empty.
  Handle get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool has_value() const {
    std::lock_guard lock(mu_);
    return value_ != nullptr;
  }
  void set(Handle value) { Handle old = exchange(std::move(value)); }
  void clear() { set(nullptr); }
  // Empties the slot and answers what it held.
  Handle take() { return exchange(nullptr); }
  Handle exchange(Handle value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // Empties the slot only when it still holds `expected` (the same object); answers whether it
  // did. Work that stored a handle when it started uses this when it ends, so that it never
  // removes a successor's handle.
  bool clear_if(const Handle& expected) {
    Handle old;
    std::lock_guard lock(mu_);
    if (value_ != expected) return false;
    old = std::exchange(value_, nullptr);
    return true;
  }
  // Runs `f(Handle&)` under the mutex (for get-or-create); `f` must not block.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  Handle value_;
};

// The assistant set-up of the current project. A turn takes it out for its whole run and puts it
// back when it ends; everything else only empties it (a project switch, a new model, the index
// of the project changing, sign-out). Each emptying starts a new generation, and a set-up goes
// back only into the generation it was taken from: an emptying that happened during the turn is
// never undone by the turn's end.
class AgentContextCache {
 public:
  using Handle = std::shared_ptr<agent::AgentContext>;
  // A set-up taken out by a turn, with the generation it belongs to.
  struct Taken {
    Handle context;
    std::uint64_t generation = 0;
  };

  Handle get() const {
    return slot_.with([](const Slot& s) { return s.context; });
  }
  bool has_value() const { return get() != nullptr; }
  // Replaces the set-up; like an emptying, it starts a new generation.
  void set(Handle value) { Handle old = exchange(std::move(value)); }
  void clear() { set(nullptr); }
  // Empties the cache and answers what it held.
  Handle take() { return exchange(nullptr); }

  // For a turn: the cached set-up, or the one `build()` makes (a `Result<Handle>`) when the
  // cache is empty, taken out; the cache stays empty. The build runs under the cache's mutex.
  template <class Build>
  Result<Taken> take_for_turn(Build&& build) {
    return slot_.with([&](Slot& s) -> Result<Taken> {
      if (!s.context) {
        Result<Handle> built = std::forward<Build>(build)();
        if (!built) return fail(std::move(built.error()));
        s.context = std::move(*built);
      }
      return Taken{std::exchange(s.context, nullptr), s.generation};
    });
  }
  // Puts a taken set-up back, replacing whatever the cache holds, when no emptying happened
  // since it was taken. Answers the set-up when it does not go back (the caller drops it).
  Handle put_back(Taken taken) {
    return slot_.with([&](Slot& s) {
      if (taken.generation == s.generation) std::swap(s.context, taken.context);
      return std::move(taken.context);
    });
  }

 private:
  struct Slot {
    Handle context;
    std::uint64_t generation = 0;
  };
  Handle exchange(Handle value) {
    return slot_.with([&](Slot& s) {
      ++s.generation;
      return std::exchange(s.context, std::move(value));
    });
  }
  Guarded<Slot> slot_;
};

// The current project's folder as it was decided when the project opened (its path and the
// directory found there), shared with the loopback server and the bridge threads, which read it
// afresh for every request. Empty while no project with a folder is open.
class WorkingFolderSlot {
 public:
  std::optional<files::ProjectFolder> get() const {
    std::lock_guard lock(mu_);
    return folder_;
  }
  void set(std::optional<files::ProjectFolder> folder) {
    std::lock_guard lock(mu_);
    folder_ = std::move(folder);
  }
  void clear() { set(std::nullopt); }
  // Empties the slot when it holds the folder at `path`, and only then.
  void clear_if(std::string_view path) {
    std::lock_guard lock(mu_);
    if (folder_ && folder_->path == path) folder_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<files::ProjectFolder> folder_;
};

// The history.db connection (or its in-memory stand-in), used only under its mutex, which is
// held for the whole database operation.
class HistoryDb {
 public:
  explicit HistoryDb(sql::Database db, bool in_memory = false)
      : db_(std::move(db)), in_memory_(in_memory) {}

  // Runs `f(sql::Database&)` under the connection's mutex and answers its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(db_);
  }
  // True when history.db could not be opened and the in-memory fallback is in use.
  bool in_memory() const { return in_memory_; }

 private:
  std::mutex mu_;
  sql::Database db_;
  const bool in_memory_;
};

// The signed-in user. `expires_at` is kept as the platform gave it and never compared with the
// clock.
struct UserSession {
  std::string token;
  std::string username;
  double expires_at = 0;
};

// A running assistant turn. `cancel_message` raises `cancelled` (under the `turn` mutex); the
// turn reads it without that mutex and stops on its own once it sees it.
struct TurnControl {
  std::atomic<bool> cancelled{false};
};

// A running indexing job: its project and the cancel flag it shares with the job.
struct IndexingJob {
  std::string project_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// What runs for a signed-in user whose vault is open (the office worker's warm parent): started
// when the vault opens, needed soon once a project with a folder opens, ended at sign-out. Each
// returns at once; empty in tests that do not look.
struct SessionHooks {
  std::function<void()> vault_opened;
  std::function<void()> folder_opened;
  std::function<void()> signed_out;
};

class AppState {
 public:
  AppState(std::filesystem::path app_dir, std::string version,
           std::shared_ptr<WorkingFolderSlot> working_dir, std::shared_ptr<HistoryDb> history_db,
           std::shared_ptr<const platform::PlatformClient> platform);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Runs `f()` under the session lock. Sign-in, sign-out and enrolment make their changes to
  // the signed-in parts under it, and so does work that installs per-user state after waiting
  // for the platform (guards.hpp: install_for_session). It is taken before any part's mutex and
  // never held across a platform request, a dialog or a key derivation, so such an install
  // happens either wholly before a sign-out, which then empties it, or wholly after it, when it
  // finds the session gone.
  template <class F>
  decltype(auto) with_session(F&& f) {
    std::lock_guard lock(session_mu_);
    return std::forward<F>(f)();
  }

  // Fixed at set-up, read without a lock.
  const std::filesystem::path& app_dir() const { return app_dir_; }
  const std::string& version() const { return version_; }
  const std::shared_ptr<WorkingFolderSlot>& working_dir() const { return working_dir_; }
  const std::shared_ptr<HistoryDb>& history_db() const { return history_db_; }
  // The projects this computer has seen sealed (shell/project_folder.hpp).
  const std::shared_ptr<SealedProjects>& sealed_projects() const { return sealed_projects_; }

  // Set once at set-up, before the first command; read without a lock.
  SessionHooks session_hooks;
  void vault_opened() const {
    if (session_hooks.vault_opened) session_hooks.vault_opened();
  }
  void folder_opened() const {
    if (session_hooks.folder_opened) session_hooks.folder_opened();
  }
  void signed_out() const {
    if (session_hooks.signed_out) session_hooks.signed_out();
  }

  // Present means the device is enrolled; replaced whole by enrolment.
  SharedSlot<const platform::PlatformClient> platform;
  // Why this computer's client could not be built at start (a file of its set-up that is
  // missing or wrong), for the screen where the user mends it; none once enrolment succeeds.
  Guarded<std::optional<std::string>> platform_error;
  Guarded<std::optional<UserSession>> user;
  // The current project, its fields opened. Replaced whole, never changed in place.
  SharedSlot<const platform::SessionInfo> project;
  // None: the next message starts a new conversation.
  Guarded<std::optional<std::string>> conversation_id;
  // The assistant set-up of the current project, built by the turn on first use.
  AgentContextCache agent_context;
  SharedSlot<TurnControl> turn;
  Guarded<std::optional<IndexingJob>> indexing;
  // One value for all projects, never stored: false at every start.
  Guarded<bool> auto_approve_writes{false};
  // Never changed in place (its caches carry their own locks): a new key is a new object.
  SharedSlot<const vault::UnlockedVault> unlocked_vault;
  SharedSlot<const vault::Envelope> key_envelope;
  SharedSlot<vault::PendingVaultSetup> pending_vault_setup;
  // A passphrase change whose upload got no answer, sent again by the next change.
  SharedSlot<vault::PendingPassphraseChange> pending_passphrase_change;
  // Conversations of projects stored nowhere ("none"); empty (null) until the first one.
  SharedSlot<history::MemoryHistory> memory_history;
  // Per project: the writes of its history under way, and whether it is being moved.
  HistoryGate history_gate;
  // True while the sealing of the account's plain data runs (one pass at a time).
  Guarded<bool> migration_running{false};

 private:
  std::mutex session_mu_;
  const std::filesystem::path app_dir_;
  const std::string version_;
  const std::shared_ptr<WorkingFolderSlot> working_dir_;
  const std::shared_ptr<HistoryDb> history_db_;
  const std::shared_ptr<SealedProjects> sealed_projects_;
};

}  // namespace telva::shell
