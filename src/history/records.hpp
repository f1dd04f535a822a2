// What every history operation reads and writes: the scope of a project, the memory store, the
// chat message as the commands and the turn see it, and the helpers on stored messages and
// conversation records.
//
// Conversation records and messages are JSON objects. Titles and message bodies are sealed
// with the project's key in the platform and local stores; the memory store keeps them plain.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace telva::platform {
struct SessionInfo;
}

namespace telva::history {

inline constexpr std::string_view kNewConversationTitle = "Nouvelle conversation";
inline constexpr std::string_view kConversationNotFound = "conversation introuvable";
inline constexpr std::string_view kLocalContext = "historique local";

// The storage modes that choose a store; any other value ("plain" for a project not yet
// encrypted) takes each operation's default branch.
inline constexpr std::string_view kStorageServer = "server";
inline constexpr std::string_view kStorageLocal = "local";
inline constexpr std::string_view kStorageNone = "none";

// The project as the history operations see it.
struct HistoryScope {
  std::string session_id;
  std::string storage;
  std::optional<std::string> wrapped_key;
};

HistoryScope history_scope_of_project(const platform::SessionInfo& project);

// The time of saving or creating: seconds since the Unix epoch with the fraction, 0 for a
// clock that reads before the epoch.
double history_now(const Clock& clock);

// A time as JSON: the number, or null when it is not finite.
Json number_or_null(double value);

// --- The memory store ---------------------------------------------------------------------

// One conversation of a project kept nowhere but in memory.
struct MemoryConversation {
  Json record;                // its conversation record, plain title
  std::vector<Json> messages;  // in saving order, each with `id` null and its `created_at`
};

// Per project id, the project's conversations in creation order. One mutex guards the whole
// map; it is held only to find, copy, append or remove.
class MemoryHistory {
 public:
  using Projects = std::map<std::string, std::vector<MemoryConversation>, std::less<>>;

  // Runs `f(Projects&)` under the store's mutex. `f` must not block.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(projects_);
  }

 private:
  std::mutex mu_;
  Projects projects_;
};

// The conversation of `list` whose record `id` is a string equal to `conversation_id`.
MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list,
                                             std::string_view conversation_id);

// --- Stored messages ----------------------------------------------------------------------

// A copy of the message's members without `id`, `created_at` and `feedback` (they belong to
// the store); a value that is not an object gives an empty object.
Json strip_message_metadata(const Json& message);

// The role a message is stored under: its `role` when that is a string, otherwise "user".
std::string stored_role(const Json& message);

// The record's `message_count` member, if present.
std::optional<Json> lookup_message_count(const Json& record);

// One message as the commands return it and as the turn reads it.
struct ChatMessage {
  std::string role;
  Json content;                       // null when absent
  std::optional<double> created_at;  // none when absent or null
  Json other = Json::object();        // every other member, unchanged
};

// Reads stored messages; one element that is not a message fails the whole list with
// "historique illisible : {error}".
Result<std::vector<ChatMessage>> parse_chat_messages(const std::vector<Json>& values);
// The same, taking the values' members over instead of copying them.
Result<std::vector<ChatMessage>> parse_chat_messages(std::vector<Json>&& values);

// The reply form: objects with "role", "content", the other members in ascending byte order,
// then "created_at" (null when absent or not finite), as a value.
OJson write_chat_messages(const std::vector<ChatMessage>& messages);
// Its JSON text, as json::dump writes it, appended to `out` or returned; written directly,
// for the long conversations. Every command answers messages through these.
void append_chat_messages(std::string& out, const std::vector<ChatMessage>& messages);
std::string chat_messages_to_json(const std::vector<ChatMessage>& messages);

// --- Listed conversations -----------------------------------------------------------------

struct ConversationInfo {
  std::string id;
  std::string title;
  double created_at = 0;
  double updated_at = 0;
  std::int64_t message_count = 0;
  double estimated_cost_eur = 0;
};

// Reads records in order; the first that breaks a rule fails the whole list with
// "conversations illisibles : {error}". `id` and `title` are required strings, the two times
// required numbers, `message_count` an optional whole number within i64 (0 when absent) and
// `estimated_cost_eur` an optional number (0 when absent); null is a wrong type, not an absent
// member; a record that is not an object is refused.
Result<std::vector<ConversationInfo>> conversation_infos_from_json(const std::vector<Json>& records);

// The listing as the page reads it: the six members in declared order.
OJson write_conversation_infos(const std::vector<ConversationInfo>& infos);

}  // namespace telva::history
