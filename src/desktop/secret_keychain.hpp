// The system keychain over the Secret Service (libsecret): generic-password items found by the
// attributes "service" and "account" in the default collection.
#pragma once

#include "vault/keychain.hpp"

namespace telva::desktop {

class SecretServiceKeychain : public vault::Keychain {
 public:
  vault::KeychainResult<vault::SecretText> read_secret(std::string_view service,
                                                       std::string_view account) override;
  vault::KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  vault::KeychainResult<void> delete_item(std::string_view service,
                                          std::string_view account) override;
};

}  // namespace telva::desktop
