#include "history/moving.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "core/crypto.hpp"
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

// The digest of a conversation's messages: of the list of their stored forms.
std::string digest_of(const Json& encs) { return crypto::sha256_hex(json::dump(encs)); }

// What identifies a conversation of the platform: its id, its title and the digest of its
// messages, each as the platform holds them (the sealed forms it keeps do not change).
PlatformCopy platform_copy(const Json& listed, const std::vector<Json>& items) {
  Json encs = Json::array();
  for (const auto& item : items) {
    const Json enc = member_or_null(item, "enc");
    encs.push_back(enc.is_string() ? enc : Json(json::dump(strip_message_metadata(item))));
  }
  return PlatformCopy{string_member_or(listed, "id", ""), string_member_or(listed, "title", ""),
                      digest_of(encs)};
}

// What identifies an exported conversation as platform_copy identifies the platform's: the
// same when it is exactly what was taken from there (or sent there), stored forms unchanged.
PlatformCopy exported_copy(const Json& conv) {
  Json encs = Json::array();
  const Json messages = member_or_null(conv, "messages");
  if (messages.is_array()) {
    for (const auto& m : messages) encs.push_back(member_or_null(m, "enc"));
  }
  return PlatformCopy{string_member_or(conv, "id", ""), string_member_or(conv, "title", ""),
                      digest_of(encs)};
}

Result<std::vector<Json>> platform_list(const HistoryStores& stores, const HistoryScope& scope) {
  RouteArgs list_args;
  list_args.ids = {scope.session_id};
  return call_platform(stores, RouteId::conversations_list, list_args, platform::read_value_list);
}

Result<std::vector<Json>> platform_messages(const HistoryStores& stores,
                                            const HistoryScope& scope, std::string_view id) {
  return server_load_messages(*stores.platform, stores.token, scope.session_id, id, *stores.log);
}

Result<PlatformExport> export_platform(const HistoryStores& stores, const HistoryScope& scope) {
  auto list = platform_list(stores, scope);
  if (!list) return fail(list.error());
  PlatformExport out;
  out.conversations.reserve(list->size());
  for (const auto& conv : *list) {
    const std::string id = string_member_or(conv, "id", "");
    auto title = sealed_title(stores, scope, string_member_or(conv, "title", kNewConversationTitle));
    if (!title) return fail(title.error());
    auto items = platform_messages(stores, scope, id);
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
    out.copies.push_back(platform_copy(conv, *items));
    out.conversations.push_back(exported_conversation(id, std::move(*title),
                                                      member_or_null(conv, "created_at"),
                                                      member_or_null(conv, "updated_at"),
                                                      std::move(messages)));
  }
  return out;
}

LocalImportConversation local_row(const Json& conv) {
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
  return row;
}

