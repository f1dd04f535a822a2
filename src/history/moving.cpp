#include "history/moving.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "platform/records.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::history {

namespace {

using platform::RouteArgs;
using platform::RouteId;

// A stored title as it goes out: sealed text unchanged, anything else sealed now.
Result<std::string> sealed_title(const HistoryStores& stores, const HistoryScope& scope,
                                 const std::string& stored) {
  if (vault::is_sealed_text(stored)) return stored;
  return seal_in_scope(stores, scope, stored);
}

// The member's value, or null when absent (or when `value` is not an object).
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

std::string string_member_or(const Json& value, std::string_view key, std::string_view fallback) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

double number_member_or_zero(const Json& value, std::string_view key) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_number()) return it->get<double>();
  }
  return 0;
}

Json exported_conversation(Json id, std::string title, Json created_at, Json updated_at,
                           Json messages) {
  Json out = Json::object();
  out["id"] = std::move(id);
  out["title"] = std::move(title);
  out["created_at"] = std::move(created_at);
  out["updated_at"] = std::move(updated_at);
  out["messages"] = std::move(messages);
  return out;
}

Json exported_message(Json role, Json enc, Json created_at) {
  Json out = Json::object();
  out["role"] = std::move(role);
  out["enc"] = std::move(enc);
  out["created_at"] = std::move(created_at);
  return out;
}

Result<std::vector<Json>> export_memory(const HistoryStores& stores, const HistoryScope& scope) {
  // A deep copy, so that nothing is sealed while the store is locked.
  std::vector<MemoryConversation> copy = stores.memory->with([&](MemoryHistory::Projects& p) {
    auto it = p.find(scope.session_id);
    return it == p.end() ? std::vector<MemoryConversation>{} : it->second;
  });
  std::vector<Json> out;
  out.reserve(copy.size());
  for (const auto& conv : copy) {
    Json messages = Json::array();
    for (const auto& m : conv.messages) {
      auto sealed = seal_memory_message(stores, scope, m);
      if (!sealed) return fail(sealed.error());
      messages.push_back(std::move(*sealed));
    }
    auto title = seal_in_scope(stores, scope, string_member_or(conv.record, "title", kNewConversationTitle));
    if (!title) return fail(title.error());
    out.push_back(exported_conversation(member_or_null(conv.record, "id"), std::move(*title),
                                        member_or_null(conv.record, "created_at"),
                                        member_or_null(conv.record, "updated_at"),
                                        std::move(messages)));
  }
  return out;
}

Result<std::vector<Json>> export_local(const HistoryStores& stores, const HistoryScope& scope) {
  auto rows = local_list_conversations(*stores.database, scope.session_id);
  if (!rows) return fail(rows.error());
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto title = sealed_title(stores, scope, row.title);
    if (!title) return fail(title.error());
    auto stored = local_load_messages(*stores.database, scope.session_id, row.id);
    if (!stored) return fail(stored.error());
    Json messages = Json::array();
    for (const auto& m : *stored) {
      messages.push_back(exported_message(m.role, m.enc, number_or_null(m.created_at)));
    }
    out.push_back(exported_conversation(row.id, std::move(*title), number_or_null(row.created_at),
                                        number_or_null(row.updated_at), std::move(messages)));
  }
  return out;
}

Result<std::vector<Json>> export_platform(const HistoryStores& stores, const HistoryScope& scope) {
  RouteArgs list_args;
  list_args.ids = {scope.session_id};
  auto list = call_platform(stores, RouteId::conversations_list, list_args,
                            platform::read_value_list);
  if (!list) return fail(list.error());
  std::vector<Json> out;
  out.reserve(list->size());
  for (const auto& conv : *list) {
    const std::string id = string_member_or(conv, "id", "");
    auto title = sealed_title(stores, scope, string_member_or(conv, "title", kNewConversationTitle));
    if (!title) return fail(title.error());
    auto items = server_load_messages(*stores.platform, stores.token, scope.session_id, id,
                                      *stores.log);
    if (!items) return fail(items.error());
    Json messages = Json::array();
    for (const auto& item : *items) {
      Json enc = member_or_null(item, "enc");
      if (!enc.is_string()) {
        auto sealed = seal_in_scope(stores, scope, json::dump(strip_message_metadata(item)));
        if (!sealed) return fail(sealed.error());
        enc = std::move(*sealed);
      }
      messages.push_back(exported_message(member_or_null(item, "role"), std::move(enc),
                                          member_or_null(item, "created_at")));
    }
    out.push_back(exported_conversation(id, std::move(*title), member_or_null(conv, "created_at"),
                                        member_or_null(conv, "updated_at"), std::move(messages)));
  }
  return out;
}

