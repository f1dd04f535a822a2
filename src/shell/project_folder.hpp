// Which folder a project may work in. A project's folder comes from its record on the platform
// and is then served to the bridge, the loopback server and the assistant's file tools, so the
// record alone must not be able to hand them any folder of this computer: not the root, not the
// home folder or a folder that holds it, not the application's own data; and not a folder sent
// in clear for a project that this computer knows to be sealed.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace telva::shell {

inline constexpr std::string_view kClearFolderRefused =
    "Dossier de projet refusé : ce projet est chiffré sur ce poste, mais la plateforme envoie "
    "son dossier en clair ; ce dossier n'est pas utilisé.";

// The refusal of a folder no project may work in, or none. Folders are compared in their
// canonical forms (links resolved, a relative folder taken from the current directory), so a
// link to a refused folder is refused too. `home` is empty when it is unknown.
std::optional<std::string> protected_folder_refusal(std::string_view folder,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_dir);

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
