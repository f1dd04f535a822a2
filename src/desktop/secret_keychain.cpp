#include "desktop/secret_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace telva::desktop {
namespace {

using vault::KeychainError;
using vault::KeychainResult;
using vault::Unlock;

// Items are matched by their attributes alone, whatever schema name wrote them.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// A list of GObjects, each holding a reference.
struct ObjectListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ObjectListFree>;

std::unexpected<KeychainError> error(KeychainError::Kind kind, GError* e) {
  ErrorPtr owned(e);
  return std::unexpected(KeychainError{kind, e && e->message ? e->message : "erreur inconnue"});
}

std::unexpected<KeychainError> locked() {
  return std::unexpected(KeychainError{KeychainError::Kind::locked, "trousseau verrouillé"});
}

// Connects to the Secret Service; failing here means no keychain answers at all. A service
// object of its own for each call: the shared one keeps the items it has seen, and what they
// said about being locked may be stale (nobody runs its thread's main loop to hear changes).
KeychainResult<ServicePtr> connect() {
  GError* e = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!service) return error(KeychainError::Kind::unavailable, e);
  if (e) g_error_free(e);
  return ServicePtr(service);
}

TablePtr attributes(std::string_view service, std::string_view account) {
  TablePtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(t.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return t;
}

// The items of (service, account), locked or not, found without unlocking anything and without
// loading their secrets.
KeychainResult<ItemList> find_items(SecretService* ss, std::string_view service,
                                    std::string_view account) {
  auto attrs = attributes(service, account);
  GError* e = nullptr;
  ItemList items(secret_service_search_sync(ss, item_schema(), attrs.get(), SECRET_SEARCH_ALL,
                                            nullptr, &e));
  if (e) return error(KeychainError::Kind::failed, e);
  return items;
}

// The items of `items` that are locked (references not taken: `items` keeps them).
GList* locked_among(GList* items) {
  GList* out = nullptr;
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) out = g_list_append(out, l->data);
  }
  return out;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::shared_ptr<vault::KeychainWaits> waits)
    : waits_(std::move(waits)) {}

namespace {

// Unlocks `objects` (items or collections) when `unlock` allows asking the user; the system
// shows its prompt and the call waits for the answer, which `waits` is told about.
KeychainResult<void> unlock_objects(SecretService* ss, GList* objects, Unlock unlock,
                                    vault::KeychainWaits* waits) {
  if (!objects) return {};
  if (unlock == Unlock::never) return locked();
  if (waits) waits->started();
  GList* unlocked = nullptr;
  GError* e = nullptr;
  const gint count = secret_service_unlock_sync(ss, objects, nullptr, &unlocked, &e);
  if (waits) waits->ended();
  g_list_free_full(unlocked, g_object_unref);
  if (e) return error(KeychainError::Kind::failed, e);
  if (count <= 0) {
    return std::unexpected(
        KeychainError{KeychainError::Kind::declined, "déverrouillage refusé par l'utilisateur"});
  }
  return {};
}

// Unlocks one item or collection, as unlock_objects does.
KeychainResult<void> unlock_one(SecretService* ss, gpointer object, Unlock unlock,
                                vault::KeychainWaits* waits) {
  GList* one = g_list_append(nullptr, object);
  auto opened = unlock_objects(ss, one, unlock, waits);
  g_list_free(one);
  return opened;
}

// A connection to the Secret Service and the items of (service, account) found through it.
struct Found {
  ServicePtr service;
  ItemList items;
};

KeychainResult<Found> connect_and_find(std::string_view service, std::string_view account) {
  auto ss = connect();
  if (!ss) return std::unexpected(ss.error());
  auto items = find_items(ss->get(), service, account);
  if (!items) return std::unexpected(items.error());
  return Found{std::move(*ss), std::move(*items)};
}

}  // namespace

KeychainResult<bool> SecretServiceKeychain::has_item(std::string_view service,
                                                     std::string_view account) {
  auto found = connect_and_find(service, account);
  if (!found) return std::unexpected(found.error());
  return found->items != nullptr;
}

KeychainResult<vault::SecretText> SecretServiceKeychain::read_secret(std::string_view service,
                                                                     std::string_view account,
                                                                     Unlock unlock) {
  auto found = connect_and_find(service, account);
  if (!found) return std::unexpected(found.error());
  if (!found->items) {
    return std::unexpected(KeychainError{KeychainError::Kind::no_item, "aucun élément"});
  }
  SecretItem* item = SECRET_ITEM(found->items->data);
  if (secret_item_get_locked(item)) {
    auto opened = unlock_one(found->service.get(), item, unlock, waits_.get());
    if (!opened) return std::unexpected(opened.error());
  }
  GError* e = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &e)) return error(KeychainError::Kind::failed, e);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::unexpected(KeychainError{KeychainError::Kind::failed, "secret illisible"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return vault::SecretText(std::string_view(bytes ? bytes : "", bytes ? length : 0));
}

KeychainResult<void> SecretServiceKeychain::write_secret(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view secret, Unlock unlock) {
  auto ss = connect();
  if (!ss) return std::unexpected(ss.error());
  GError* e = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      ss->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e));
  if (e) return error(KeychainError::Kind::failed, e);
  // Without a default keyring, storing asks the user to create one: a prompt as well.
  const bool asks = !collection || secret_collection_get_locked(collection.get());
  if (asks && unlock == Unlock::never) return locked();
  if (collection && secret_collection_get_locked(collection.get())) {
    auto opened = unlock_one(ss->get(), collection.get(), unlock, waits_.get());
    if (!opened) return opened;
  }

  auto attrs = attributes(service, account);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = std::string(service) + " (" + std::string(account) + ")";
  if (!collection && waits_) waits_->started();
  const gboolean stored = secret_service_store_sync(ss->get(), item_schema(), attrs.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value.get(), nullptr, &e);
  if (!collection && waits_) waits_->ended();
  if (!stored) {
    const bool cancelled = e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return error(cancelled ? KeychainError::Kind::declined : KeychainError::Kind::failed, e);
  }
  return {};
}

KeychainResult<void> SecretServiceKeychain::delete_item(std::string_view service,
                                                        std::string_view account,
                                                        Unlock unlock) {
  auto found = connect_and_find(service, account);
  if (!found) return std::unexpected(found.error());
  // A locked item cannot be deleted: its keyring is unlocked first.
  GList* closed = locked_among(found->items.get());
  auto opened = unlock_objects(found->service.get(), closed, unlock, waits_.get());
  g_list_free(closed);
  if (!opened) return opened;
  for (GList* l = found->items.get(); l; l = l->next) {
    GError* e = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &e)) {
      return error(KeychainError::Kind::failed, e);
    }
  }
  return {};
}

}  // namespace telva::desktop