Status write_local(const HistoryStores& stores, const HistoryScope& scope,
                   const std::vector<Json>& exported, LocalImport mode) {
  std::vector<LocalImportConversation> rows;
  rows.reserve(exported.size());
  for (const auto& conv : exported) {
    LocalImportConversation row;
    row.id = string_member_or(conv, "id", "");
    row.title = string_member_or(conv, "title", kNewConversationTitle);
    row.created_at = number_member_or_zero(conv, "created_at");
    row.updated_at = number_member_or_zero(conv, "updated_at");
    const Json messages = member_or_null(conv, "messages");
    if (messages.is_array()) {
      row.messages.reserve(messages.size());
      for (const auto& m : messages) {
        row.messages.push_back(LocalImportMessage{string_member_or(m, "role", "user"),
                                                  string_member_or(m, "enc", ""),
                                                  number_member_or_zero(m, "created_at")});
      }
    }
    rows.push_back(std::move(row));
  }
  return local_import_conversations(*stores.database, scope.session_id, rows, mode);
}

// The text of a value sealed for the project, or none when it does not open.
std::optional<std::string> opened_value(const HistoryStores& stores, const HistoryScope& scope,
                                        const Json& sealed) {
  if (!sealed.is_string() || !stores.vault) return std::nullopt;
  auto key = vault::project_key(*stores.vault, scope.session_id, scope.wrapped_key);
  if (!key) return std::nullopt;
  auto text = vault::open_sealed(*key, sealed.get_ref<const std::string&>(),
                                 vault::labels::project_content(scope.session_id));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether two sealed values of the project hold the same text (sealing again draws a new
// nonce, so the same text rarely has the same sealed form).
bool same_value(const HistoryStores& stores, const HistoryScope& scope, const Json& a,
                const Json& b) {
  if (a.is_string() && a == b) return true;
  auto left = opened_value(stores, scope, a);
  auto right = opened_value(stores, scope, b);
  return left && right && *left == *right;
}

// Whether the platform's conversation (its listed record and its messages) reads the same as
// the exported one.
bool same_conversation(const HistoryStores& stores, const HistoryScope& scope, const Json& listed,
                       const std::vector<Json>& held, const Json& exported) {
  if (!same_value(stores, scope, member_or_null(listed, "title"),
                  member_or_null(exported, "title"))) {
    return false;
  }
  const Json messages = member_or_null(exported, "messages");
  if (!messages.is_array() || messages.size() != held.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!same_value(stores, scope, member_or_null(held[i], "enc"),
                    member_or_null(messages[i], "enc"))) {
      return false;
    }
  }
  return true;
}

using Listed = std::map<std::string, Json, std::less<>>;

// The project's conversations that the platform lists, by id.
Result<Listed> listed_on_platform(const HistoryStores& stores, const HistoryScope& scope) {
  RouteArgs list_args;
  list_args.ids = {scope.session_id};
  auto listed = call_platform(stores, RouteId::conversations_list, list_args,
                              platform::read_value_list);
  if (!listed) return fail(listed.error());
  Listed held;
  for (const auto& conv : *listed) {
    const std::string id = string_member_or(conv, "id", "");
    if (!id.empty()) held.emplace(id, conv);
  }
  return held;
}

HistoryScope on_platform(const HistoryScope& scope) {
  HistoryScope out = scope;
  out.storage = std::string(kStorageServer);
  return out;
}

// The exported conversations that still have to go to the platform. One that the platform holds
// with the same title and messages (a batch of an earlier attempt) is left out; a different copy
// under its id (an older state of it, from an earlier attempt or from the time the project last
// kept its history on the platform) is deleted there first, so that the platform holds the
// conversation once.
Result<std::vector<Json>> not_yet_on_platform(const HistoryStores& stores,
                                              const HistoryScope& scope,
                                              const std::vector<Json>& exported,
                                              const Listed& held) {
  std::vector<Json> out;
  for (const auto& conv : exported) {
    const std::string id = string_member_or(conv, "id", "");
    auto there = held.find(id);
    if (id.empty() || there == held.end()) {
      out.push_back(conv);
      continue;
    }
    auto items = server_load_messages(*stores.platform, stores.token, scope.session_id, id,
                                      *stores.log);
    if (!items) return fail(items.error());
    if (same_conversation(stores, scope, there->second, *items, conv)) continue;
    move_step(stores, "replace on platform");
    if (auto removed = remove_conversation(stores, on_platform(scope), id); !removed) {
      return fail(removed.error());
    }
    out.push_back(conv);
  }
  return out;
}

// How the platform takes an export: made to hold exactly it (what it lacks or holds differently
// sent, then, once every import request has succeeded, the conversations it listed that the
// export does not hold deleted there: older copies of conversations deleted since the project
// last kept its history there), or given only the conversations it does not hold at all.
enum class PlatformWrite { exact, add_missing };

// Sends the export to the platform as `mode` says. The caller erases its own copy only after
// this.
Status write_platform(const HistoryStores& stores, const HistoryScope& scope,
                      const std::vector<Json>& exported, PlatformWrite mode) {
  auto held = listed_on_platform(stores, scope);
  if (!held) return fail(held.error());
  std::vector<Json> pending;
  if (mode == PlatformWrite::exact) {
    auto differing = not_yet_on_platform(stores, scope, exported, *held);
    if (!differing) return fail(differing.error());
    pending = std::move(*differing);
  } else {
    for (const auto& conv : exported) {
      const std::string id = string_member_or(conv, "id", "");
      if (id.empty() || !held->contains(id)) pending.push_back(conv);
    }
  }
  for (std::size_t start = 0; start < pending.size(); start += kImportBatchSize) {
    const std::size_t end = std::min(pending.size(), start + kImportBatchSize);
    Json batch = Json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(pending[i]);
    RouteArgs args;
    args.ids = {scope.session_id};
    args.body = Json{{"conversations", std::move(batch)}};
    move_step(stores, "import batch");
    auto sent = call_platform(stores, RouteId::conversations_import, args,
                              platform::read_json_value);
    if (!sent) return fail(sent.error());
  }
  if (mode == PlatformWrite::add_missing) return {};
  std::set<std::string, std::less<>> kept;
  for (const auto& conv : exported) kept.insert(string_member_or(conv, "id", ""));
  for (const auto& [id, conv] : *held) {
    if (kept.contains(id)) continue;
    move_step(stores, "remove from platform");
    if (auto removed = remove_conversation(stores, on_platform(scope), id); !removed) {
      return fail(removed.error());
    }
  }
  return {};
}

// Every conversation of the project in the store `store` names, whatever its mode.
Result<std::vector<Json>> export_store(const HistoryStores& stores, const HistoryScope& scope,
                                       std::string_view store) {
  if (store == kStorageNone) return export_memory(stores, scope);
  if (store == kStorageLocal) return export_local(stores, scope);
  return export_platform(stores, scope);
}

bool memory_holds(const HistoryStores& stores, std::string_view project_id) {
  return stores.memory->with([&](MemoryHistory::Projects& projects) {
    auto it = projects.find(project_id);
    return it != projects.end() && !it->second.empty();
  });
}

Result<bool> database_holds(const HistoryStores& stores, std::string_view project_id) {
  auto rows = local_list_conversations(*stores.database, project_id);
  if (!rows) return fail(rows.error());
  return !rows->empty();
}

Status erase_store(const HistoryStores& stores, std::string_view project_id,
                   std::string_view store) {
  if (store == kStorageLocal) return local_purge_project(*stores.database, project_id);
  drop_memory_conversations(*stores.memory, project_id);
  return {};
}

// Forgets a note of a move to "server" that is over, or that never reached the platform.
Status forget_move_to_server(const HistoryStores& stores, std::string_view project_id) {
  auto marked = local_move_to_server_marked(*stores.database, project_id);
  if (!marked) return fail(marked.error());
  if (!*marked) return {};
  return local_mark_move_to_server(*stores.database, project_id, false);
}

// The leftovers of this computer's stores of a project whose mode is "server". When this
// computer started that move, they are what the project held while its store was the truth,
// and any copy on the platform older: the platform is made to hold exactly them. Otherwise
// they came another way (another computer moved the project, a move to "local" of unknown
// outcome left a copy here) while the platform kept the project's history: it is given only
// what it lacks. Then they are erased.
Status send_leftovers(const HistoryStores& stores, const HistoryScope& scope) {
  auto in_database = database_holds(stores, scope.session_id);
  if (!in_database) return fail(in_database.error());
  const bool in_memory = memory_holds(stores, scope.session_id);
  if (!*in_database && !in_memory) return forget_move_to_server(stores, scope.session_id);
  auto started_here = local_move_to_server_marked(*stores.database, scope.session_id);
  if (!started_here) return fail(started_here.error());
  std::vector<Json> leftovers;
  std::set<std::string, std::less<>> ids;
  for (const bool local : {true, false}) {
    if (!(local ? *in_database : in_memory)) continue;
    auto exported = export_store(stores, scope, local ? kStorageLocal : kStorageNone);
    if (!exported) return fail(exported.error());
    for (auto& conv : *exported) {
      // The same conversation in both stores goes once, as history.db holds it.
      const std::string id = string_member_or(conv, "id", "");
      if (!id.empty() && !ids.insert(id).second) continue;
      leftovers.push_back(std::move(conv));
    }
  }
  move_step(stores, "finish: import");
  if (auto sent = write_platform(stores, scope, leftovers,
                                 *started_here ? PlatformWrite::exact : PlatformWrite::add_missing);
      !sent) {
    return sent;
  }
  move_step(stores, "finish: erase");
  if (*in_database) {
    if (auto erased = erase_store(stores, scope.session_id, kStorageLocal); !erased) return erased;
  }
  if (in_memory) {
    if (auto erased = erase_store(stores, scope.session_id, kStorageNone); !erased) return erased;
  }
  return forget_move_to_server(stores, scope.session_id);
}

}  // namespace

