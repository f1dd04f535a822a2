#include "desktop/secret_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace telva::desktop {
namespace {

using vault::KeychainError;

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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::unexpected<KeychainError> error(KeychainError::Kind kind, GError* e) {
  ErrorPtr owned(e);
  return std::unexpected(KeychainError{kind, e && e->message ? e->message : "erreur inconnue"});
}

// Connects to the Secret Service; failing here means no keychain answers at all.
vault::KeychainResult<ServicePtr> connect() {
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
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

}  // namespace

vault::KeychainResult<vault::SecretText> SecretServiceKeychain::read_secret(
    std::string_view service, std::string_view account) {
  auto ss = connect();
  if (!ss) return std::unexpected(ss.error());
  auto attrs = attributes(service, account);
  GError* e = nullptr;
  ValuePtr value(
      secret_service_lookup_sync(ss->get(), item_schema(), attrs.get(), nullptr, &e));
  if (e) return error(KeychainError::Kind::failed, e);
  if (!value) return std::unexpected(KeychainError{KeychainError::Kind::no_item, "aucun élément"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return vault::SecretText(std::string_view(bytes ? bytes : "", bytes ? length : 0));
}

vault::KeychainResult<void> SecretServiceKeychain::write_secret(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view secret) {
  auto ss = connect();
  if (!ss) return std::unexpected(ss.error());
  auto attrs = attributes(service, account);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = std::string(service) + " (" + std::string(account) + ")";
  GError* e = nullptr;
  if (!secret_service_store_sync(ss->get(), item_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &e)) {
    return error(KeychainError::Kind::failed, e);
  }
  return {};
}

vault::KeychainResult<void> SecretServiceKeychain::delete_item(std::string_view service,
                                                               std::string_view account) {
  auto ss = connect();
  if (!ss) return std::unexpected(ss.error());
  auto attrs = attributes(service, account);
  GError* e = nullptr;
  // FALSE without an error: there was nothing to delete.
  if (!secret_service_clear_sync(ss->get(), item_schema(), attrs.get(), nullptr, &e) && e) {
    return error(KeychainError::Kind::failed, e);
  }
  return {};
}

}  // namespace telva::desktop
