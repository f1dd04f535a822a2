// The vault's commands: status and unlocking, the remembered key, set-up, recovery and
// passphrase change; and the blocking tasks behind them. The storage, migration and inventory
// commands live beside this file and are registered with these.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "shell/dispatcher.hpp"
#include "vault/envelope.hpp"
#include "vault/secret.hpp"
#include "vault/setup.hpp"
#include "vault/vault_access.hpp"

namespace telva::vault {

inline constexpr std::string_view kKeyTask = "tâche de clé";
inline constexpr std::string_view kCheckTask = "tâche de vérification";
inline constexpr std::string_view kNothingToConfirm = "Rien à confirmer.";
inline constexpr std::string_view kUseTheNewPassphrase =
    " Le changement de phrase secrète lancé plus tôt sur ce poste a abouti : saisis la nouvelle "
    "phrase secrète.";
inline constexpr std::string_view kAttemptNotNoted =
    "Phrase secrète inchangée : le nouveau code de récupération n’a pas pu être noté sur ce "
    "poste : ";

// What the account still has in plain: whether a project of storage "plain" or a workflow whose
// title is not sealed text remains, and the plain projects that name a folder (in the platform's
// order), which the migration asks the user about. Both lists are always fetched.
struct MigrationCheck {
  bool needed = false;
  std::vector<platform::SessionInfo> folders;
};
Result<MigrationCheck> migration_check_task(const platform::PlatformClient& platform,
                                            std::string_view token);

struct RecoveredKey {
  Envelope envelope;
  Key32 account_key;
  SecretText recovery_code;
};

// Opens the envelope with the recovery code and wraps the same key under the new passphrase
// and a new recovery code.
Result<RecoveredKey> recovery_key_task(const Envelope& envelope, std::string_view code,
                                       std::string_view new_passphrase);

// What a passphrase change sent: the new envelope with its recovery code, and how the upload
// ended. A failed upload is followed by a read of the platform's envelope: when it is the one
// sent, the upload counts as done.
struct ChangedPassphrase {
  PendingPassphraseChange sent;
  Status uploaded;
};

// Opens the envelope with the current passphrase, wraps the same key under the new one and a
// new recovery code, notes the attempt in `app_dir` (passphrase_change.hpp) and replaces the
// platform's envelope (PUT). When `earlier` is a change to this same new passphrase whose
// upload got no answer, its envelope is sent again instead of a new one. Fails when the current
// passphrase does not open the envelope or when the attempt cannot be noted (nothing is sent).
Result<ChangedPassphrase> change_passphrase_task(const platform::PlatformClient& platform,
                                                 std::string_view token, const Envelope& envelope,
                                                 std::string_view current,
                                                 std::string_view new_passphrase,
                                                 const std::filesystem::path& app_dir,
                                                 const PendingPassphraseChange* earlier = nullptr);

// The keychain of the command's ports (none: every call answers "unavailable") and the
// service of the remembered account key.
DeviceKeychain device_keychain(const shell::CommandContext& ctx);

// The vault's commands, with the storage, migration and inventory commands.
void register_vault_commands(shell::Registry& registry);

}  // namespace telva::vault
