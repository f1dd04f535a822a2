// Sealing the data an account wrote before sealing existed: every project still "plain" gets a
// project key and goes to the platform sealed, with all its conversations; every personal
// workflow not yet sealed is sealed under the account key; then the platform is told that the
// migration is complete. The page follows the pass through `vault-migrate` events.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"
#include "shell/dispatcher.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {

inline constexpr std::string_view kMigrationTask = "tâche de chiffrement";
inline constexpr std::string_view kMigrateEvent = "vault-migrate";
inline constexpr std::string_view kSealingWorkflowsLabel = "Chiffrement de vos workflows";
inline constexpr std::string_view kErasingPlainLabel = "Effacement de l’ancienne version non chiffrée";
inline constexpr std::string_view kUploadedFilesKind = "uploaded_files";

// "Chiffrement du projet « {name} »"
std::string sealing_project_label(std::string_view name);

// Emits {"done", "label", "total"} as `vault-migrate` (nothing without an emitter).
void emit_migration_progress(EventEmitter* events, std::size_t total, std::size_t done,
                             std::string_view label);

// One platform message of a plain project as the encryption request carries it:
// {"enc": the sealed compact JSON of the message without `id`, `created_at` and `feedback`,
//  "id": its `id` (null when it has none)}.
Result<Json> seal_migrated_message(const Json& message, const UnlockedVault& vault,
                                   const platform::SessionInfo& project);

// The whole pass; any failure ends it at once with that step's text, and what was converted
// before stays converted.
Status migrate_to_encryption(EventEmitter* events, std::string_view token,
                             const platform::PlatformClient& platform, const UnlockedVault& vault);

void register_migration_commands(shell::Registry& registry);

}  // namespace telva::vault
