#include "vault/vault_access.hpp"

#include <memory>
#include <vector>

#include "core/diag.hpp"
#include "platform/exchange_log.hpp"
#include "shell/config.hpp"
#include "shell/guards.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {

Result<VaultSession> require_vault_session(const shell::AppState& state) {
  auto token = shell::require_token(state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(state);
  if (!platform) return fail(platform.error());
  auto vault = shell::require_unlocked_vault(state);
  if (!vault) return fail(vault.error());
  return VaultSession{std::move(*token), std::move(*platform), std::move(*vault)};
}

Result<std::string> current_username(const shell::AppState& state) {
  auto name = state.user.with([](const std::optional<shell::UserSession>& u) {
    return u ? std::optional<std::string>(u->username) : std::nullopt;
  });
  if (!name) return fail(std::string(platform::UNAUTHENTICATED));
  return *name;
}

std::optional<std::string> device_key_account(const shell::AppState& state) {
  if (auto name = current_username(state)) return *name;
  return shell::load_config(state.app_dir()).last_username;
}

Result<std::optional<std::string>> activate_account_key(shell::AppState& state,
                                                        const DeviceKeychain& device,
                                                        const Key32& key, const Envelope& envelope,
                                                        bool remember, std::string_view token) {
  auto username = state.user.with([&](const std::optional<shell::UserSession>& u) {
    return u && u->token == token ? std::optional<std::string>(u->username) : std::nullopt;
  });
  if (!username) return fail(std::string(platform::UNAUTHENTICATED));
  const std::string kid = key_id(key);

  std::optional<std::string> warning;
  if (remember) {
    const SecretText secret = device_key_secret(kid, key);
    auto written =
        device.keychain.write_secret(device.service, *username, secret.view(), Unlock::ask);
    if (written) {
      platform::record_local_exchange(
          "Clé du compte mémorisée sur ce poste", "Trousseau du système", "",
          {platform::StoredItem{
              "Trousseau du système (Trousseau macOS, Gestionnaire d'identifiants Windows, "
              "keyutils Linux)",
              "la clé de votre compte",
              "protégée par le système ; gardée après la déconnexion, effacée par « Oublier ce "
              "poste »"}});
    } else {
      diag::write(diag::kVault, keychain_failure_text(written.error()) +
                                    " — la phrase secrète sera redemandée au prochain lancement");
      warning = "« Se souvenir » n'a pas pu être gardé (" +
                keychain_failure_reason(written.error()) +
                ") : ta phrase secrète sera redemandée au prochain lancement.";
    }
  } else {
    // Unticking « Se souvenir » is the user's own request: the keyring may ask again.
    auto deleted = device.keychain.delete_item(device.service, *username, Unlock::ask_again);
    if (!deleted && deleted.error().kind != KeychainError::Kind::unavailable) {
      warning = "La clé mémorisée n'a pas pu être effacée (" +
                device_key_kept(deleted.error()) + ") : « Oublier ce poste » l'effacera.";
    }
  }

  auto installed = shell::install_for_session(state, token, [&] {
    state.key_envelope.set(std::make_shared<const Envelope>(envelope));
    state.unlocked_vault.set(std::make_shared<const UnlockedVault>(key));
    // A set-up or recovery prepared before and left for this key is over: a later
    // confirmation (the acknowledgement of a passphrase change's code) must not send it.
    state.pending_vault_setup.clear();
  });
  if (!installed) return fail(installed.error());
  state.vault_opened();
  return warning;
}

std::string device_key_kept(const KeychainError& error) {
  diag::write(diag::kVault,
              keychain_failure_text(error) + " — la clé mémorisée n'a pas été effacée");
  return keychain_failure_reason(error);
}

Json activation_answer(const std::optional<std::string>& keychain_warning) {
  if (!keychain_warning) return nullptr;
  return Json{{"keychain_warning", *keychain_warning}};
}

}  // namespace telva::vault
