/*
 * Sends each operation on a conversation to the platform, history.db or the memory store, chosen
 * by the scope's storage mode. A new title is sealed before it reaches history.db or the platform
 * and opened again when listed from there, while the memory store holds titles plain. Costs are
 * asked of the platform separately and merged into the memory and local lists. The branches differ
 * in their last case: creation sends an unrecognised mode to memory, while listing, renaming and
 * removal send it to the platform.
 */
#include "history/conversations.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "history/local_history.hpp"
#include "platform/records.hpp"
#include "vault/sealed.hpp"

namespace telva::history {

namespace {

using platform::RouteArgs;
using platform::RouteId;

RouteArgs ids_args(std::vector<std::string> ids, std::optional<Json> body = std::nullopt) {
  RouteArgs a;
  a.ids = std::move(ids);
  a.body = std::move(body);
  return a;
}

// A stored title in clear: sealed titles opened with the project key, anything else as stored;
// a title that does not open reads "🔒 (illisible)".
std::string open_title(const HistoryStores& stores, const HistoryScope& scope,
                       std::string_view stored) {
  // Without a vault nothing can be unsealed, so a sealed title becomes the placeholder and a plain
  // one passes through.
  if (!stores.vault) {
    return vault::is_sealed_text(stored) ? std::string(kUnreadableTitle) : std::string(stored);
  }
  return vault::open_or_fallback(*stores.vault, scope.session_id, scope.wrapped_key, stored,
                                 kUnreadableTitle);
}

Status ignore_value(Result<Json> r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// --- Creation and titles ------------------------------------------------------------------

Result<Json> create_conversation(const HistoryStores& stores, const HistoryScope& scope) {
  // The record comes from the platform, so no id, time or title is made here; the body sent is an
  // empty object.
  if (scope.storage == kStorageServer) {
    return call_platform(stores, RouteId::conversation_create,
                         ids_args({scope.session_id}, Json::object()), platform::read_json_value);
  }

  // 16 random bytes, written as 32 hexadecimal digits.
  const std::string id = vault::hex_lower(crypto::random_bytes(16));
  // Read once, so that created_at and updated_at start out equal.
  const double now = history_now(*stores.clock);
  Json record = Json::object();
  record["id"] = id;
  record["session_id"] = scope.session_id;
  record["title"] = kNewConversationTitle;
  record["created_at"] = number_or_null(now);
  record["updated_at"] = number_or_null(now);
  record["message_count"] = 0;
  record["estimated_cost_eur"] = 0.0;

  if (scope.storage == kStorageLocal) {
    // The default title is stored unsealed; open_title passes it through as it stands when the
    // list is read.
    if (auto st = local_insert_conversation(*stores.database, id, scope.session_id,
                                            kNewConversationTitle, now, now);
        !st) {
      return fail(st.error());
    }
    return record;
  }
  stores.memory->with([&](MemoryHistory::Projects& projects) {
    auto& list = projects[scope.session_id];
    list.push_back(MemoryConversation{record, {}});
  });
  return record;
}

std::string first_message_title(const Json& message, std::string_view text,
                                const std::vector<std::string>& images) {
  // A workflow's title wins over text and images. It goes through conversation_title too, so the
  // "▶ " counts towards the 60 characters.
  if (message.is_object()) {
    auto wf = message.find("workflow_title");
    if (wf != message.end() && wf->is_string()) {
      return conversation_title("▶ " + wf->get<std::string>());
    }
  }
  if (text::is_blank(text) && !images.empty()) return conversation_title("🖼 Image");
  return conversation_title(text);
}

std::string conversation_title(std::string_view text) {
  // The first line that holds something besides white space.
  std::string_view line;
  // Walks the lines until one has content: for "\n  \nBonjour" the first two pieces trim to
  // nothing and the third is taken. A final newline leaves pos at the end of the text, where
  // substr still gives an empty view.
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view piece =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) {
      line = trimmed;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  // Its words, one space apart.
  std::string collapsed;
  // White space only raises this flag; the space is written when the next visible character comes,
  // so "a \t b" becomes "a b" and none is left at the end.
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    const char32_t cp = text::next_code_point(line, i);
    if (text::is_white_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && !collapsed.empty()) collapsed += ' ';
    gap = false;
    text::append_utf8(collapsed, cp);
  }

  if (collapsed.empty()) return std::string(kNewConversationTitle);
  constexpr std::size_t kMaxChars = 60;
  // Counted in characters, not bytes, so accented letters don't use up the limit faster.
  if (text::char_count(collapsed) <= kMaxChars) return collapsed;

  // A line of words loses its last, perhaps broken, word; a single word of 70 characters has no
  // space, keeps its first 60 and gets the ellipsis.
  std::string_view cut = text::take_chars(collapsed, kMaxChars);
  // The first character is never a space, so a space found is after it.
  if (const auto space = cut.rfind(' '); space != std::string_view::npos && space > 0) {
    cut = cut.substr(0, space);
  }
  // A cut ending in "fichiers," gives "fichiers…". The emptiness test matters for a cut made of
  // punctuation alone, where back() would have nothing to read.
  while (!cut.empty() && std::string_view(" ,.:;").find(cut.back()) != std::string_view::npos) {
    cut.remove_suffix(1);
  }
  return std::string(cut) + "…";
}

// --- Listing ------------------------------------------------------------------------------

namespace {

// Newest first; records without a numeric `updated_at` last; equal ones keep their order.
void sort_newest_first(std::vector<Json>& records) {
  const auto updated = [](const Json& r) -> std::optional<double> {
    if (!r.is_object()) return std::nullopt;
    auto it = r.find("updated_at");
    if (it == r.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // The test of ta comes first so that two records without a date compare as equal, as a sort's
  // ordering requires. Dates 5, none, 9 come out as 9, 5, none.
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) {
    const auto ta = updated(a);
    const auto tb = updated(b);
    if (!ta) return false;
    if (!tb) return true;
    return *ta > *tb;
  });
}

// The `costs` member of a cost reply: string ids to numbers. Anything else is a failure.
std::optional<Json> read_costs(const http::Response& reply) {
  if (reply.status < 200 || reply.status > 299) return std::nullopt;  // 401 among them
  auto body = platform::parse_reply(reply.body, json::Duplicates::refuse);
  if (!body || !body->is_object()) return std::nullopt;
  auto costs = body->find("costs");
  if (costs == body->end() || !costs->is_object()) return std::nullopt;
  // One value that is not a number rejects the whole reply, so no list is half merged.
  for (const auto& v : *costs) {
    if (!v.is_number()) return std::nullopt;
  }
  return *costs;
}

}  // namespace

std::vector<Json> merge_conversation_costs(const HistoryStores& stores,
                                           std::string_view project_id,
                                           std::vector<Json> records) {
  if (records.empty()) return records;
  std::string ids;
  bool any = false;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    if (id == r.end() || !id->is_string()) continue;
    if (any) ids += ',';
    ids += id->get_ref<const std::string&>();
    any = true;
  }
  // No id to ask about: the costs are set to zero and no request is made.
  if (!any) {
    for (auto& r : records) {
      if (r.is_object()) r["estimated_cost_eur"] = 0;
    }
    return records;
  }
  // Without a platform the costs stay as the records carry them, which is 0 for those built by
  // create_conversation and the local listing.
  if (!stores.platform || !stores.platform->http) return records;