// The text a stored value holds: a sealed one opened with the project's key (none when it does
// not open), any other string as it is.
std::optional<std::string> text_of(const HistoryStores& stores, const HistoryScope& scope,
                                   const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& stored = value.get_ref<const std::string&>();
  if (!vault::is_sealed_text(stored)) return stored;
  if (!stores.vault) return std::nullopt;
  auto key = vault::project_key(*stores.vault, scope.session_id, scope.wrapped_key);
  if (!key) return std::nullopt;
  auto text = vault::open_sealed(*key, stored, vault::labels::project_content(scope.session_id));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether two stored values of the project hold the same text (sealing again draws a new
// nonce, so the same text rarely has the same sealed form).
bool same_value(const HistoryStores& stores, const HistoryScope& scope, const Json& a,
                const Json& b) {
  if (a.is_string() && a == b) return true;
  auto left = text_of(stores, scope, a);
  auto right = text_of(stores, scope, b);
  return left && right && *left == *right;
}

// One conversation as a store holds it: its title and its messages' stored forms, in order.
struct Version {
  Json title;
  std::vector<Json> encs;
};

Version exported_version(const Json& conv) {
  Version v{member_or_null(conv, "title"), {}};
  const Json messages = member_or_null(conv, "messages");
  if (messages.is_array()) {
    for (const auto& m : messages) v.encs.push_back(member_or_null(m, "enc"));
  }
  return v;
}

Version stored_version(Json title, const std::vector<Json>& items) {
  Version v{std::move(title), {}};
  for (const auto& item : items) v.encs.push_back(member_or_null(item, "enc"));
  return v;
}

bool starts_with(const HistoryStores& stores, const HistoryScope& scope,
                 const std::vector<Json>& longer, const std::vector<Json>& shorter) {
  if (shorter.size() > longer.size()) return false;
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    if (!same_value(stores, scope, longer[i], shorter[i])) return false;
  }
  return true;
}

// How the version to be written (`ours`) meets the one the target holds under its id
// (`theirs`). Messages are only ever added to a conversation, so a version that begins with all
// of the other's messages holds all of it. A title differing on one side only is that side's
// rename when the other still has the title as it was taken (`taken_title`).
enum class Meeting { same, ours_holds_theirs, theirs_holds_ours, both_changed };
Meeting meet(const HistoryStores& stores, const HistoryScope& scope, const Version& theirs,
             const Version& ours, const std::optional<std::string>& taken_title) {
  const bool titles_same = same_value(stores, scope, theirs.title, ours.title);
  const bool ours_longer = starts_with(stores, scope, ours.encs, theirs.encs);
  const bool theirs_longer = starts_with(stores, scope, theirs.encs, ours.encs);
  if (titles_same && ours_longer && theirs_longer) return Meeting::same;
  const auto untouched = [&](const Json& title) {
    return taken_title && same_value(stores, scope, title, Json(*taken_title));
  };
  if (ours_longer && (titles_same || untouched(theirs.title))) return Meeting::ours_holds_theirs;
  if (theirs_longer && (titles_same || untouched(ours.title))) return Meeting::theirs_holds_ours;
  return Meeting::both_changed;
}

// The id of a version that this computer sets aside now: 32 lower-case hexadecimal digits
// drawn from the computer's name, the moment and the system's random source, so that no other
// computer, nor this one at another moment, makes the same.
std::string aside_id(const HistoryStores& stores) {
  const Bytes nonce = crypto::random_bytes(16);
  return crypto::sha256_hex(stores.computer + "\n" +
                            std::to_string(history_now(*stores.clock)) + "\n" +
                            std::string(nonce.begin(), nonce.end()))
      .substr(0, 32);
}

// The words after the title of a version set aside, up to the time: " (version de {computer}, ".
std::string aside_mark(const HistoryStores& stores) {
  return " (version de " + stores.computer + ", ";
}

// The sealed title of this computer's version set aside now: its title followed by the name of
// the computer and the local date and time, « Budget (version de poste-bureau, 18/12 09:42) ».
Result<std::string> aside_title(const HistoryStores& stores, const HistoryScope& scope,
                                const Json& title) {
  const std::string text = text_of(stores, scope, title).value_or(std::string(kNewConversationTitle));
  const auto now = static_cast<std::time_t>(history_now(*stores.clock));
  std::tm local{};
  char when[32] = "";
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%d/%m %H:%M", &local);
  return seal_in_scope(stores, scope, text + aside_mark(stores) + when + ")");
}

std::optional<std::string> taken_title(const std::map<std::string, PlatformCopy, std::less<>>& taken,
                                       std::string_view id) {
  auto it = taken.find(id);
  if (it == taken.end()) return std::nullopt;
  return it->second.title;
}

std::map<std::string, PlatformCopy, std::less<>> by_id(const std::vector<PlatformCopy>& copies) {
  std::map<std::string, PlatformCopy, std::less<>> out;
  for (const auto& c : copies) out.emplace(c.id, c);
  return out;
}

using Listed = std::map<std::string, Json, std::less<>>;

// The project's conversations that the platform lists, by id.
Result<Listed> listed_on_platform(const HistoryStores& stores, const HistoryScope& scope) {
  auto listed = platform_list(stores, scope);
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

// This computer's version of `conv` as it goes to the platform beside the platform's own, under
// an id of its own; none when the platform holds it already as a version this computer set aside
// (an earlier attempt sent it: its title is `conv`'s with this computer's mark).
Result<std::optional<Json>> platform_aside(const HistoryStores& stores, const HistoryScope& scope,
                                           const Json& conv, const Listed& listed) {
  const std::string id = string_member_or(conv, "id", "");
  const std::string marked = text_of(stores, scope, member_or_null(conv, "title"))
                                 .value_or(std::string(kNewConversationTitle)) +
                             aside_mark(stores);
  for (const auto& [candidate, there] : listed) {
    if (candidate == id) continue;
    const auto title = text_of(stores, scope, member_or_null(there, "title"));
    if (!title || !title->starts_with(marked)) continue;
    auto items = platform_messages(stores, scope, candidate);
    if (!items) return fail(items.error());
    Version ours = exported_version(conv);
    ours.title = member_or_null(there, "title");  // the marked title it was sent with
    const Meeting m = meet(stores, scope, stored_version(ours.title, *items), ours, std::nullopt);
    if (m == Meeting::same || m == Meeting::theirs_holds_ours) return std::optional<Json>();
  }
  auto title = aside_title(stores, scope, member_or_null(conv, "title"));
  if (!title) return fail(title.error());
  Json out = conv;
  out["id"] = aside_id(stores);
  out["title"] = std::move(*title);
  return std::optional<Json>(std::move(out));
}

// What this computer sent to the platform of what it holds counts as taken from there: once
// another computer deletes it there, it is not sent again, whatever becomes of the move that
// sent it (finished, taken back, or overtaken by another computer's). A version set aside is
// not: this computer holds it under the id it had.
Status note_sent(const HistoryStores& stores, const HistoryScope& scope,
                 std::span<const Json> sent, const std::set<std::string, std::less<>>& held_ids) {
  LocalMoveWrite noted;
  for (const auto& conv : sent) {
    PlatformCopy copy = exported_copy(conv);
    if (held_ids.contains(copy.id)) noted.taken_more.push_back(std::move(copy));
  }
  if (noted.taken_more.empty()) return {};
  return local_write_move(*stores.database, scope.session_id, noted);
}

// Brings the platform's older state of `conv` (`theirs`, all of which `conv` holds) up to date
// in place: the messages it lacks are appended there in order, and a title renamed here goes
// with them. Nothing is deleted, so what another computer writes there meanwhile stays (after
// the messages already there), and so do the ratings of the messages already there.
Status bring_up_to_date(const HistoryStores& stores, const HistoryScope& scope, const Json& conv,
                        const Version& theirs) {
  const std::string id = string_member_or(conv, "id", "");
  const Json messages = member_or_null(conv, "messages");
  for (std::size_t i = theirs.encs.size(); messages.is_array() && i < messages.size(); ++i) {
    RouteArgs args;
    args.ids = {scope.session_id, id};
    args.body = Json{{"enc", string_member_or(messages[i], "enc", "")},
                     {"role", string_member_or(messages[i], "role", "user")}};
    move_step(stores, "append on platform");
    auto sent = call_platform(stores, RouteId::message_save, args, platform::read_json_value);
    if (!sent) return fail(sent.error());
  }
  const Json title = member_or_null(conv, "title");
  if (title.is_string() && !same_value(stores, scope, theirs.title, title)) {
    move_step(stores, "rename on platform");
    auto renamed = server_rename_conversation(stores, scope.session_id, id, title.get<std::string>());
    if (!renamed) return renamed;
  }
  return note_sent(stores, scope, {&conv, 1}, {id});
}

Status send_batches(const HistoryStores& stores, const HistoryScope& scope,
                    const std::vector<Json>& pending,
                    const std::set<std::string, std::less<>>& held_ids) {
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
    if (auto noted = note_sent(stores, scope, {pending.begin() + start, pending.begin() + end},
                               held_ids);
        !noted) {
      return noted;
    }
  }
  return {};
}

bool memory_holds(const HistoryStores& stores, std::string_view project_id) {
  return stores.memory->with([&](MemoryHistory::Projects& projects) {
    auto it = projects.find(project_id);
    return it != projects.end() && !it->second.empty();
  });
}

std::size_t memory_count(const HistoryStores& stores, std::string_view project_id) {
  return stores.memory->with([&](MemoryHistory::Projects& projects) {
    auto it = projects.find(project_id);
    return it == projects.end() ? std::size_t{0} : it->second.size();
  });
}

Result<std::vector<Json>> export_store(const HistoryStores& stores, const HistoryScope& scope,
                                       std::string_view store) {
  if (store == kStorageNone) return export_memory(stores, scope);
  if (store == kStorageLocal) return export_local(stores, scope);
  auto exported = export_platform(stores, scope);
  if (!exported) return fail(exported.error());
  return std::move(exported->conversations);
}

Status forget_note(const HistoryStores& stores, std::string_view project_id) {
  return local_end_move(*stores.database, project_id, MoveEnd{});
}

// Finishes a move noted here whose target is the platform's mode.
Status finish_noted_move(const HistoryStores& stores, const HistoryScope& scope,
                         const MoveNote& note) {
  if (note.target == kStorageServer) {
    move_step(stores, "finish: import");
    auto held = export_held_here(stores, scope);
    if (!held) return fail(held.error());
    auto taken = local_taken(*stores.database, scope.session_id);
    if (!taken) return fail(taken.error());
    if (auto sent = send_to_platform(stores, scope, *held, *taken); !sent) return sent;
    move_step(stores, "finish: erase");
    return end_move_to_server(stores, scope.session_id);
  }
  if (note.target == kStorageLocal) {
    if (note.former == kStorageNone) {
      move_step(stores, "finish: local copy");
      auto exported = export_store(stores, scope, kStorageNone);
      if (!exported) return fail(exported.error());
      if (auto copied = copy_into_local(stores, scope, *exported, {}, false); !copied) {
        return copied;
      }
      move_step(stores, "finish: erase");
      drop_memory_conversations(*stores.memory, scope.session_id);
    } else {
      move_step(stores, "finish: bring in");
      if (auto brought = bring_in_from_platform(stores, scope); !brought) return brought;
    }
    return forget_note(stores, scope.session_id);
  }
  // "none": the history of a former history.db copy is given up.
  move_step(stores, "finish: erase");
  return local_end_move(*stores.database, scope.session_id,
                        MoveEnd{.purge = note.former == kStorageLocal,
                                .forget_taken = note.former == kStorageLocal});
}

}  // namespace

