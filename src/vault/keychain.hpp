// The system keychain as the vault sees it: generic-password items found by service and
// account. The desktop layer implements it over the Secret Service; tests use a fake.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/secret.hpp"

namespace telva::vault {

struct KeychainError {
  enum class Kind {
    unavailable,  // no keychain answers (the item cannot even be looked for)
    no_item,      // the keychain answered: there is no such item
    failed,       // the keychain answered with an error (access refused, locked, ...)
  };
  Kind kind = Kind::failed;
  std::string detail;  // the keychain's own description, never a secret
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

// Every method may be called from any thread and may block on the keychain service; never
// call it with a lock held.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainResult<SecretText> read_secret(std::string_view service,
                                                 std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                            std::string_view secret) = 0;
  // Deleting an item that does not exist is not an error.
  virtual KeychainResult<void> delete_item(std::string_view service,
                                           std::string_view account) = 0;
};

// Where no keychain was given: every call answers `unavailable`.
Keychain& no_keychain();

// The keychain service of the remembered account key: the application identifier followed by
// ".vault".
std::string device_key_service(std::string_view app_id);

// The secret of the entry: the `kid`, ":" and the account key's text form.
SecretText device_key_secret(std::string_view kid, const Key32& account_key);

// The key's text form when the entry exists, is readable and carries `expected_kid` before its
// first ":"; none otherwise.
std::optional<SecretText> read_device_key(Keychain& keychain, std::string_view service,
                                          std::string_view account, std::string_view expected_kid);

// Deletes the entry; every failure is ignored.
void delete_device_key(Keychain& keychain, std::string_view service, std::string_view account);

}  // namespace telva::vault
