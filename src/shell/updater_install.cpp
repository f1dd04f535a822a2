#include "shell/updater_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace telva::shell {
namespace {

namespace stdfs = std::filesystem;

void remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

Status sync_dir(const stdfs::path& dir, bool whole_file_system) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fs::errno_text(errno));
  const int rc = whole_file_system ? ::syncfs(fd) : ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fs::errno_text(err));
  return {};
}

bool is_regular(const stdfs::path& p, bool executable) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

Status run_step(const InstallFaults& faults, std::string_view step) {
  if (faults.fail_step) return faults.fail_step(step);
  return {};
}

}  // namespace

Result<InstallTarget> running_install_target() {
  auto program = process::running_program();
  if (!program) return fail("chemin du programme introuvable : " + program.error());
  const stdfs::path& exe = *program;
  if (exe.filename().string().ends_with(" (deleted)")) {
    return fail("le programme en cours a été remplacé ou supprimé depuis son lancement");
  }
  return InstallTarget{exe.parent_path(), exe.filename().string()};
}

namespace {

// The target's folder, when it is the application's installation folder.
Result<stdfs::path> bundle_dir(const InstallTarget& target, struct stat& st) {
  stdfs::path dir = target.dir.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  const std::string& exe = target.executable_name;
  if (!dir.is_absolute() || !dir.has_filename() || dir.filename() == ".." || exe.empty() ||
      exe.find('/') != std::string::npos || exe == "." || exe == "..") {
    return fail("dossier d'installation invalide : " + target.dir.string());
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail("dossier d'installation " + dir.string() + " : " + fs::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " n'est pas un dossier");
  if (!is_regular(dir / kBundleMarker, false)) {
    return fail(dir.string() + " n'est pas le dossier d'installation de l'application (fichier " +
                std::string(kBundleMarker) + " absent)");
  }
  return dir;
}

}  // namespace

Status check_replaceable(const InstallTarget& target) {
  struct stat st {};
  auto dir = bundle_dir(target, st);
  if (!dir) return fail(dir.error());
  // The new version takes the folder's place by a rename in the folder that holds it.
  for (const auto& p : {*dir, dir->parent_path()}) {
    if (::access(p.c_str(), W_OK | X_OK) != 0) {
      return fail("droits insuffisants pour remplacer " + dir->string() + " : " + p.string() +
                  " : " + fs::errno_text(errno));
    }
  }
  return {};
}

Status extract_tar_gz(std::string_view archive, const stdfs::path& dest,
                      const ExtractLimits& limits) {
  tar::ExtractOptions options;
  options.limits = limits;
  options.on_unsafe = tar::OnUnsafe::refuse;
  // A release may carry links to places of the system; nothing is written through them.
  options.confine_symlinks = false;
  options.exact_permissions = false;
  return tar::extract_tar_gz(archive, dest, options);
}

Status install_bundle(const InstallTarget& target, std::string_view archive,
                      const InstallFaults& faults, const ExtractLimits& limits) {
  struct stat st {};
  auto checked = bundle_dir(target, st);
  if (!checked) return fail(checked.error());
  const stdfs::path dir = std::move(*checked);
  const std::string& exe = target.executable_name;

  const stdfs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  const stdfs::path staging = parent / ("." + name + ".update");
  const stdfs::path previous = parent / ("." + name + ".previous");
  // Leftovers of an attempt that was cut short.
  remove_tree(staging);
  remove_tree(previous);

  if (::mkdir(staging.c_str(), 0700) != 0) {
    return fail("création de " + staging.string() + " impossible : " + fs::errno_text(errno));
  }
  const auto abandon = [&](std::string error) {
    remove_tree(staging);
    return fail(std::move(error));
  };

  if (auto x = extract_tar_gz(archive, staging, limits); !x) return abandon(x.error());
  if (auto s = run_step(faults, "unpacked"); !s) return abandon(s.error());
  if (!is_regular(staging / exe, true)) {
    return abandon("l'archive ne contient pas le programme « " + exe + " »");
  }
  if (!is_regular(staging / kBundleMarker, false)) {
    return abandon("l'archive ne contient pas le fichier « " + std::string(kBundleMarker) + " »");
  }
  if (::chmod(staging.c_str(), st.st_mode & 07777) != 0) {
    return abandon("droits de " + staging.string() + " : " + fs::errno_text(errno));
  }
  // Everything written reaches the disk before the new folder takes the old one's name.
  if (auto s = sync_dir(staging, true); !s) {
    return abandon("écriture sur le disque impossible : " + s.error());
  }

  bool exchanged = false;
  if (!faults.without_exchange) {
    auto s = run_step(faults, "exchange");
    if (!s) return abandon("remplacement de " + dir.string() + " impossible : " + s.error());
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return abandon("remplacement de " + dir.string() + " impossible : " + fs::errno_text(errno));
    }
  }
  if (exchanged) {
    // The new version is in place and stays: should the folder not reach the disk, a crash
    // leaves one version or the other whole, and the next attempt removes the leftovers.
    (void)sync_dir(parent, false);
    remove_tree(staging);  // now the old version
    return {};
  }

  // Two renames: the old folder steps aside, the new one takes its name.
  auto s = run_step(faults, "move-old");
  if (s && ::rename(dir.c_str(), previous.c_str()) != 0) s = fail(fs::errno_text(errno));
  if (!s) return abandon("mise à l'écart de l'ancienne version impossible : " + s.error());
  s = run_step(faults, "move-new");
  if (s && ::rename(staging.c_str(), dir.c_str()) != 0) s = fail(fs::errno_text(errno));
  if (!s) {
    std::string error = "mise en place de la nouvelle version impossible : " + s.error();
    if (::rename(previous.c_str(), dir.c_str()) != 0) {
      error += " ; l'ancienne version n'a pas pu reprendre sa place (" + fs::errno_text(errno) +
               ") et se trouve dans " + previous.string();
    }
    return abandon(std::move(error));
  }
  // As after the exchange: the new version stays, whether or not the folder reaches the disk.
  (void)sync_dir(parent, false);
  remove_tree(previous);
  return {};
}

}  // namespace telva::shell
