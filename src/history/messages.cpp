/*
 * Saves and loads the messages of a conversation in one of three stores, chosen by the scope's
 * storage mode: the application's memory, history.db or the platform. A save strips the message,
 * then keeps it in plain form in memory or seals it, with its title, before handing it to the
 * other two. A load makes the same choice and turns sealed entries back into JSON messages through
 * open_stored_message. What a save returns is the stripped message with the id and created_at of
 * its stored form, while the saves to memory and to history.db also record an entry in the
 * exchange log.
 */
#include "history/messages.hpp"

#include <limits>

#include "core/text.hpp"
#include "history/local_history.hpp"
#include "platform/records.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::history {

namespace {

using platform::RouteArgs;
using platform::RouteId;

// The entry of a message kept in the memory store.
void log_memory_save(const HistoryStores& stores, const Json& stripped) {
  // The size shown is that of the stripped JSON in bytes, without the id and created_at that
  // save_in_memory adds to its own copy.
  const std::string body = json::dump(stripped);
  stores.log->record_local(
      "Message gardé en mémoire seulement",
      "Mémoire de l'application (projet « aucune conservation »)", "",
      {platform::StoredItem{
          "Mémoire de l'application", "le message (" + std::to_string(body.size()) + " octets)",
          "en clair, effacé à la fermeture de l'application ; rien n'est envoyé à la gateway "
          "pour le conserver"}});
}

// The entry of a message kept in the local database. When history.db could not be opened at
// start, the database lives in memory: the entry says so instead of promising this computer.
void log_local_save(const HistoryStores& stores, const std::string& enc) {
  // Only the first 48 characters of the sealed text go into the entry, and the ellipsis is added
  // whatever the length; the count below is in characters, not bytes.
  const std::string detail = std::string(text::take_chars(enc, 48)) + "…";
  const std::string what = "le message (" + std::to_string(text::char_count(enc)) +
                           " caractères chiffrés)";
  if (stores.database->in_memory()) {
    stores.log->record_local(
        "Message gardé en mémoire seulement (history.db indisponible)",
        "Mémoire de l'application : history.db n'a pas pu être ouvert au démarrage", detail,
        {platform::StoredItem{
            "Mémoire de l'application", what,
            "chiffré avec la clé du projet, effacé à la fermeture de l'application ; rien n'est "
            "envoyé à la gateway pour le conserver"}});
    return;
  }
  stores.log->record_local(
      "Message conservé sur ce poste", "history.db, dans le dossier de l'application", detail,
      {platform::StoredItem{
          "history.db (ce poste)", what,
          "chiffré avec la clé du projet ; rien n'est envoyé à la gateway pour le conserver"}});
}

// Keeps the message unsealed in the project's list. The id stays null because no row number exists
// here, and the JSON returned equals the one pushed into the conversation.
Result<Json> save_in_memory(const HistoryStores& stores, const HistoryScope& scope,
                            std::string_view conversation_id, const std::string& role,
                            const Json& stripped, const std::optional<std::string>& title) {
  const double now = history_now(*stores.clock);
  Json kept = stripped;
  kept["id"] = nullptr;
  kept["created_at"] = number_or_null(now);
  log_memory_save(stores, stripped);

  // The search and the changes share one callback, so an unknown project or conversation leaves
  // the store untouched and becomes kConversationNotFound after it.
  const bool found = stores.memory->with([&](MemoryHistory::Projects& projects) {
    auto list = projects.find(scope.session_id);
    if (list == projects.end()) return false;
    MemoryConversation* conv = find_memory_conversation(list->second, conversation_id);
    if (!conv) return false;
    conv->messages.push_back(kept);
    conv->record["updated_at"] = number_or_null(now);
    if (role == "user") {
      // A count that is absent or not readable as an integer starts from 0: a record with 3
      // becomes 4, one with null becomes 1. At the largest int64 the count stays put, since adding
      // one would overflow.
      std::int64_t count = 0;
      if (auto current = lookup_message_count(conv->record)) {
        if (auto n = json::as_i64(*current)) count = *n;
      }
      if (count < std::numeric_limits<std::int64_t>::max()) ++count;
      conv->record["message_count"] = count;
    }
    // The title is stored in plain form and replaces the record's current one whenever the caller
    // gives one.
    if (title) conv->record["title"] = *title;
    return true;
  });
  if (!found) return fail(std::string(kConversationNotFound));
  return kept;
}

Result<Json> save_locally(const HistoryStores& stores, const HistoryScope& scope,
                          std::string_view conversation_id, const std::string& role,
                          Json stripped, const std::string& enc,
                          const std::optional<std::string>& sealed_title) {
  // One clock reading serves the row, the conversation's updated_at and the returned message, so
  // the three agree.
  const double now = history_now(*stores.clock);
  auto row = local_save_message(*stores.database, scope.session_id, conversation_id, role, enc,
                                now, sealed_title);
  // This check comes before the log call: a refused or failed write must not leave an entry saying
  // that the message was kept.
  if (!row) return fail(row.error());
  log_local_save(stores, enc);
  stripped["id"] = *row;
  stripped["created_at"] = number_or_null(now);
  return stripped;
}

// Sends the sealed text with the role, which travels unsealed beside it. The original message is
// passed along with the stripped one because workflow_id is read from the original; a value that
// is not a string is left out of the body.
Result<Json> save_on_platform(const HistoryStores& stores, const HistoryScope& scope,
                              std::string_view conversation_id, const Json& message,
                              const std::string& role, Json stripped, const std::string& enc,
                              const std::optional<std::string>& sealed_title) {
  Json body = Json::object();
  body["enc"] = enc;
  body["role"] = role;
  if (sealed_title) body["title"] = *sealed_title;
  if (message.is_object()) {
    auto wf = message.find("workflow_id");
    if (wf != message.end() && wf->is_string()) body["workflow_id"] = *wf;
  }
  RouteArgs args;
  args.ids = {scope.session_id, std::string(conversation_id)};
  args.body = std::move(body);
  // A refusal reads with the save's context, as a failure to send does; "non authentifié"
  // stays as it is.
  auto reply = call_platform(stores, RouteId::message_save, args,
                             [](const http::Response& r) -> Result<Json> {
                               auto value = platform::read_json_value(r);
                               if (value || r.status == 401) return value;
                               return fail(with_context(
                                   platform::failure_context(platform::route(RouteId::message_save)),
                                   value.error()));
                             });
  if (!reply) return fail(reply.error());

  // A reply without these fields, or one that is not an object, still counts as a saved message:
  // the id is then null and created_at comes from the local clock. An id is kept in whatever JSON
  // type the platform gave, but created_at is taken only when it is a number.
  Json id = nullptr;
  Json created = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("id"); it != reply->end()) id = *it;
    if (auto it = reply->find("created_at"); it != reply->end() && it->is_number()) created = *it;
  }
  stripped["id"] = std::move(id);
  stripped["created_at"] = created.is_null() ? number_or_null(history_now(*stores.clock)) : created;
  return stripped;
}

}  // namespace

