#include "vault/keychain.hpp"

#include "vault/sealed.hpp"

namespace telva::vault {

namespace {

class NoKeychain final : public Keychain {
 public:
  KeychainResult<SecretText> read_secret(std::string_view, std::string_view) override {
    return unavailable();
  }
  KeychainResult<void> write_secret(std::string_view, std::string_view,
                                    std::string_view) override {
    return unavailable();
  }
  KeychainResult<void> delete_item(std::string_view, std::string_view) override {
    return unavailable();
  }

 private:
  static std::unexpected<KeychainError> unavailable() {
    return std::unexpected(
        KeychainError{KeychainError::Kind::unavailable, "aucun trousseau sur ce poste"});
  }
};

}  // namespace

Keychain& no_keychain() {
  static NoKeychain none;
  return none;
}

std::string device_key_service(std::string_view app_id) {
  std::string s(app_id);
  s += ".vault";
  return s;
}

SecretText device_key_secret(std::string_view kid, const Key32& account_key) {
  std::string secret(kid);
  secret += ':';
  std::string text = key_text(account_key);
  secret += text;
  crypto::wipe(text);
  return SecretText::take(secret);
}

std::optional<SecretText> read_device_key(Keychain& keychain, std::string_view service,
                                          std::string_view account, std::string_view expected_kid) {
  auto secret = keychain.read_secret(service, account);
  if (!secret) return std::nullopt;
  const std::string_view s = secret->view();
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (s.substr(0, colon) != expected_kid) return std::nullopt;
  return SecretText(s.substr(colon + 1));
}

void delete_device_key(Keychain& keychain, std::string_view service, std::string_view account) {
  (void)keychain.delete_item(service, account);
}

}  // namespace telva::vault