  RouteArgs args;
  args.ids = {std::string(project_id)};
  // Ids "a" and "b" travel as the single value "a,b".
  args.query = {{"ids", ids}};
  const platform::Route& r = platform::route(RouteId::session_costs);
  auto reply = platform::send_route(*stores.platform->http, stores.platform->base_url, r,
                                    stores.token, args, *stores.sleeper, *stores.log);
  if (!reply) return records;
  auto costs = read_costs(*reply);
  if (!costs) return records;

  for (auto& rec : records) {
    if (!rec.is_object()) continue;
    // An id the reply leaves out costs 0, which also replaces any earlier value.
    Json cost = 0;
    auto id = rec.find("id");
    if (id != rec.end() && id->is_string()) {
      auto c = costs->find(id->get_ref<const std::string&>());
      if (c != costs->end()) cost = *c;
    }
    rec["estimated_cost_eur"] = std::move(cost);
  }
  return records;
}

Result<std::vector<Json>> list_project_conversations(const HistoryStores& stores,
                                                     const HistoryScope& scope) {
  if (scope.storage == kStorageNone) {
    std::vector<Json> records = stores.memory->with([&](MemoryHistory::Projects& projects) {
      std::vector<Json> out;
      // Uses find, not [], so that listing a project adds no entry for it.
      auto list = projects.find(scope.session_id);
      if (list == projects.end()) return out;
      out.reserve(list->second.size());
      // Copied, so that sorting and the cost request run after `with` has returned and don't hold
      // the store meanwhile.
      for (const auto& conv : list->second) out.push_back(conv.record);
      return out;
    });
    sort_newest_first(records);
    return merge_conversation_costs(stores, scope.session_id, std::move(records));
  }

  if (scope.storage == kStorageLocal) {
    // The rows come already ordered by the statement, so there is no sort here.
    auto rows = local_list_conversations(*stores.database, scope.session_id);
    if (!rows) return fail(rows.error());
    std::vector<Json> records;
    records.reserve(rows->size());
    for (const auto& row : *rows) {
      Json rec = Json::object();
      rec["id"] = row.id;
      rec["title"] = open_title(stores, scope, row.title);
      rec["created_at"] = number_or_null(row.created_at);
      rec["updated_at"] = number_or_null(row.updated_at);
      rec["message_count"] = row.user_messages;
      rec["estimated_cost_eur"] = 0;
      records.push_back(std::move(rec));
    }
    return merge_conversation_costs(stores, scope.session_id, std::move(records));
  }

  auto list = call_platform(stores, RouteId::conversations_list, ids_args({scope.session_id}),
                            platform::read_value_list);
  if (!list) return fail(list.error());
  for (auto& conv : *list) {
    if (!conv.is_object()) continue;
    // A missing or non-text title reads as the default one; a list item that is no object is left
    // as it came.
    std::string stored(kNewConversationTitle);
    if (auto t = conv.find("title"); t != conv.end() && t->is_string()) stored = t->get<std::string>();
    conv["title"] = open_title(stores, scope, stored);
  }
  return list;
}

// --- Renaming and deleting ----------------------------------------------------------------

Status server_rename_conversation(const HistoryStores& stores, std::string_view project_id,
                                  std::string_view conversation_id, std::string_view title) {
  return ignore_value(call_platform(
      stores, RouteId::conversation_rename,
      ids_args({std::string(project_id), std::string(conversation_id)}, Json{{"title", title}}),
      platform::read_json_value));
}

Status rename_stored_conversation(const HistoryStores& stores, const HistoryScope& scope,
                                  std::string_view conversation_id, std::string_view title) {
  if (scope.storage == kStorageNone) {
    // Only the title changes; updated_at stays, so the conversation keeps its place in the list.
    stores.memory->with([&](MemoryHistory::Projects& projects) {
      auto list = projects.find(scope.session_id);
      if (list == projects.end()) return;
      if (MemoryConversation* conv = find_memory_conversation(list->second, conversation_id)) {
        conv->record["title"] = title;
      }
    });
    return {};
  }
  // Sealed before either store is touched: when sealing fails, the old title remains and no plain
  // title is written in its place.
  auto sealed = seal_in_scope(stores, scope, title);
  if (!sealed) return fail(sealed.error());
  if (scope.storage == kStorageLocal) {
    return local_rename_conversation(*stores.database, scope.session_id, conversation_id, *sealed);
  }
  return server_rename_conversation(stores, scope.session_id, conversation_id, *sealed);
}

Status remove_conversation(const HistoryStores& stores, const HistoryScope& scope,
                           std::string_view conversation_id) {
  if (scope.storage == kStorageLocal) {
    return local_delete_conversation(*stores.database, scope.session_id, conversation_id);
  }
  if (scope.storage == kStorageNone) {
    stores.memory->with([&](MemoryHistory::Projects& projects) {
      auto list = projects.find(scope.session_id);
      if (list == projects.end()) return;
      // Conversations without a text id match nothing and stay; removing none still counts as
      // success.
      std::erase_if(list->second, [&](const MemoryConversation& conv) {
        auto id = conv.record.find("id");
        return id != conv.record.end() && id->is_string() &&
               id->get_ref<const std::string&>() == conversation_id;
      });
    });
    return {};
  }
  return ignore_value(call_platform(
      stores, RouteId::conversation_delete,
      ids_args({scope.session_id, std::string(conversation_id)}), platform::read_json_value));
}

void drop_memory_conversations(MemoryHistory& memory, std::string_view project_id) {
  std::vector<MemoryConversation> dropped;
  memory.with([&](MemoryHistory::Projects& projects) {
    auto it = projects.find(project_id);
    if (it == projects.end()) return;
    dropped = std::move(it->second);  // freed once the lock is released
    projects.erase(it);
  });
}

}  // namespace telva::history