Status finish_interrupted_move(const HistoryStores& stores, const HistoryScope& scope) {
  if (scope.storage == kStorageServer) return send_leftovers(stores, scope);
  if (scope.storage == kStorageLocal && memory_holds(stores, scope.session_id)) {
    auto exported = export_store(stores, scope, kStorageNone);
    if (!exported) return fail(exported.error());
    move_step(stores, "finish: local copy");
    if (auto copied = write_local(stores, scope, *exported, LocalImport::add_missing); !copied) {
      return copied;
    }
    move_step(stores, "finish: erase");
    if (auto erased = erase_store(stores, scope.session_id, kStorageNone); !erased) {
      return erased;
    }
  }
  if (scope.storage == kStorageNone) {
    auto held = database_holds(stores, scope.session_id);
    if (!held) return fail(held.error());
    if (*held) {
      move_step(stores, "finish: erase");
      if (auto erased = erase_store(stores, scope.session_id, kStorageLocal); !erased) {
        return erased;
      }
    }
  }
  // A move to "server" that the platform does not record never reached it, or was taken back.
  return forget_move_to_server(stores, scope.session_id);
}

Result<bool> move_left_unfinished(const HistoryStores& stores, const HistoryScope& scope) {
  if (scope.storage != kStorageServer && scope.storage != kStorageLocal &&
      scope.storage != kStorageNone) {
    return false;
  }
  const bool keeps_database = scope.storage != kStorageLocal;
  const bool keeps_memory = scope.storage != kStorageNone;
  if (keeps_memory && memory_holds(stores, scope.session_id)) return true;
  if (!keeps_database) return false;
  return database_holds(stores, scope.session_id);
}

Result<Json> seal_memory_message(const HistoryStores& stores, const HistoryScope& scope,
                                 const Json& message) {
  auto enc = seal_in_scope(stores, scope, json::dump(strip_message_metadata(message)));
  if (!enc) return fail(enc.error());
  return exported_message(stored_role(message), std::move(*enc),
                          number_member_or_zero(message, "created_at"));
}

Result<std::vector<Json>> export_conversations(const HistoryStores& stores,
                                               const HistoryScope& scope) {
  return export_store(stores, scope, scope.storage);
}

Status write_exported_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                    const std::vector<Json>& exported, std::string_view target) {
  if (target == kStorageLocal) return write_local(stores, scope, exported, LocalImport::replace);
  if (target == kStorageServer) {
    return write_platform(stores, scope, exported, PlatformWrite::exact);
  }
  return {};
}

Result<std::size_t> import_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                         std::string_view target) {
  auto exported = export_conversations(stores, scope);
  if (!exported) return fail(exported.error());
  if (auto written = write_exported_conversations(stores, scope, *exported, target); !written) {
    return fail(written.error());
  }
  return exported->size();
}

}  // namespace telva::history
