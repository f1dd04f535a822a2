/*
 * Climbs from the program's path to the nearest folder whose name has the bundle extension and
 * reports the outcome as one of three values, changing nothing on disk.
 */
#include "shell/install_check.hpp"

#include "core/process.hpp"

namespace telva::shell {
namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> running_program() {
  auto p = process::running_program();
  if (!p || p->empty()) return std::nullopt;
  return *p;
}

}  // namespace

bool has_app_extension(std::string_view file_name) {
  if (file_name == "..") return false;
  const auto dot = file_name.rfind('.');
  // "Demo.app" has its last dot at 4 and goes on to the comparison; ".app" has it at 0 and stops
  // here.
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "app";
}

std::optional<stdfs::path> find_bundle(const stdfs::path& executable) {
  stdfs::path p = executable;
  // A trailing separator names the same folder.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  for (;;) {
    if (has_app_extension(p.filename().native())) return p;
    stdfs::path parent = p.parent_path();
    // The root is its own parent, which ends the climb of an absolute path; a relative one ends on
    // an empty parent.
    if (parent == p || parent.empty()) return std::nullopt;
    p = std::move(parent);
  }
}

InstallCheck ensure_installed_in_applications(const InstallCheckOptions& options) {
  const auto executable = options.executable ? options.executable() : running_program();
  if (!executable) return InstallCheck::no_program;
  if (!find_bundle(*executable)) return InstallCheck::not_in_bundle;
  return InstallCheck::not_applicable;
}

}  // namespace telva::shell
