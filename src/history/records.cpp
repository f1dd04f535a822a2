/*
 * Converts conversations and messages between generic JSON and typed structs, and holds the small
 * lookups that work on stored records. Reading is strict: one bad element fails its whole list
 * with an error that says which kind of list it was. Writing is lenient: a time that is not finite
 * becomes null instead of an error. Messages have two writers, one building a value and one
 * appending text, which must stay in step. Nothing here locks or keeps state, so callers guard
 * what they share.
 */
#include "history/records.hpp"

#include <cmath>

#include "core/json_writer.hpp"
#include "platform/records.hpp"

namespace telva::history {

// The scope holds its own strings, so it may outlive `project`; the mode is taken over without
// checking it against the known ones.
HistoryScope history_scope_of_project(const platform::SessionInfo& project) {
  return HistoryScope{project.id, project.storage, project.wrapped_key};
}

// A reading of -3.5 gives 0, while positive infinity passes through and only becomes null when
// number_or_null writes it.
double history_now(const Clock& clock) {
  const double t = clock.unix_seconds();
  return t > 0 ? t : 0.0;  // also 0 for NaN
}

// JSON has no notation for NaN or infinity.
Json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Returns the first match, or null. The pointer goes into `list`: adding or removing conversations
// can invalidate it, so for the memory store use it only inside the `with` call that found it.
MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list,
                                             std::string_view conversation_id) {
  for (auto& conv : list) {
    auto id = conv.record.find("id");
    // The type is tested first because get_ref throws on a value that is not a string; it then
    // compares without copying the id.
    if (id != conv.record.end() && id->is_string() &&
        id->get_ref<const std::string&>() == conversation_id) {
      return &conv;
    }
  }
  return nullptr;
}

// `role` stays in the copy: {"content": "x", "id": null, "role": "user"} gives {"content": "x",
// "role": "user"}.
Json strip_message_metadata(const Json& message) {
  Json out = Json::object();
  if (!message.is_object()) return out;
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (it.key() == "id" || it.key() == "created_at" || it.key() == "feedback") continue;
    out[it.key()] = it.value();
  }
  return out;
}

std::string stored_role(const Json& message) {
  if (message.is_object()) {
    auto role = message.find("role");
    if (role != message.end() && role->is_string()) return role->get<std::string>();
  }
  return "user";
}

// The value comes back whatever its type, so a caller that wants a number must check it.
std::optional<Json> lookup_message_count(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("message_count");
  if (it == record.end()) return std::nullopt;
  return *it;
}

// --- Chat messages ------------------------------------------------------------------------

namespace {

// A member of a message being read: copied from a value the caller keeps (const), moved out
// of one it gave up.
Json taken(const Json& member) { return member; }
// Overload resolution picks this one when the message being read is not const, which leaves the
// source member moved from.
Json taken(Json& member) { return std::move(member); }

// Reads one message; J is const Json, or Json for a value the caller gave up.
template <class J>
Result<ChatMessage> chat_message_from_value(J& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ChatMessage"));
  ChatMessage m;
  bool has_role = false;
  // Members are looked at in the object's order, as a map reader visits them; a missing
  // required member is reported once all of them have been seen.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "role") {
      auto role = json::as_string(it.value());
      if (!role) return fail(role.error());
      m.role = std::move(*role);
      has_role = true;
    } else if (key == "content") {
      m.content = taken(it.value());
    } else if (key == "created_at") {
      // Null counts as absent here, whereas a value of another wrong type fails the message.
      if (it.value().is_null()) continue;
      auto t = json::as_f64(it.value());
      if (!t) return fail(t.error());
      m.created_at = *t;
    } else {
      // Members such as `id` and `feedback` land here too, so they reach the reply.
      m.other[key] = taken(it.value());
    }
  }
  // A wrong type met in the loop wins over this error: {"created_at": "x"} reports the type, not
  // the missing role. Missing content is accepted and stays null.
  if (!has_role) return fail("missing field `role`");
  return m;
}