Result<PlatformExport> export_from_platform(const HistoryStores& stores,
                                            const HistoryScope& scope) {
  return export_platform(stores, scope);
}

Result<std::vector<Json>> export_held_here(const HistoryStores& stores, const HistoryScope& scope) {
  auto out = export_local(stores, scope);
  if (!out) return fail(out.error());
  if (!memory_holds(stores, scope.session_id)) return out;
  auto memory = export_memory(stores, scope);
  if (!memory) return fail(memory.error());
  std::set<std::string, std::less<>> ids;
  for (const auto& conv : *out) ids.insert(string_member_or(conv, "id", ""));
  for (auto& conv : *memory) {
    if (!ids.insert(string_member_or(conv, "id", "")).second) continue;
    out->push_back(std::move(conv));
  }
  return out;
}

Status send_to_platform(const HistoryStores& stores, const HistoryScope& scope,
                        const std::vector<Json>& held, const std::vector<PlatformCopy>& taken,
                        DeletedHere deleted_here) {
  auto listed = listed_on_platform(stores, scope);
  if (!listed) return fail(listed.error());
  const auto took = by_id(taken);
  std::vector<Json> pending;
  LocalMoveWrite gone;
  std::set<std::string, std::less<>> held_ids;
  for (const auto& conv : held) held_ids.insert(string_member_or(conv, "id", ""));
  for (const auto& conv : held) {
    const std::string id = string_member_or(conv, "id", "");
    auto there = listed->find(id);
    if (id.empty() || there == listed->end()) {
      // Taken from the platform (or sent there) and unchanged here since, it is listed there no
      // more: another computer deleted it. It is not sent again, and goes from here too.
      auto was = took.find(id);
      if (!id.empty() && was != took.end() && was->second == exported_copy(conv)) {
        gone.dropped.push_back(id);
        continue;
      }
      pending.push_back(conv);
      continue;
    }
    auto items = platform_messages(stores, scope, id);
    if (!items) return fail(items.error());
    const Version theirs = stored_version(member_or_null(there->second, "title"), *items);
    const Meeting m = meet(stores, scope, theirs, exported_version(conv), taken_title(took, id));
    if (m == Meeting::same || m == Meeting::theirs_holds_ours) continue;
    if (m == Meeting::ours_holds_theirs) {
      if (auto added = bring_up_to_date(stores, scope, conv, theirs); !added) return added;
      continue;
    }
    auto aside = platform_aside(stores, scope, conv, *listed);
    if (!aside) return fail(aside.error());
    if (*aside) pending.push_back(std::move(**aside));
  }
  if (!gone.dropped.empty()) {
    if (auto dropped = local_write_move(*stores.database, scope.session_id, gone); !dropped) {
      return dropped;
    }
  }
  if (auto sent = send_batches(stores, scope, pending, held_ids); !sent) return sent;
  if (deleted_here == DeletedHere::stays_there) return {};
  // Deleted here: gone there too, unless someone changed it since it was taken.
  for (const auto& [id, conv] : *listed) {
    if (held_ids.contains(id)) continue;
    auto was = took.find(id);
    if (was == took.end()) continue;
    auto items = platform_messages(stores, scope, id);
    if (!items) return fail(items.error());
    if (platform_copy(conv, *items) != was->second) continue;
    move_step(stores, "remove from platform");
    if (auto removed = remove_conversation(stores, on_platform(scope), id); !removed) {
      return fail(removed.error());
    }
  }
  return {};
}

