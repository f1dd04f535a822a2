/*
 * Decides which folder of this computer a project may work in and keeps the open project's record
 * in step with that choice. A claim, picked here or read from a platform record, goes through
 * decide_project_folder, and the path it accepts is then pinned. For a pick, a refusal is an
 * error; for a record, the project still opens, without a folder and with a text saying why. The
 * ids of projects seen sealed are kept in a file, and here they choose how the refusal of a clear
 * folder is worded.
 */
#include "shell/project_folder.hpp"

#include <algorithm>
#include <deque>
#include <system_error>

#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "files/fileops.hpp"
#include "shell/app_state.hpp"
#include "shell/setup.hpp"
#include "vault/project_fields.hpp"
#include "vault/sealed.hpp"

namespace telva::shell {
namespace {

// The folder as the system finds it: absolute, links resolved as far as it exists.
std::filesystem::path canonical_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // Parts that do not exist yet are accepted, so a missing folder can still be compared. On
  // failure the path is only tidied as text, with its links unresolved.
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  return files::starts_with_components(path.native(), base.native());
}

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Whether the folder is one of the system's, or lies under one.
bool is_system_place(const std::filesystem::path& canonical) {
  auto part = canonical.begin();
  // For "/usr/share" the second component, "usr", decides; "/" alone has none and does not match
  // here.
  if (part == canonical.end() || *part != "/" || ++part == canonical.end()) return false;
  const std::string first = part->string();
  static constexpr std::string_view kSystem[] = {"etc", "usr", "bin",  "sbin", "boot",
                                                 "dev", "proc", "sys", "run",  "var"};
  // The prefix takes in "lib64" and its like, along with any other root folder whose name starts
  // with "lib".
  return first.starts_with("lib") ||
         std::find(std::begin(kSystem), std::end(kSystem), first) != std::end(kSystem);
}

// Whether the folder is a hidden folder directly under the home folder, or lies under one.
bool is_hidden_home_place(const std::filesystem::path& canonical,
                          const std::filesystem::path& home) {
  if (home.empty() || !within(canonical, home) || canonical == home) return false;
  // "/home/a/.config/x" gives ".config/x" and matches on its first name; "/home/a/work/.git" gives
  // "work/.git" and does not.
  const std::filesystem::path rest = canonical.lexically_relative(home);
  return !rest.empty() && rest.begin()->string().starts_with('.');
}

// Whether following `path` name by name, links included, passes through /proc.
bool passes_through_proc(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  // The names still to walk. A link's target is put in front of them: for "/a/b/c" with b leading
  // to "/proc/self/cwd", the walk restarts at "/" with "proc/self/cwd/c" and finds /proc at the
  // next name.
  std::deque<std::filesystem::path> rest(path.begin(), path.end());
  std::filesystem::path reached = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::filesystem::path name = std::move(rest.front());
    rest.pop_front();
    if (name == "/" || name.empty() || name == ".") continue;
    if (name == "..") {
      // Links met so far have been replaced by their targets, so this parent is the real one;
      // tidying the text beforehand could remove a link together with its "..".
      reached = reached.parent_path();
      continue;
    }
    reached /= name;
    if (within(reached, "/proc")) return true;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(reached, ec))) continue;
    const std::filesystem::path target = std::filesystem::read_symlink(reached, ec);
    // The count ends a circle of links, which would otherwise refill the queue for ever; the 41st
    // link gives false.
    if (ec || ++links > kMaxLinks) return false;
    // A relative target starts from the folder that holds the link, so the link's own name is
    // dropped.
    reached = target.is_absolute() ? std::filesystem::path("/") : reached.parent_path();
    rest.insert(rest.begin(), target.begin(), target.end());
  }
  return false;
}

// "« {folder} »", with the folder it leads to when that is another path.
std::string named_folder(std::string_view folder, const std::filesystem::path& canonical) {
  std::string out = "« " + std::string(folder) + " »";
  if (canonical.native() != folder) out += " (soit « " + canonical.string() + " »)";
  return out;
}

}  // namespace

std::optional<std::string> protected_folder_refusal(std::string_view folder,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_dir) {
  // Links are resolved before comparing, so a link that leads to the home folder is judged as the
  // home folder.
  const std::filesystem::path served = canonical_form(std::string(folder));
  if (served == "/") {
    return "Dossier de projet refusé : « / » est la racine de l'ordinateur ; un projet travaille "
           "dans un dossier précis, jamais sur tout le disque.";
  }
  // The test asks whether home lies in the folder: "/home" and "/home/a" are refused for the home
  // "/home/a", while "/home/a/work" passes.
  if (!home.empty() && within(canonical_form(home), served)) {
    return "Dossier de projet refusé : « " + std::string(folder) +
           " » est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le "
           "projet.";
  }
  const std::filesystem::path data = canonical_form(app_dir);
  // Tested both ways, since a project in a parent of the data folder would reach the data as
  // surely as one inside it.
  if (within(served, data) || within(data, served)) {
    return "Dossier de projet refusé : « " + std::string(folder) +
           " » contient les données de l'application ou en fait partie (clés, historique, "
           "configuration).";
  }
  return std::nullopt;
}

