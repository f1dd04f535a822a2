/*
 * Builds the HistoryStores bundle for a history operation and seals values with the vault it
 * carries. history_stores moves in what the caller's guards obtained, then adds the database and
 * memory store of the application state and the host name. seal_in_scope needs only the vault from
 * that bundle.
 */
#include "history/stores.hpp"

#include <unistd.h>

#include "core/text.hpp"
#include "history/records.hpp"

namespace telva::history {

namespace {

// The computer's host name ("ce poste" when the system gives none).
std::string host_name() {
  char name[256] = {};
  // The last byte stays zero, so a name cut at 255 bytes is still terminated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "ce poste";
  return text::from_utf8_lossy(name);
}

}  // namespace

Result<std::string> seal_in_scope(const HistoryStores& stores, const HistoryScope& scope,
                                  std::string_view plaintext) {
  if (!stores.vault) return fail(std::string(shell::msg::kVaultLocked));
  return vault::seal_for_project(*stores.vault, scope.session_id, scope.wrapped_key, plaintext);
}

std::shared_ptr<MemoryHistory> memory_store(shell::AppState& state) {
  return state.memory_history.with([](std::shared_ptr<MemoryHistory>& slot) {
    // Creation and copy happen inside one `with` call, so later callers get the same store.
    if (!slot) slot = std::make_shared<MemoryHistory>();
    return slot;
  });
}

HistoryStores history_stores(shell::AppState& state,
                             std::shared_ptr<const platform::PlatformClient> platform,
                             std::string token, vault::VaultHandle vault) {
  HistoryStores stores;
  stores.platform = std::move(platform);
  stores.token = std::move(token);
  stores.vault = std::move(vault);
  stores.database = state.history_db();
  stores.memory = memory_store(state);
  stores.computer = host_name();
  return stores;
}

}  // namespace telva::history