Status copy_into_local(const HistoryStores& stores, const HistoryScope& scope,
                       const std::vector<Json>& incoming, LocalMoveWrite write,
                       bool record_added) {
  auto rows = local_list_conversations(*stores.database, scope.session_id);
  if (!rows) return fail(rows.error());
  std::map<std::string, LocalConversationRow, std::less<>> here;
  for (auto& row : *rows) here.emplace(row.id, std::move(row));
  // The ids a version set aside must not take: those of the project's rows and those coming in.
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, row] : here) ids.insert(id);
  for (const auto& conv : incoming) ids.insert(string_member_or(conv, "id", ""));
  auto taken = local_taken(*stores.database, scope.session_id);
  if (!taken) return fail(taken.error());
  auto took = by_id(*taken);
  if (write.taken) {
    // The platform's whole list: what this computer took from there, unchanged here since,
    // that the list lacks was deleted there by another computer, and goes from here too.
    const auto listed = by_id(*write.taken);
    for (const auto& [id, row] : here) {
      auto was = took.find(id);
      if (listed.contains(id) || was == took.end() || was->second.title != row.title) continue;
      auto stored = local_load_messages(*stores.database, scope.session_id, id);
      if (!stored) return fail(stored.error());
      Json encs = Json::array();
      for (const auto& m : *stored) encs.push_back(m.enc);
      if (digest_of(encs) == was->second.digest) write.dropped.push_back(id);
    }
    took = listed;
  }
  for (const auto& c : write.taken_more) took.insert_or_assign(c.id, c);

  for (const auto& conv : incoming) {
    LocalImportConversation row = local_row(conv);
    auto there = here.find(row.id);
    if (there == here.end()) {
      if (record_added) write.added.push_back(row.id);
      write.put.push_back(std::move(row));
      continue;
    }
    auto stored = local_load_messages(*stores.database, scope.session_id, row.id);
    if (!stored) return fail(stored.error());
    Version theirs{Json(there->second.title), {}};
    for (const auto& m : *stored) theirs.encs.emplace_back(m.enc);
    const Meeting m = meet(stores, scope, theirs, exported_version(conv), taken_title(took, row.id));
    if (m == Meeting::same || m == Meeting::theirs_holds_ours) continue;
    if (m == Meeting::both_changed) {
      std::string new_id = aside_id(stores);
      while (ids.contains(new_id)) new_id = aside_id(stores);
      auto title = aside_title(stores, scope, Json(there->second.title));
      if (!title) return fail(title.error());
      ids.insert(new_id);
      write.aside.push_back(LocalAside{row.id, std::move(new_id), std::move(*title)});
      if (record_added) write.added.push_back(row.id);
    }
    write.put.push_back(std::move(row));
  }
  return local_write_move(*stores.database, scope.session_id, write);
}