std::optional<std::string> platform_folder_refusal(std::string_view folder,
                                                   const std::filesystem::path& home) {
  const std::filesystem::path path{std::string(folder)};
  // A relative folder is no folder picked here; it is refused as such.
  if (!path.is_absolute()) return std::nullopt;
  const std::filesystem::path served = canonical_form(path);
  // Walks the path as given, because the resolved form no longer shows /proc when a link there
  // leads to an ordinary folder.
  if (passes_through_proc(path)) {
    return "Dossier de projet refusé : « " + std::string(folder) +
           " » passe par /proc, qui décrit les programmes en cours ; un projet n'y travaille "
           "jamais.";
  }
  if (is_system_place(served)) {
    return "Dossier de projet refusé : " + named_folder(folder, served) +
           " est un dossier du système ou en fait partie ; un fichier écrit là pourrait lancer "
           "un programme ou livrer un secret.";
  }
  // An empty home stays empty, which makes is_hidden_home_place skip its test.
  if (is_hidden_home_place(served, home.empty() ? home : canonical_form(home))) {
    return "Dossier de projet refusé : " + named_folder(folder, served) +
           " est un dossier caché de ton dossier personnel ou en fait partie (réglages, "
           "programmes, clés) ; un fichier écrit là pourrait lancer un programme ou livrer un "
           "secret.";
  }
  return std::nullopt;
}

FolderPlaces folder_places(const AppState& state, const Env& env) {
  // An unknown home becomes an empty path, and the refusals then leave out their home tests.
  return FolderPlaces{home_folder(env).value_or(std::filesystem::path()), state.app_dir()};
}

Result<std::optional<std::filesystem::path>> decide_project_folder(const FolderClaim& claim,
                                                                   const FolderPlaces& places) {
  // No text is a success without a folder, which callers must tell apart from a refusal.
  if (claim.text.empty()) return std::nullopt;
  const std::string text(claim.text);
  const std::filesystem::path path{text};
  // A folder picked here must exist, so a missing one is an error; a sealed record may name a
  // folder of another computer, which ends below as no folder.
  if (claim.source == FolderSource::picked_here) {
    if (!path.is_absolute()) return fail(std::string(msg::kFolderNotAbsolute) + text);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      // The picker replaces undecodable bytes of a folder name with U+FFFD, so such a path
      // names nothing on disk and is worded for what it is.
      if (text.find("\xEF\xBF\xBD") != std::string::npos) {
        return fail(std::string(msg::kFolderNameIllegible) + text);
      }
      return fail(std::string(msg::kFolderMissing) + text);
    }
  }
  // Comes before the clear-record refusal, so a clear record that names the home folder gets the
  // more precise text.
  if (auto refused = protected_folder_refusal(text, places.home, places.app_dir)) {
    return fail(std::move(*refused));
  }
  // A clear folder stops here whatever seen_sealed says; that flag only chooses the text.
  if (claim.source == FolderSource::clear_record) {
    return fail(std::string(claim.seen_sealed ? kClearFolderRefused : kFolderInClearRefused));
  }
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

platform::SessionInfo open_project_record(const vault::UnlockedVault& vault,
                                          platform::SessionInfo record) {
  // Must be read before the record is moved and opened: afterwards a folder that was sealed and
  // one sent in clear look the same.
  const bool folder_in_clear = record.wrapped_key.has_value() && !record.working_dir.empty() &&
                               !vault::is_sealed_text(record.working_dir);
  platform::SessionInfo opened = vault::open_project_fields(vault, std::move(record));
  if (folder_in_clear) opened.working_dir.clear();
  return opened;
}

std::optional<std::filesystem::path> installable_folder(std::string_view folder_text) {
  if (folder_text.empty()) return std::nullopt;
  std::filesystem::path path{std::string(folder_text)};
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  // The path is returned as written, links unresolved; the protected places are not looked at
  // here.
  return path;
}

void remember_sealed_projects(AppState& state,
                              const std::vector<platform::SessionInfo>& records) {
  std::vector<std::string> sealed;
  for (const auto& r : records) {
    if (r.wrapped_key || vault::is_sealed_text(r.name) || vault::is_sealed_text(r.working_dir)) {
      sealed.push_back(r.id);
    }
  }
  // Skipping an empty list spares the lock and a first read of the file.
  if (!sealed.empty()) state.sealed_projects()->remember(sealed);
}

std::string folder_not_here_text(std::string_view folder) {
  return "Dossier du projet introuvable : « " + std::string(folder) +
         " » n'existe pas sur ce poste.";
}

Result<std::optional<files::ProjectFolder>> picked_project_folder(std::string_view text,
                                                                  const FolderPlaces& places) {
  auto decided = decide_project_folder({.text = text, .source = FolderSource::picked_here}, places);
  if (!decided) return fail(decided.error());
  if (!*decided) return std::nullopt;
  auto pinned = files::pin_folder((*decided)->string());
  // The folder existed when it was decided on, so a failed pin is worded as a missing folder.
  if (!pinned) return fail(std::string(msg::kFolderMissing) + std::string(text));
  return std::move(*pinned);
}

