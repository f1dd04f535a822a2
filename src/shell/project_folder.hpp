// Which folder a project may work in. A project's folder is served to the bridge, the loopback
// server and the assistant's file tools (and read by the office client and the index), so it is
// decided here, once, when a project is created or opened, and kept as one canonical path
// (links followed, "." and ".." gone) that every one of them uses.
//
// Only two folders are ever served: the one the user picked on this computer when creating the
// project, and the one that came sealed under the project's own key. A folder that the platform
// sends in clear is never served (every command that installs a folder runs with the account's
// vault unlocked, so the account has a key envelope and its projects' folders are sealed). And
// no project works in the root, the home folder or a folder that holds it, or the application's
// own data.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/result.hpp"
#include "platform/records.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::shell {

class AppState;

namespace msg {
inline constexpr std::string_view kFolderMissing = "Le dossier du projet est introuvable : ";
inline constexpr std::string_view kFolderNotAbsolute =
    "Le dossier du projet doit être indiqué par un chemin complet : ";
inline constexpr std::string_view kFolderNameIllegible =
    "Le nom de ce dossier contient des caractères illisibles : renomme-le, puis choisis-le de "
    "nouveau : ";
}  // namespace msg

inline constexpr std::string_view kClearFolderRefused =
    "Dossier de projet refusé : ce projet est chiffré sur ce poste, mais la plateforme envoie "
    "son dossier en clair ; ce dossier n'est pas utilisé.";
inline constexpr std::string_view kFolderInClearRefused =
    "Dossier de projet refusé : la plateforme envoie le dossier de ce projet en clair ; seul un "
    "dossier choisi sur ce poste ou chiffré avec la clé du projet est utilisé.";

// The refusal of a folder no project may work in, or none. Folders are compared in their
// canonical forms (links resolved, a relative folder taken from the current directory), so a
// link to a refused folder is refused too. `home` is empty when it is unknown.
std::optional<std::string> protected_folder_refusal(std::string_view folder,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_dir);

// Where a project's folder text comes from.
enum class FolderSource {
  picked_here,    // the user gave it to this computer (a new project)
  sealed_record,  // opened from the project's record with the project's own key
  clear_record,   // the project's record carried it in clear
};

struct FolderClaim {
  std::string_view text;  // "" for a project without a folder
  FolderSource source = FolderSource::clear_record;
  bool seen_sealed = false;  // this computer has seen the project sealed
};

// The places no project folder may be or hold. `home` is empty when it is unknown.
struct FolderPlaces {
  std::filesystem::path home;
  std::filesystem::path app_dir;
};
FolderPlaces folder_places(const AppState& state, const Env& env);

// The folder rule: the canonical folder a project with this folder text may serve, or none (no
// folder; or a folder of its record that is relative or no existing directory), or the French
// refusal. A folder picked here must be an absolute path to an existing directory.
Result<std::optional<std::filesystem::path>> decide_project_folder(const FolderClaim& claim,
                                                                   const FolderPlaces& places);

// A project record as the user sees it: name and folder opened with the project key. The folder
// of a project that has a key is always stored sealed by this application, so a folder that
// arrives in clear for such a project is treated as unreadable (empty).
platform::SessionInfo open_project_record(const vault::UnlockedVault& vault,
                                          platform::SessionInfo record);

// The folder that a folder text names on disk: the path when it is absolute and names an
// existing directory (links followed), otherwise none.
std::optional<std::filesystem::path> installable_folder(std::string_view folder_text);

// Notes, on this computer, the projects among `records` (as the platform sent them) that are
// sealed: a project key, or a sealed name or folder.
void remember_sealed_projects(AppState& state, const std::vector<platform::SessionInfo>& records);

// The folder a project opened from `record` (as the platform sent it; `opened` is the same with
// its fields opened) may serve: the folder rule applied to its folder.
Result<std::optional<std::filesystem::path>> served_project_folder(
    AppState& state, const Env& env, const platform::SessionInfo& record,
    const platform::SessionInfo& opened);

// `opened` as it becomes the current project: its folder is the one it serves, canonical, or
// empty; the assistant, the office client and the index read it from there.
platform::SessionInfo with_served_folder(platform::SessionInfo opened,
                                         const std::optional<std::filesystem::path>& folder);

// `record` with the folder of the project as it was opened: answers from the platform after
// that never change which folder the project works in.
std::shared_ptr<const platform::SessionInfo> with_folder_of(const platform::SessionInfo& open,
                                                            platform::SessionInfo record);

// The projects this computer has seen sealed (with a project key or sealed fields), kept in
// "sealed_projects.json" in the application folder: once seen sealed, a project stays so here,
// whatever the platform later says of it. The file is read on first use and replaced in one
// step when a new project is added; when it cannot be written, the list still holds for this
// run. Any thread may call it.
class SealedProjects {
 public:
  explicit SealedProjects(std::filesystem::path app_dir);

  void remember(const std::vector<std::string>& ids);
  bool contains(std::string_view id);

 private:
  void load();  // under mu_

  std::mutex mu_;
  const std::filesystem::path file_;
  bool loaded_ = false;
  std::set<std::string, std::less<>> ids_;
};

inline constexpr std::string_view kSealedProjectsFileName = "sealed_projects.json";

}  // namespace telva::shell
