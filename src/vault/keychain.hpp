// The system keychain as the vault sees it: generic-password items found by service and
// account. The desktop layer implements it over the Secret Service; tests use a fake.
//
// A keyring may be locked (after an automatic log-in, or a password changed elsewhere); only
// the user can unlock it, through a prompt of the system. Whether a call may lead to that
// prompt is the caller's choice (`Unlock`): asking whether an item exists never does, and once
// the user has declined a prompt, the application does not ask again in that run unless the
// user asks for something that needs the keyring (AskOnceKeychain).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

struct KeychainError {
  enum class Kind {
    unavailable,  // no keychain answers (the item cannot even be looked for)
    no_item,      // the keychain answered: there is no such item
    locked,       // the keyring is locked and the call was not to ask the user to unlock it
    declined,     // the user was asked to unlock the keyring and declined
    failed,       // the keychain answered with an error (access refused, ...)
  };
  Kind kind = Kind::failed;
  std::string detail;  // the keychain's own description, never a secret
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

// Whether a call may have the system ask the user to unlock a locked keyring.
enum class Unlock {
  never,      // a locked keyring answers `locked`; nobody is asked
  ask,        // the user may be asked, unless they declined earlier in this run
  ask_again,  // the user's own request: asked even after declining earlier
};

// Every method may be called from any thread and may block on the keychain service (and, when
// it may ask the user, for as long as the user takes); never call it with a lock held.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Whether the item exists, without reading it: never asks the user, whether the keyring is
  // locked or not.
  virtual KeychainResult<bool> has_item(std::string_view service, std::string_view account) = 0;
  virtual KeychainResult<SecretText> read_secret(std::string_view service,
                                                 std::string_view account, Unlock unlock) = 0;
  // Creates the item or replaces its secret.
  virtual KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                            std::string_view secret, Unlock unlock) = 0;
  // Deleting an item that does not exist is not an error.
  virtual KeychainResult<void> delete_item(std::string_view service, std::string_view account,
                                           Unlock unlock) = 0;
};

// Where no keychain was given: every call answers `unavailable`.
Keychain& no_keychain();

// The keychain of one run of the application: once the user has declined to unlock the
// keyring, calls that would ask again (Unlock::ask) answer `locked` without asking; the user's
// own requests (Unlock::ask_again) still ask.
class AskOnceKeychain final : public Keychain {
 public:
  explicit AskOnceKeychain(std::shared_ptr<Keychain> inner);
  KeychainResult<bool> has_item(std::string_view service, std::string_view account) override;
  KeychainResult<SecretText> read_secret(std::string_view service, std::string_view account,
                                         Unlock unlock) override;
  KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                    std::string_view secret, Unlock unlock) override;
  KeychainResult<void> delete_item(std::string_view service, std::string_view account,
                                   Unlock unlock) override;

 private:
  Unlock allowed(Unlock unlock) const;
  template <class T>
  KeychainResult<T> noted(KeychainResult<T> result);

  std::shared_ptr<Keychain> inner_;
  std::atomic<bool> declined_{false};
};

// The UI event sent while the application waits for the user to answer the keyring's prompt:
// {"waiting": true} when the first wait starts, {"waiting": false} when the last one ends.
inline constexpr std::string_view kKeychainWaitEvent = "keychain-wait";

// Counts the waits for the keyring's prompt (several threads may wait at once) and tells the
// page when the first starts and the last ends.
class KeychainWaits {
 public:
  explicit KeychainWaits(std::shared_ptr<EventEmitter> events);
  void started();
  void ended();

 private:
  std::shared_ptr<EventEmitter> events_;
  std::mutex mu_;
  int waiting_ = 0;
};

// Why the keychain did not do what was asked, for the user: "trousseau du système
// indisponible", "trousseau du système verrouillé" or "erreur du trousseau du système". The
// keychain's own description is left out: it is the system's text, in English.
std::string keychain_failure_reason(const KeychainError& error);

// The same for standard error, where the keychain's own description is kept:
// "trousseau du système : {detail}" in place of "erreur du trousseau du système".
std::string keychain_failure_text(const KeychainError& error);

// The keychain service of the remembered account key: the application identifier followed by
// ".vault".
std::string device_key_service(std::string_view app_id);

// The secret of the entry: the `kid`, ":" and the account key's text form.
SecretText device_key_secret(std::string_view kid, const Key32& account_key);

// The key's text form when the entry exists, is readable and carries `expected_kid` before its
// first ":"; none otherwise.
std::optional<SecretText> read_device_key(Keychain& keychain, std::string_view service,
                                          std::string_view account, std::string_view expected_kid,
                                          Unlock unlock);

// Whether this computer remembers the key of `expected_kid`, without asking the user: read
// from an open keyring; from a locked one, whether the account has an entry at all.
bool device_key_held(Keychain& keychain, std::string_view service, std::string_view account,
                     std::string_view expected_kid);

}  // namespace telva::vault
