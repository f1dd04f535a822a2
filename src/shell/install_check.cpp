#include "shell/install_check.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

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
    if (parent == p || parent.empty()) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<std::string> bundle_name(const stdfs::path& bundle) {
  stdfs::path p = bundle;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::from_utf8_lossy(name);
}

stdfs::path applications_target(std::string_view name) {
  return stdfs::path(kApplicationsFolder) / std::string(name);
}

stdfs::path applications_staging(std::string_view name) {
  return stdfs::path(kApplicationsFolder) / ("." + std::string(name) + ".installation");
}

bool is_in_applications(const stdfs::path& path) {
  auto it = path.begin();
  for (const auto& want : stdfs::path(kApplicationsFolder)) {
    if (it == path.end() || *it != want) return false;
    ++it;
  }
  return true;
}

std::optional<std::string_view> misplaced_reason(const stdfs::path& bundle) {
  if (bundle.native().find("/AppTranslocation/") != std::string::npos ||
      !is_in_applications(bundle)) {
    return kReasonNotInApplications;
  }
  return std::nullopt;
}

InstallCheck ensure_installed_in_applications(const InstallCheckOptions& options) {
  const auto executable = options.executable ? options.executable() : running_program();
  if (!executable) return InstallCheck::no_program;
  if (!find_bundle(*executable)) return InstallCheck::not_in_bundle;
  return InstallCheck::not_applicable;
}

}  // namespace telva::shell