OpeningFolder served_project_folder(AppState& state, const Env& env,
                                    const platform::SessionInfo& record,
                                    const platform::SessionInfo& opened) {
  const bool sealed_folder = vault::is_sealed_text(record.working_dir);
  // A key in the record is enough. The remembered list covers a record that arrives without one
  // although the project was seen sealed before, and it is asked only when there is folder text to
  // judge.
  const bool seen_sealed =
      record.wrapped_key.has_value() ||
      (!record.working_dir.empty() && state.sealed_projects()->contains(record.id));
  const auto without = [](std::string why, std::string_view what_to_do) {
    return OpeningFolder{std::nullopt, std::move(why) + std::string(what_to_do)};
  };
  if (opened.working_dir.empty()) {
    // A folder that did not open: sealed under a key this computer cannot have, or sent in
    // clear for a project that has a key (open_project_record leaves it empty).
    if (!record.working_dir.empty()) {
      if (sealed_folder) {
        return without(std::string(kFolderUnreadable), kOpensWithoutFolderNewProject);
      }
      return without(std::string(kClearFolderRefused), kOpensWithoutFolderNewProject);
    }
    // Every kind but "discussion" works in a folder: one without is not a discussion.
    if (record.kind != "discussion") {
      return without(std::string(kNoFolderHere), kOpensWithoutFolderNewProject);
    }
    // A discussion without a folder is ordinary, so it opens with no explanation.
    return {};
  }
  // A sealed folder that opened was sealed under the project's own key (and its own label): a
  // project whose key cannot be had has no folder here, and its turns are refused as well.
  const FolderClaim claim{
      .text = opened.working_dir,
      .source = sealed_folder ? FolderSource::sealed_record : FolderSource::clear_record,
      .seen_sealed = seen_sealed};
  auto decided = decide_project_folder(claim, folder_places(state, env));
  if (!decided) return without(decided.error(), kOpensWithoutFolderNewProject);
  if (*decided) {
    // A failed pin falls through to the same text as a folder that does not exist here.
    if (auto pinned = files::pin_folder((*decided)->string())) return {std::move(*pinned), ""};
  }
  return without(folder_not_here_text(opened.working_dir), kOpensWithoutFolderRestore);
}

platform::SessionInfo with_served_folder(platform::SessionInfo opened,
                                         const std::optional<files::ProjectFolder>& folder) {
  // The record takes the pinned path itself, because opened_folder compares the two exactly;
  // another spelling of the same folder would not match.
  opened.working_dir = folder ? folder->path : std::string();
  return opened;
}

std::shared_ptr<const platform::SessionInfo> with_folder_of(const platform::SessionInfo& open,
                                                            platform::SessionInfo record) {
  // Keeps the folder already served for the open project, whatever text the incoming record
  // carries.
  record.working_dir = open.working_dir;
  return std::make_shared<const platform::SessionInfo>(std::move(record));
}

std::optional<files::ProjectFolder> opened_folder(const AppState& state,
                                                  std::string_view working_dir) {
  auto folder = state.working_dir()->get();
  if (!folder || working_dir.empty() || folder->path != working_dir) return std::nullopt;
  return folder;
}

files::ProjectFolder folder_in_use(const AppState& state, std::string_view working_dir) {
  // The pin taken at opening comes first, as it identifies the folder the project started with;
  // without a match, the folder is pinned as it is now.
  if (auto opened = opened_folder(state, working_dir)) return std::move(*opened);
  return files::pinned_now(working_dir);
}

void drop_open_project_folder(AppState& state, std::string_view id) {
  // Released after the locks.
  std::shared_ptr<const platform::SessionInfo> replaced;
  std::string folder;
  state.project.with([&](std::shared_ptr<const platform::SessionInfo>& current) {
    // The id is compared under the project's lock, so another project opened meanwhile keeps its
    // folder.
    if (!current || current->id != id || current->working_dir.empty()) return;
    folder = current->working_dir;
    // The shared record is const and may have other holders, so a changed copy takes its place.
    auto without = std::make_shared<platform::SessionInfo>(*current);
    without->working_dir.clear();
    replaced = std::exchange(current, std::move(without));
  });
  // Still empty when nothing was dropped; the agent context of another project is then left alone.
  if (folder.empty()) return;
  state.working_dir()->clear_if(folder);
  state.agent_context.clear();
}

SealedProjects::SealedProjects(std::filesystem::path app_dir)
    : file_(std::move(app_dir) / kSealedProjectsFileName) {}

void SealedProjects::load() {
  if (loaded_) return;
  // Set before reading, so a failed read is not tried again and the set simply starts empty.
  // Callers hold mu_.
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
  // Must come before the write below, which replaces the whole file: ids from earlier runs would
  // otherwise be lost.
  load();
  bool added = false;
  // The insertion stands on the left of || on purpose: with `added` first, the ids after the first
  // new one would never be inserted.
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