Status bring_in_from_platform(const HistoryStores& stores, const HistoryScope& scope) {
  auto taken = local_taken(*stores.database, scope.session_id);
  if (!taken) return fail(taken.error());
  const auto took = by_id(*taken);
  auto now = export_platform(stores, scope);
  if (!now) return fail(now.error());
  std::vector<Json> arrived;
  for (std::size_t i = 0; i < now->copies.size(); ++i) {
    auto was = took.find(now->copies[i].id);
    if (was != took.end() && was->second == now->copies[i]) continue;
    arrived.push_back(std::move(now->conversations[i]));
  }
  LocalMoveWrite write;
  write.taken = std::move(now->copies);
  return copy_into_local(stores, scope, arrived, std::move(write), false);
}

Status end_move_to_server(const HistoryStores& stores, std::string_view project_id) {
  if (auto ended = local_end_move(*stores.database, project_id,
                                  MoveEnd{.purge = true, .forget_taken = true});
      !ended) {
    return ended;
  }
  drop_memory_conversations(*stores.memory, project_id);
  return {};
}

Status finish_interrupted_move(const HistoryStores& stores, const HistoryScope& scope) {
  auto note = local_move_note(*stores.database, scope.session_id);
  if (!note) return fail(note.error());
  if (!*note) return {};
  const MoveNote& n = **note;
  if (n.target == scope.storage) return finish_noted_move(stores, scope, n);
  if (n.former == scope.storage) {
    // Never recorded by the platform, or given back: the rows the copy added go again (the
    // former store keeps them), with what the copy took. A copy out of memory whose memory
    // store is gone since (the application ended, the user signed out) is all that is left of
    // those conversations: it stays, kept here.
    const bool copy_is_all_left =
        n.former == kStorageNone && !memory_holds(stores, scope.session_id);
    move_step(stores, "finish: take back");
    return local_end_move(*stores.database, scope.session_id,
                          MoveEnd{.forget_taken = n.target == kStorageLocal,
                                  .drop_added = !copy_is_all_left});
  }
  // Another computer set the mode since: this computer's move is over, and nothing it keeps goes.
  return forget_note(stores, scope.session_id);
}

