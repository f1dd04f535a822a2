// Conversations in the store of the project's storage mode: creating them, their automatic
// titles, listing, renaming and deleting them, and emptying a project's memory store.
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

inline constexpr std::string_view kUnreadableTitle = "🔒 (illisible)";

// --- Creation and titles ------------------------------------------------------------------

// A new conversation: on the platform for "server" (the record it answers, unchanged), a row
// of history.db for "local", the memory store for any other mode.
Result<Json> create_conversation(const HistoryStores& stores, const HistoryScope& scope);

// The automatic title of a conversation's first user message: "▶ " and the workflow's title for
// a message that starts a workflow, "🖼 Image" for an image without text, else the text.
std::string first_message_title(const Json& message, std::string_view text,
                                const std::vector<std::string>& images);

// The title of a text: its first non-blank line with white space collapsed, at most 60
// characters; a longer line is cut before the last space of its first 60 characters, stripped
// of trailing " ,.:;" and ended with "…". "Nouvelle conversation" when there is no text.
std::string conversation_title(std::string_view text);

// --- Listing ------------------------------------------------------------------------------

// The project's conversation records in listing order, titles opened: memory store newest
// first (stable), history.db by its statement's order, the platform's list as it comes. Costs
// of the memory and local conversations are merged from the platform.
Result<std::vector<Json>> list_project_conversations(const HistoryStores& stores,
                                                     const HistoryScope& scope);

// Sets each record's `estimated_cost_eur` from one cost request for every id; any failure of
// that request leaves the records unchanged and is not reported.
std::vector<Json> merge_conversation_costs(const HistoryStores& stores,
                                           std::string_view project_id,
                                           std::vector<Json> records);

// --- Renaming and deleting ----------------------------------------------------------------

// Gives a conversation the title the user chose (already trimmed and not blank): sealed in
// history.db, plain in the memory store, sealed on the platform for any other mode. An id
// that names no conversation changes nothing.
Status rename_stored_conversation(const HistoryStores& stores, const HistoryScope& scope,
                                  std::string_view conversation_id, std::string_view title);

// PATCH of the conversation's title on the platform (`title` already sealed).
Status server_rename_conversation(const HistoryStores& stores, std::string_view project_id,
                                  std::string_view conversation_id, std::string_view title);

// Deletes one conversation from the store of the project's mode; an id that names no
// conversation deletes nothing and succeeds in the local and memory stores.
Status remove_conversation(const HistoryStores& stores, const HistoryScope& scope,
                           std::string_view conversation_id);

// Removes the project's entry from the memory store; never fails.
void drop_memory_conversations(MemoryHistory& memory, std::string_view project_id);

}  // namespace telva::history
