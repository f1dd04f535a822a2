// The account key in the application state: who the keychain entry belongs to, and the
// activation that installs a key (keychain entry, cached envelope, new unlocked vault).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app_state.hpp"
#include "vault/envelope.hpp"
#include "vault/keychain.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

inline constexpr std::string_view kEnvelopeMissing = "Clé du compte introuvable : reconnecte-toi.";

// The keychain and the service name of the remembered account key.
struct DeviceKeychain {
  Keychain& keychain;
  std::string service;
};

// What a command on sealed data works with, taken by the guards in this order: the user's token
// ("non authentifié"), the platform client (not enrolled) and the unlocked vault ("conversations
// verrouillées").
struct VaultSession {
  std::string token;
  std::shared_ptr<const platform::PlatformClient> platform;
  std::shared_ptr<const UnlockedVault> vault;
};
Result<VaultSession> require_vault_session(const shell::AppState& state);

// The signed-in user's name, or "non authentifié".
Result<std::string> current_username(const shell::AppState& state);

// The account of the keychain entry: the signed-in user, else the last user of this computer
// (`last_username` of config.json), else none.
std::optional<std::string> device_key_account(const shell::AppState& state);

// Installs `key` (whose envelope is `envelope`) for the signed-in session whose token is
// `token`: keeps it in the keychain or forgets it there, caches the envelope and opens a new
// vault. When that session has ended meanwhile (signed out, or another sign-in), nothing is
// done and the answer is "non authentifié". A keychain that does not do what was asked does
// not stop the activation: the answer is then the sentence that tells the user (also written
// on standard error), else none. Blocks on the keychain, and may wait for the user to unlock
// it: never call it with a lock held, nor on the command thread.
Result<std::optional<std::string>> activate_account_key(shell::AppState& state,
                                                        const DeviceKeychain& keychain,
                                                        const Key32& key, const Envelope& envelope,
                                                        bool remember, std::string_view token);

// A remembered key that the keychain did not delete: writes why on standard error (with the
// keychain's own description) and answers the reason to tell the user, in French.
std::string device_key_kept(const KeychainError& error);

// The answer of a command that activated a key: null, or {"keychain_warning": the sentence}.
Json activation_answer(const std::optional<std::string>& keychain_warning);

}  // namespace telva::vault
