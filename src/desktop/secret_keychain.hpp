// The system keychain over the Secret Service (libsecret): generic-password items found by the
// attributes "service" and "account", written to the default collection.
//
// Items are first looked for without unlocking anything, so a locked keyring is unlocked only
// by a call that needs the secret (or needs to change it) and is allowed to ask the user; the
// system then shows its own prompt, and `waits` is told while the call waits for the answer.
#pragma once

#include <memory>

#include "vault/keychain.hpp"

namespace telva::desktop {

class SecretServiceKeychain : public vault::Keychain {
 public:
  explicit SecretServiceKeychain(std::shared_ptr<vault::KeychainWaits> waits = nullptr);

  vault::KeychainResult<bool> has_item(std::string_view service,
                                       std::string_view account) override;
  vault::KeychainResult<vault::SecretText> read_secret(std::string_view service,
                                                       std::string_view account,
                                                       vault::Unlock unlock) override;
  vault::KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                           std::string_view secret, vault::Unlock unlock) override;
  vault::KeychainResult<void> delete_item(std::string_view service, std::string_view account,
                                          vault::Unlock unlock) override;

 private:
  std::shared_ptr<vault::KeychainWaits> waits_;
};

}  // namespace telva::desktop
