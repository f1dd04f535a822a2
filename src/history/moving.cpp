#include "history/moving.hpp"

#include <algorithm>

#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "platform/records.hpp"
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
                   const std::vector<Json>& exported) {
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
  return local_import_conversations(*stores.database, scope.session_id, rows);
}

Status write_platform(const HistoryStores& stores, const HistoryScope& scope,
                      const std::vector<Json>& exported) {
  for (std::size_t start = 0; start < exported.size(); start += kImportBatchSize) {
    const std::size_t end = std::min(exported.size(), start + kImportBatchSize);
    Json batch = Json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(exported[i]);
    RouteArgs args;
    args.ids = {scope.session_id};
    args.body = Json{{"conversations", std::move(batch)}};
    auto sent = call_platform(stores, RouteId::conversations_import, args,
                              platform::read_json_value);
    if (!sent) return fail(sent.error());
  }
  return {};
}

}  // namespace

Result<Json> seal_memory_message(const HistoryStores& stores, const HistoryScope& scope,
                                 const Json& message) {
  auto enc = seal_in_scope(stores, scope, json::dump(strip_message_metadata(message)));
  if (!enc) return fail(enc.error());
  return exported_message(stored_role(message), std::move(*enc),
                          number_member_or_zero(message, "created_at"));
}

Result<std::vector<Json>> export_conversations(const HistoryStores& stores,
                                               const HistoryScope& scope) {
  if (scope.storage == kStorageNone) return export_memory(stores, scope);
  if (scope.storage == kStorageLocal) return export_local(stores, scope);
  return export_platform(stores, scope);
}

Status write_exported_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                    const std::vector<Json>& exported, std::string_view target) {
  if (exported.empty()) return {};
  if (target == kStorageLocal) return write_local(stores, scope, exported);
  if (target == kStorageServer) return write_platform(stores, scope, exported);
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