// Sealing of both the message and the title is finished before either store is called, so a
// failure to seal writes and sends nothing. The role is read from the message as received, before
// stripping.
Result<Json> save_chat_message(const HistoryStores& stores, const HistoryScope& scope,
                               std::string_view conversation_id, const Json& message,
                               const std::optional<std::string>& title) {
  const std::string role = stored_role(message);
  Json stripped = strip_message_metadata(message);

  // This branch comes ahead of seal_in_scope, so keeping a message in memory does not depend on
  // sealing.
  if (scope.storage == kStorageNone) {
    return save_in_memory(stores, scope, conversation_id, role, stripped, title);
  }

  auto enc = seal_in_scope(stores, scope, json::dump(stripped));
  if (!enc) return fail(enc.error());
  std::optional<std::string> sealed_title;
  if (title) {
    auto sealed = seal_in_scope(stores, scope, *title);
    if (!sealed) return fail(sealed.error());
    sealed_title = std::move(*sealed);
  }

  if (scope.storage == kStorageLocal) {
    return save_locally(stores, scope, conversation_id, role, std::move(stripped), *enc,
                        sealed_title);
  }
  // Any mode other than the two tested above ends here, and load_conversation_messages falls
  // through the same way. A new mode needs its own branch in both functions, or its messages go to
  // the platform.
  return save_on_platform(stores, scope, conversation_id, message, role, std::move(stripped),
                          *enc, sealed_title);
}

