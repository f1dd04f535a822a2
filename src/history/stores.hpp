// The handles a history operation borrows for its duration, gathered by the caller after its
// guards, and the way the operations reach the platform with them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"
#include "platform/platform_client.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "shell/app_state.hpp"
#include "shell/guards.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::history {

class MemoryHistory;
struct HistoryScope;

struct HistoryStores {
  // The platform client and the signed-in user's token (null client: not enrolled).
  std::shared_ptr<const platform::PlatformClient> platform;
  std::string token;
  // For sealing and opening with project keys (null: locked; sealing then fails and sealed
  // values do not open).
  vault::VaultHandle vault;
  // history.db (or its in-memory stand-in), used only under its mutex.
  std::shared_ptr<shell::HistoryDb> database;
  // The conversations of projects kept nowhere.
  std::shared_ptr<MemoryHistory> memory;
  // The name of this computer (its host name) in the title of a version of a conversation that
  // it sets aside, read the same on every computer.
  std::string computer = "ce poste";

  // Waits between connect retries, the clock of saved times and the log of exchanges and
  // local entries (tests put their own here).
  Sleeper* sleeper = &Sleeper::real();
  const Clock* clock = &Clock::real();
  platform::ExchangeLog* log = &platform::ExchangeLog::process();
  // Called with the name of each step of a move before that step runs. Tests stop a move there
  // the way a kill would, by throwing; the application sets none.
  std::function<void(std::string_view step)> on_step;
};

// Announces a step of a move to `on_step`, when there is one.
inline void move_step(const HistoryStores& stores, std::string_view step) {
  if (stores.on_step) stores.on_step(step);
}

// Seals a value of the project with its key under the project-content label; without an
// unlocked vault, "conversations verrouillées".
Result<std::string> seal_in_scope(const HistoryStores& stores, const HistoryScope& scope,
                                  std::string_view plaintext);

// The application's memory store, created on first use.
std::shared_ptr<MemoryHistory> memory_store(shell::AppState& state);

// The stores of the application state, with the client, token and vault that the caller's
// guards handed out.
HistoryStores history_stores(shell::AppState& state,
                             std::shared_ptr<const platform::PlatformClient> platform,
                             std::string token, vault::VaultHandle vault);

// Sends a platform route with the stores' client, token, sleeper and log; a failed send is
// worded with the route's context and a reply is read with `read`.
template <class Read>
auto call_platform(const HistoryStores& stores, platform::RouteId id,
                   const platform::RouteArgs& args, Read read)
    -> decltype(read(std::declval<const http::Response&>())) {
  if (!stores.platform || !stores.platform->http) {
    return fail(std::string(shell::msg::kNotEnrolled));
  }
  const platform::Route& r = platform::route(id);
  auto reply = platform::send_route(*stores.platform->http, stores.platform->base_url, r,
                                    stores.token, args, *stores.sleeper, *stores.log);
  if (!reply) return fail(platform::describe_send_error(platform::failure_context(r), reply.error()));
  return read(*reply);
}

}  // namespace telva::history
