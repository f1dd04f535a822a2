// Storage modes: the account's default mode for new projects, and moving one project's
// conversations to another store ("server" the platform, "local" history.db, "none" memory).
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "history/stores.hpp"
#include "platform/records.hpp"
#include "shell/dispatcher.hpp"

namespace telva::vault {

inline constexpr std::string_view kStorageTask = "tâche de changement de mode";
inline constexpr std::string_view kUnknownStorage = "Mode de conservation inconnu.";
inline constexpr std::string_view kProjectNotFound = "Projet introuvable.";
// Said after the error of a failed move: what the user can do now, or what happens next (the
// page opens the project again after a failed move, and the opening finishes it).
inline constexpr std::string_view kMoveNotMade =
    "Le projet garde son mode de conservation et toutes ses conversations : tu peux réessayer.";
inline constexpr std::string_view kMoveToFinish =
    "Le changement n’a pas pu aller jusqu’au bout : il se terminera à la réouverture du projet, "
    "rien n’est perdu.";

// Whether `storage` is one of the three modes a project can be moved to (exact bytes).
bool is_storage_target(std::string_view storage);

// Moves the project `project_id` of the platform's list to `target` and answers its record as
// the platform now holds it, name and folder opened. The move is noted in history.db before the
// platform hears of it, and this computer's copy is erased only once the new store holds every
// conversation and the platform records the new mode:
//   "server": everything this computer keeps of the project exported, platform told, sent
//             (history::send_to_platform: nothing another computer wrote there is replaced or
//             deleted; on a failed send the platform is told the former mode again), then
//             erased here;
//   "local":  export, copy into history.db (what it holds already stays) noting what was taken
//             from the platform, platform told (when it keeps the former mode the copy is taken
//             back), what the platform gained meanwhile brought in, then the memory copy dropped;
//   "none":   platform told, then the old local copy erased; nothing is carried over.
// A storage update whose answer is lost is looked up in the platform's list: recorded, it
// counts as done. First of all, a move of this project noted here that stopped half-way is
// finished (history::finish_interrupted_move), so asking again for the mode the project has is
// how an interrupted move ends; for a project already in `target`, what this computer keeps of
// it in another store is then brought into that mode's store (history::bring_kept_here), and
// the project is answered as listed.
// `stores.on_step` hears every step.
Result<platform::SessionInfo> change_storage_mode(const history::HistoryStores& stores,
                                                  std::string_view project_id,
                                                  std::string_view target);

void register_storage_commands(shell::Registry& registry);

}  // namespace telva::vault