// Rebuilds a message from its sealed text and cannot report an error: what cannot be opened
// becomes a message of role "error" with kUnreadableMessage as content. One bad entry therefore
// keeps its place, id and date without making the whole conversation fail to load.
Json open_stored_message(const vault::UnlockedVault* vault, const HistoryScope& scope,
                         std::string_view enc, const Json& id, const std::optional<Json>& feedback,
                         double created_at) {
  // Gives nothing when the vault is absent, the project key cannot be had, the text does not open,
  // or the result is not a JSON object; JSON with duplicate keys is refused too.
  auto opened = [&]() -> std::optional<Json> {
    if (!vault) return std::nullopt;
    auto key = vault::project_key(*vault, scope.session_id, scope.wrapped_key);
    if (!key) return std::nullopt;
    auto text = vault::open_sealed(*key, enc, vault::labels::project_content(scope.session_id));
    if (!text) return std::nullopt;
    auto value = json::parse(*text, json::Duplicates::refuse);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
  }();
  Json message = opened ? std::move(*opened)
                        : Json{{"role", "error"}, {"content", std::string(kUnreadableMessage)}};
  // Readers can count on a content field being present, null when the sealed object had none.
  if (!message.contains("content")) message["content"] = nullptr;
  // The stored entry's id and date overwrite any found inside the sealed text. Feedback is written
  // only when given, and a null given by the platform is written as null.
  message["id"] = id;
  message["created_at"] = number_or_null(created_at);
  if (feedback) message["feedback"] = *feedback;
  return message;
}

// Returns the platform's items as received, still sealed. The caller must make sure that
// platform.http is set, since it is dereferenced unchecked.
Result<std::vector<Json>> server_load_messages(const platform::PlatformClient& platform,
                                               std::string_view token,
                                               std::string_view project_id,
                                               std::string_view conversation_id,
                                               platform::ExchangeLog& log) {
  const platform::Route& r = platform::route(RouteId::messages_list);
  RouteArgs args;
  args.ids = {std::string(project_id), std::string(conversation_id)};
  // It is handed to send_route by address and moved from afterwards, so it has to outlive that
  // call and cannot be used again after the return.
  platform::BodyReading read;  // a long conversation's body is read once, by the log
  auto reply = platform::send_route(*platform.http, platform.base_url, r, token, args,
                                    Sleeper::real(), log, {.reply_reading = &read});
  if (!reply) return fail(platform::describe_send_error(platform::failure_context(r), reply.error()));
  return platform::read_value_list_of(*reply, std::move(read));
}

Result<std::vector<Json>> load_conversation_messages(const HistoryStores& stores,
                                                     const HistoryScope& scope,
                                                     std::string_view conversation_id) {
  if (scope.storage == kStorageNone) {
    // The messages are copied out, so callers may change them without touching the store. An
    // unknown project or conversation gives an empty list here, whereas saving to it is an error.
    return stores.memory->with([&](MemoryHistory::Projects& projects) {
      std::vector<Json> out;
      auto list = projects.find(scope.session_id);
      if (list == projects.end()) return out;
      if (MemoryConversation* conv = find_memory_conversation(list->second, conversation_id)) {
        out = conv->messages;
      }
      return out;
    });
  }

  if (scope.storage == kStorageLocal) {
    auto rows = local_load_messages(*stores.database, scope.session_id, conversation_id);
    if (!rows) return fail(rows.error());
    std::vector<Json> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      // The row's own role column is not used: the role shown is the one inside the sealed JSON,
      // or "error" when that cannot be opened.
      out.push_back(open_stored_message(stores.vault.get(), scope, row.enc, Json(row.id),
                                        std::nullopt, row.created_at));
    }
    return out;
  }

  if (!stores.platform || !stores.platform->http) {
    return fail(std::string(shell::msg::kNotEnrolled));
  }
  auto items = server_load_messages(*stores.platform, stores.token, scope.session_id,
                                    conversation_id, *stores.log);
  if (!items) return fail(items.error());
  // Items are replaced in place, which keeps the platform's order and count; entries that are not
  // objects pass through unchanged.
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    auto enc = item.find("enc");
    if (enc == item.end() || !enc->is_string()) continue;  // kept in plain form: unchanged
    Json id = nullptr;
    if (auto it = item.find("id"); it != item.end()) id = *it;
    std::optional<Json> feedback;
    if (auto it = item.find("feedback"); it != item.end()) feedback = *it;
    // A missing or non-numeric date is passed on as 0, not as the current time as when saving.
    double created = 0;
    if (auto it = item.find("created_at"); it != item.end() && it->is_number()) {
      created = it->get<double>();
    }
    // The sealed text is passed by reference into the item being replaced. That holds because the
    // assignment happens only after the call has returned; id and feedback were copied out
    // beforehand.
    item = open_stored_message(stores.vault.get(), scope, enc->get_ref<const std::string&>(),
                               id, feedback, created);
  }
  return items;
}

}  // namespace telva::history
