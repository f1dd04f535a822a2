// Saving and loading the messages of a conversation in the store of the project's storage mode:
// "none" the memory store (plain), "local" history.db (sealed), anything else the platform
// (sealed). Saving into the memory or local store also writes a local entry into the exchange
// log, so that the user can see where each message went.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"

namespace telva::history {

inline constexpr std::string_view kUnreadableMessage =
    "Message illisible (clé du projet incorrecte).";

// Stores one message; answers it as stored (without `feedback`, with the store's `id` and
// `created_at`). `title` is the automatic title of a conversation's first user message.
Result<Json> save_chat_message(const HistoryStores& stores, const HistoryScope& scope,
                               std::string_view conversation_id, const Json& message,
                               const std::optional<std::string>& title = std::nullopt);

// The conversation's messages in saving order, opened, each with its store's `id` and
// `created_at` (and the platform's `feedback`). A message that does not open is replaced by
// the placeholder and the rest still loads.
Result<std::vector<Json>> load_conversation_messages(const HistoryStores& stores,
                                                     const HistoryScope& scope,
                                                     std::string_view conversation_id);

// The platform's message items of a conversation, in its order, unopened.
Result<std::vector<Json>> server_load_messages(
    const platform::PlatformClient& platform, std::string_view token,
    std::string_view project_id, std::string_view conversation_id,
    platform::ExchangeLog& log = platform::ExchangeLog::process());

// Opens a stored message with the project key; never fails: a message that cannot be opened
// or is not a JSON object gives {"role": "error", "content": kUnreadableMessage}. `id`,
// `created_at` (null when not finite) and, when given, `feedback` are then set from the store.
Json open_stored_message(const vault::UnlockedVault* vault, const HistoryScope& scope,
                         std::string_view enc, const Json& id, const std::optional<Json>& feedback,
                         double created_at);

}  // namespace telva::history
