// The project (work session) commands: listing, creating, choosing a folder, switching,
// renaming and deleting projects, and the small pieces they and the other commands on a listed
// project share.
//
// Making a project current sets four parts of the application state, each under its own
// mutex and in this order: the working-folder slot, the current project, the current
// conversation and the cached assistant set-up (emptied). Deleting the open project empties
// the same four. Nothing is locked across a platform request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "history/records.hpp"
#include "platform/records.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/project_folder.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::shell {

namespace msg {
inline constexpr std::string_view kProjectNotFound = "Projet introuvable.";
inline constexpr std::string_view kKindNeedsFolder = "Ce type de projet nécessite un dossier.";
inline constexpr std::string_view kCreateTask = "tâche de création de session";
inline constexpr std::string_view kNewProjectName = "Nouveau projet";
inline constexpr std::string_view kChannelClosed = "channel closed";
}  // namespace msg

// The first record whose `id` equals `id` byte for byte.
const platform::SessionInfo* find_session(const std::vector<platform::SessionInfo>& list,
                                          std::string_view id);

// `wanted` when one listed conversation has exactly that id.
std::optional<std::string> find_conversation_id(const std::vector<history::ConversationInfo>& list,
                                                std::string_view wanted);

// The signed-in user's token, the unlocked vault and the platform client, asked for in this
// order (the guards of the commands that read or change a listed project).
struct ProjectAccess {
  std::string token;
  std::shared_ptr<const vault::UnlockedVault> vault;
  std::shared_ptr<const platform::PlatformClient> client;
};
Result<ProjectAccess> require_project_access(const AppState& state);

// The user's project `id` as the platform lists it now, or "Projet introuvable.".
Result<platform::SessionInfo> listed_project(const platform::PlatformClient& client,
                                             std::string_view token, std::string_view id);

// Puts `record` in place of the current project when that project's id is `id` (byte for byte),
// keeping the folder the project was opened with;
// with `drop_set_up`, also empties the cached assistant set-up while still holding the project's
// lock (the one nesting allowed: project first). Otherwise changes nothing.
void replace_open_project(AppState& state, std::string_view id,
                          const platform::SessionInfo& record, bool drop_set_up);

// A new project id: 16 bytes from the system random source as 32 lower-case hex digits.
std::string new_project_id();

// The answer of the folder picker: the path (invalid UTF-8 replaced) and the proposed name, its
// last component when that is an ordinary name in valid UTF-8, else "Nouveau projet".
struct PickedFolder {
  std::string path;
  std::string suggested_name;
};
PickedFolder picked_folder(std::string_view path);
OJson write_picked_folder(const PickedFolder& picked);

// Registers the project commands.
void register_project_commands(Registry& registry);

}  // namespace telva::shell
