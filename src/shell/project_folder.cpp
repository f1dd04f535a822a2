#include "shell/project_folder.hpp"

#include <system_error>

#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "files/fileops.hpp"

namespace telva::shell {
namespace {

// The folder as the system finds it: absolute, links resolved as far as it exists.
std::filesystem::path canonical_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  return files::starts_with_components(path.native(), base.native());
}

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> protected_folder_refusal(std::string_view folder,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_dir) {
  const std::filesystem::path served = canonical_form(std::string(folder));
  if (served == "/") {
    return "Dossier de projet refusé : « / » est la racine de l'ordinateur ; un projet travaille "
           "dans un dossier précis, jamais sur tout le disque.";
  }
  if (!home.empty() && within(canonical_form(home), served)) {
    return "Dossier de projet refusé : « " + std::string(folder) +
           " » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le "
           "projet.";
  }
  const std::filesystem::path data = canonical_form(app_dir);
  if (within(served, data) || within(data, served)) {
    return "Dossier de projet refusé : « " + std::string(folder) +
           " » contient les données de l'application ou en fait partie (clés, historique, "
           "configuration).";
  }
  return std::nullopt;
}

SealedProjects::SealedProjects(std::filesystem::path app_dir)
    : file_(std::move(app_dir) / kSealedProjectsFileName) {}

void SealedProjects::load() {
  if (loaded_) return;
  loaded_ = true;
  auto text = fs::read_if_exists(file_, kMaxFileBytes);
  if (!text || !*text) return;
  auto value = json::parse(**text);
  if (!value || !value->is_array()) {
    diag::write(diag::kApp, "liste des projets chiffrés illisible : elle est refaite");
    return;
  }
  for (const auto& id : *value) {
    if (id.is_string()) ids_.insert(id.get<std::string>());
  }
}

void SealedProjects::remember(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  load();
  bool added = false;
  for (const auto& id : ids) added = ids_.insert(id).second || added;
  if (!added) return;
  Json list = Json::array();
  for (const auto& id : ids_) list.push_back(id);
  if (auto written = fs::write_atomic(file_, json::dump(list), 0600); !written) {
    diag::write(diag::kApp, "liste des projets chiffrés : " + written.error() +
                                " — gardée en mémoire seulement");
  }
}

bool SealedProjects::contains(std::string_view id) {
  std::lock_guard lock(mu_);
  load();
  return ids_.contains(id);
}

}  // namespace telva::shell