// `Values` is deduced const or not from the caller's list, and that constness reaches `taken`
// through each element. When elements are given up, a failure part-way leaves the earlier ones
// already emptied.
template <class Values>
Result<std::vector<ChatMessage>> read_chat_messages(Values& values) {
  std::vector<ChatMessage> out;
  out.reserve(values.size());
  for (auto& v : values) {
    auto m = chat_message_from_value(v);
    if (!m) return fail(with_context("historique illisible", m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

Result<std::vector<ChatMessage>> parse_chat_messages(const std::vector<Json>& values) {
  return read_chat_messages(values);
}

Result<std::vector<ChatMessage>> parse_chat_messages(std::vector<Json>&& values) {
  return read_chat_messages(values);  // its elements are given up
}

// Expects `other` to hold no "role", "content" or "created_at", as parsing guarantees; such a key
// would overwrite the member here but appear twice in append_chat_messages.
OJson write_chat_messages(const std::vector<ChatMessage>& messages) {
  OJson list = OJson::array();
  for (const auto& m : messages) {
    OJson o = OJson::object();
    o["role"] = m.role;
    o["content"] = OJson(m.content);
    for (auto it = m.other.begin(); it != m.other.end(); ++it) {  // ascending byte order
      o[it.key()] = OJson(it.value());
    }
    o["created_at"] = m.created_at ? OJson(number_or_null(*m.created_at)) : OJson(nullptr);
    list.push_back(std::move(o));
  }
  return list;
}

// Member order must match write_chat_messages. One message with role "user", content "hi" and no
// time gives [{"role":"user","content":"hi","created_at":null}]; an empty list gives [].
void append_chat_messages(std::string& out, const std::vector<ChatMessage>& messages) {
  out += '[';
  bool first = true;
  for (const auto& m : messages) {
    out += first ? "{\"role\":" : ",{\"role\":";
    first = false;
    json::append_string(out, m.role);
    out += ",\"content\":";
    json::append_value(out, m.content);
    for (auto it = m.other.begin(); it != m.other.end(); ++it) {  // ascending byte order
      out += ',';
      json::append_string(out, it.key());
      out += ':';
      json::append_value(out, it.value());
    }
    out += ",\"created_at\":";
    json::append_value(out, m.created_at ? number_or_null(*m.created_at) : Json(nullptr));
    out += '}';
  }
  out += ']';
}

std::string chat_messages_to_json(const std::vector<ChatMessage>& messages) {
  std::string out;
  append_chat_messages(out, messages);
  return out;
}

// --- Listed conversations -----------------------------------------------------------------

namespace {

// Unknown members are skipped, not kept as they are for messages.
Result<ConversationInfo> conversation_info_from_value(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ConversationInfo"));
  ConversationInfo info;
  // Needed because the defaults, an empty string and 0, are also valid values and cannot show that
  // a member was absent.
  bool seen[4] = {false, false, false, false};  // id, title, created_at, updated_at
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "id" || key == "title") {
      auto s = json::as_string(v);
      if (!s) return fail(s.error());
      (key == "id" ? info.id : info.title) = std::move(*s);
      seen[key == "id" ? 0 : 1] = true;
    } else if (key == "created_at" || key == "updated_at" || key == "estimated_cost_eur") {
      auto f = json::as_f64(v);
      if (!f) return fail(f.error());
      if (key == "created_at") {
        info.created_at = *f;
        seen[2] = true;
      } else if (key == "updated_at") {
        info.updated_at = *f;
        seen[3] = true;
      } else {
        info.estimated_cost_eur = *f;
      }
    } else if (key == "message_count") {
      auto n = json::as_i64(v);
      if (!n) return fail(n.error());
      info.message_count = *n;
    }
  }
  // Same order as the indexes of `seen`. It also decides which absence is reported: a record
  // lacking both `updated_at` and `title` names `title`.
  constexpr std::string_view kRequired[] = {"id", "title", "created_at", "updated_at"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return fail("missing field `" + std::string(kRequired[i]) + "`");
  }
  return info;
}

}  // namespace

Result<std::vector<ConversationInfo>> conversation_infos_from_json(const std::vector<Json>& records) {
  std::vector<ConversationInfo> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    auto info = conversation_info_from_value(r);
    if (!info) return fail(with_context("conversations illisibles", info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

// Not a full round trip: a time written as null here would be refused by
// conversation_infos_from_json.
OJson write_conversation_infos(const std::vector<ConversationInfo>& infos) {
  OJson list = OJson::array();
  for (const auto& i : infos) {
    OJson o = OJson::object();
    o["id"] = i.id;
    o["title"] = i.title;
    o["created_at"] = OJson(number_or_null(i.created_at));
    o["updated_at"] = OJson(number_or_null(i.updated_at));
    o["message_count"] = i.message_count;
    o["estimated_cost_eur"] = OJson(number_or_null(i.estimated_cost_eur));
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace telva::history
