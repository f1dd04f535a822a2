// The conversation commands of the page: list_conversations, switch_conversation,
// new_conversation, rename_conversation, delete_conversation and rate_message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "history/stores.hpp"
#include "shell/dispatcher.hpp"

namespace telva::history {

inline constexpr std::string_view kBlankTitle = "Le titre ne peut pas être vide.";

// PATCH of a platform message's feedback: {"rating": rating} (null when none). The platform's
// answer is read and not passed on.
Status send_message_rating(const HistoryStores& stores, std::string_view project_id,
                           std::int64_t message_id, const std::optional<std::string>& rating);

void register_history_commands(shell::Registry& registry);

}  // namespace telva::history
