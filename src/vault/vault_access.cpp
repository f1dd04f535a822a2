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
  if (!name) return fail(std::string(shell::msg::kUnauthenticated));
  return *name;
}

std::optional<std::string> device_key_account(const shell::AppState& state) {
  if (auto name = current_username(state)) return *name;
  return shell::load_config(state.app_dir()).last_username;
}

Status activate_account_key(shell::AppState& state, const DeviceKeychain& device,
                            const Key32& key, const Envelope& envelope, bool remember,
                            std::string_view token) {
  auto username = state.user.with([&](const std::optional<shell::UserSession>& u) {
    return u && u->token == token ? std::optional<std::string>(u->username) : std::nullopt;
  });
  if (!username) return fail(std::string(shell::msg::kUnauthenticated));
  const std::string kid = key_id(key);

  if (remember) {
    const SecretText secret = device_key_secret(kid, key);
    auto written = device.keychain.write_secret(device.service, *username, secret.view());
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
      const std::string why =
          written.error().kind == KeychainError::Kind::unavailable
              ? std::string("trousseau du système indisponible")
              : "trousseau du système : " + written.error().detail;
      diag::write(diag::kVault, why + " — la phrase secrète sera redemandée au prochain lancement");
    }
  } else {
    delete_device_key(device.keychain, device.service, *username);
  }

  return shell::install_for_session(state, token, [&] {
    state.key_envelope.set(std::make_shared<const Envelope>(envelope));
    state.unlocked_vault.set(std::make_shared<const UnlockedVault>(key));
  });
}

}  // namespace telva::vault
