// Sealing the data an account wrote before sealing existed: every project still "plain" gets a
// project key and goes to the platform sealed, with all its conversations; every personal
// workflow not yet sealed is sealed under the account key; then the platform is told that the
// migration is complete. The page follows the pass through `vault-migrate` events.
//
// A plain project's folder came from the platform in clear, which may have chosen it: it is
// sealed into the project only when the user ticked it on this computer (the command's
// `keepFolders`, project id to the folder as it was listed), it is still the folder listed, and
// it passes the rule of a folder picked here. Every other folder is sent as "" and the project
// opens without one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"
#include "shell/dispatcher.hpp"
#include "shell/history_gate.hpp"
#include "shell/project_folder.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {

inline constexpr std::string_view kMigrationTask = "tâche de chiffrement";
inline constexpr std::string_view kMigrateEvent = "vault-migrate";
inline constexpr std::string_view kMigrationRunning =
    "Le chiffrement de vos anciennes données est déjà en cours : attends qu'il se termine.";
inline constexpr std::string_view kSealingWorkflowsLabel = "Chiffrement de vos workflows";
inline constexpr std::string_view kErasingPlainLabel = "Effacement de l’ancienne version non chiffrée";
inline constexpr std::string_view kUploadedFilesKind = "uploaded_files";
inline constexpr std::string_view kKeepFoldersNotTexts =
    "keepFolders doit associer à chaque projet le texte de son dossier.";

// "Chiffrement du projet « {name} »"
std::string sealing_project_label(std::string_view name);

// Emits {"done", "label", "total"} as `vault-migrate` (nothing without an emitter).
void emit_migration_progress(EventEmitter* events, std::size_t total, std::size_t done,
                             std::string_view label);

// "Une conversation du projet « {name} » n'a pas d'identifiant lisible : ce projet n'a pas été
// chiffré."
std::string conversation_without_id_text(std::string_view project_name);

// One platform message of a plain project as the encryption request carries it:
// {"enc": the compact JSON of the message without `id`, `created_at` and `feedback`, sealed
//  with the project's new key, "id": its `id` (null when it has none)}.
Json seal_migrated_message(const Json& message, const Key32& project_key,
                           std::string_view project_id);

// The folder a plain project's record names, as the migration may keep it: the rule of a folder
// picked on this computer (an absolute path to an existing directory; not the root, the home
// folder or a folder that holds it, nor the application's data) and that of a folder the
// platform names (shell::platform_folder_refusal: no hidden folder of the home folder, no
// folder of the system, nothing through /proc), in its canonical form; else the refusal.
Result<std::string> kept_folder(std::string_view folder, const shell::FolderPlaces& places);

// The folders the user chose to keep: project id to the folder text as it was listed to them;
// and the places no project folder may be.
struct KeptFolders {
  std::map<std::string, std::string, std::less<>> by_project;
  shell::FolderPlaces places;
};

// The folder sealed into a plain project: its kept folder (canonical) when the user ticked it,
// it is still the one the project's record names, and it passes kept_folder; else "".
std::string folder_to_seal(const platform::SessionInfo& project, const KeptFolders& kept);

// The whole pass; any failure ends it at once with that step's text, and what was converted
// before stays converted. Each plain project is sealed under a move lease of `gate` (none:
// no lease), so that no message is saved into it meanwhile.
Status migrate_to_encryption(EventEmitter* events, std::string_view token,
                             const platform::PlatformClient& platform, const UnlockedVault& vault,
                             const KeptFolders& kept, shell::HistoryGate* gate = nullptr);

void register_migration_commands(shell::Registry& registry);

}  // namespace telva::vault
