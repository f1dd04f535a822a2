// Which folder a project may work in. A project's folder is served to the bridge, the loopback
// server and the assistant's file tools (and read by the office client and the index), so it is
// decided here, once, when a project is created or opened, and kept as one canonical path
// (links followed, "." and ".." gone) pinned to the directory found there then
// (files::ProjectFolder) that every one of them uses: each use finds that same directory again
// or is refused.
//
// A project whose folder cannot be used opens without it: its conversations read, its file
// tools are gone, and the window shows one line saying why and what the user can do.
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
#include "files/fileops_io.hpp"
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

// What the user can do about a project that opens without its folder, after why it does.
inline constexpr std::string_view kOpensWithoutFolderNewProject =
    " Le projet s'ouvre sans dossier : ses conversations restent lisibles ; pour travailler sur "
    "des fichiers, crée un projet sur un dossier choisi sur ce poste.";
inline constexpr std::string_view kOpensWithoutFolderRestore =
    " Le projet s'ouvre sans dossier : ses conversations restent lisibles ; remets le dossier à sa "
    "place, puis rouvre le projet.";
inline constexpr std::string_view kNoFolderHere =
    "Aucun dossier n'est associé à ce projet sur ce poste.";
inline constexpr std::string_view kFolderUnreadable =
    "Le dossier de ce projet est illisible sur ce poste (il est chiffré avec une clé que ce poste "
    "n'a pas).";

// "Dossier du projet introuvable : « {folder} » n'existe pas sur ce poste."
std::string folder_not_here_text(std::string_view folder);

// The refusal of a folder no project may work in, or none. Folders are compared in their
// canonical forms (links resolved, a relative folder taken from the current directory), so a
// link to a refused folder is refused too. `home` is empty when it is unknown.
std::optional<std::string> protected_folder_refusal(std::string_view folder,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_dir);

// The refusal of a folder that the platform names (a plain project's folder, offered on the
// migration card) where a file written could run a program or hand out a secret, or none:
// a hidden folder directly under the home folder or anything under one (settings, programs
// started at sign-in, keys), a folder of the system (/etc, /usr, /bin, /sbin, /lib…, /boot, /dev,
// /proc, /sys, /run, /var) or anything under one, once links are followed, and a path that
// passes through /proc on the way (its links lead to other programs' folders). A relative
// folder gets none here. `home` is empty when it is unknown.
std::optional<std::string> platform_folder_refusal(std::string_view folder,
                                                   const std::filesystem::path& home);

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

// A folder picked on this computer for a new project: the folder rule, then the folder pinned
// as it is now; none for no folder, or the French refusal.
Result<std::optional<files::ProjectFolder>> picked_project_folder(std::string_view text,
                                                                  const FolderPlaces& places);

// The folder a project opens with: the folder it serves, pinned, or none; for a project that
// should have a folder here and gets none, `notice` is the one line the window shows (why, then
// what the user can do), else "".
struct OpeningFolder {
  std::optional<files::ProjectFolder> folder;
  std::string notice;
};

// The folder a project opened from `record` (as the platform sent it; `opened` is the same with
// its fields opened) may serve: the folder rule applied to its folder.
OpeningFolder served_project_folder(AppState& state, const Env& env,
                                    const platform::SessionInfo& record,
                                    const platform::SessionInfo& opened);

// `opened` as it becomes the current project: its folder is the one it serves, canonical, or
// empty; the assistant, the office client and the index read it from there.
platform::SessionInfo with_served_folder(platform::SessionInfo opened,
                                         const std::optional<files::ProjectFolder>& folder);

// The folder the current project (served folder `working_dir`) was pinned to when it opened:
// the working-folder slot's, when it holds that folder; none otherwise (a project opening
// meanwhile, or none with a folder).
std::optional<files::ProjectFolder> opened_folder(const AppState& state,
                                                  std::string_view working_dir);
// The same, or the folder pinned now when the slot holds another one.
files::ProjectFolder folder_in_use(const AppState& state, std::string_view working_dir);

// The open project `id`, when it is the current one, loses its folder: its record's folder,
// the working-folder slot (when it still holds that folder) and the assistant's set-up.
void drop_open_project_folder(AppState& state, std::string_view id);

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