Status bring_kept_here(const HistoryStores& stores, const HistoryScope& scope,
                       const std::function<Result<bool>()>& mode_still_there) {
  if (scope.storage == kStorageLocal) {
    if (memory_holds(stores, scope.session_id)) {
      move_step(stores, "local copy");
      auto exported = export_store(stores, scope, kStorageNone);
      if (!exported) return fail(exported.error());
      if (auto copied = copy_into_local(stores, scope, *exported, {}, false); !copied) return copied;
      drop_memory_conversations(*stores.memory, scope.session_id);
    }
    move_step(stores, "bring in");
    return bring_in_from_platform(stores, scope);
  }
  if (scope.storage == kStorageNone) return {};
  move_step(stores, "export");
  auto held = export_held_here(stores, scope);
  if (!held) return fail(held.error());
  if (held->empty()) return {};
  auto taken = local_taken(*stores.database, scope.session_id);
  if (!taken) return fail(taken.error());
  move_step(stores, "import");
  if (auto sent = send_to_platform(stores, scope, *held, *taken, DeletedHere::stays_there); !sent) {
    return sent;
  }
  // Another computer may have taken the history elsewhere meanwhile: then what is kept here
  // stays, to be brought where it now is.
  auto still = mode_still_there();
  if (!still) return fail(still.error());
  if (!*still) return {};
  move_step(stores, "erase former store");
  return end_move_to_server(stores, scope.session_id);
}

Result<bool> move_left_unfinished(const HistoryStores& stores, std::string_view project_id) {
  auto note = local_move_note(*stores.database, project_id);
  if (!note) return fail(note.error());
  return note->has_value();
}

Result<std::size_t> kept_here(const HistoryStores& stores, const HistoryScope& scope) {
  auto unfinished = move_left_unfinished(stores, scope.session_id);
  if (!unfinished) return fail(unfinished.error());
  if (*unfinished) return std::size_t{0};
  std::size_t count = 0;
  if (scope.storage != kStorageLocal) {
    auto rows = local_list_conversations(*stores.database, scope.session_id);
    if (!rows) return fail(rows.error());
    count += rows->size();
  }
  if (scope.storage != kStorageNone) count += memory_count(stores, scope.session_id);
  return count;
}

std::string kept_here_notice(std::size_t count, std::string_view mode) {
  std::string out = "Le mode de conservation de ce projet a été changé ailleurs : ";
  out += count == 1 ? std::string("1 conversation gardée sur ce poste y est toujours")
                    : std::to_string(count) + " conversations gardées sur ce poste y sont toujours";
  out += ", sans s’afficher ici.";
  const bool one = count == 1;
  if (mode == kStorageLocal) {
    out += one ? " Elle ne sera plus là après la fermeture de l’application, à moins de la garder "
                 "sur ce poste."
               : " Elles ne seront plus là après la fermeture de l’application, à moins de les "
                 "garder sur ce poste.";
  } else if (mode == kStorageNone) {
    out += one ? " Pour la retrouver, " : " Pour les retrouver, ";
    out += "choisis « 💻 Ce poste (chiffrées) » : rien ne sera mis en double.";
  } else {
    out += one ? " Pour la retrouver, envoie-la" : " Pour les retrouver, envoie-les";
    out += " sur le serveur : rien n’y sera supprimé ni mis en double.";
  }
  return out;
}

std::optional<std::string> kept_here_action(std::string_view mode) {
  if (mode == kStorageNone) return std::nullopt;
  if (mode == kStorageLocal) return "Garder sur ce poste";
  return "Envoyer sur le serveur";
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
  if (target == kStorageLocal) {
    if (exported.empty()) return {};
    return copy_into_local(stores, scope, exported, {}, false);
  }
  if (target == kStorageServer) {
    auto taken = local_taken(*stores.database, scope.session_id);
    if (!taken) return fail(taken.error());
    return send_to_platform(stores, scope, exported, *taken);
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
