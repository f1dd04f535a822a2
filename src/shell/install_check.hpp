// The check that the application runs as an installed bundle of the Applications folder,
// where the automatic update can replace it.
//
// The bundle is the nearest folder around the running program whose name ends in ".app".
// On this system the program is installed in a folder of its own that the update replaces
// in place (see updater_install.hpp), and it never runs inside such a bundle: the check finds
// no bundle and ends without a word. Copying into "/Applications" and clearing the download
// mark have no meaning here and are not done.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telva::shell {

inline constexpr std::string_view kApplicationsFolder = "/Applications";
inline constexpr std::string_view kReasonNotInApplications =
    "TELVA n'est pas installée dans le dossier Applications";

// Whether a file name's extension (the text after its last dot) is "app", compared exactly.
// A name whose only dot is its first character, and "..", have no extension.
bool has_app_extension(std::string_view file_name);

// The nearest ancestor of `executable`, itself included, whose name has the extension "app".
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);

// The bundle's final name as text (bytes that are not UTF-8 become U+FFFD); nullopt when the
// path has no final name.
std::optional<std::string> bundle_name(const std::filesystem::path& bundle);
// "/Applications/{name}" and "/Applications/.{name}.installation".
std::filesystem::path applications_target(std::string_view name);
std::filesystem::path applications_staging(std::string_view name);

// Whether `path` starts with "/Applications", component by component.
bool is_in_applications(const std::filesystem::path& path);

// The reason to offer the installation that the path alone gives: a translocated copy or a
// bundle outside "/Applications". nullopt for a bundle in place.
std::optional<std::string_view> misplaced_reason(const std::filesystem::path& bundle);

enum class InstallCheck {
  no_program,       // the running program's path is unknown
  not_in_bundle,    // nothing to check: the program does not run from a bundle
  not_applicable,   // a bundle, but this system has no Applications folder to install into
};

struct InstallCheckOptions {
  // The running program's path; default: the system's answer.
  std::function<std::optional<std::filesystem::path>()> executable;
};

// The thread body; runs once per launch.
InstallCheck ensure_installed_in_applications(const InstallCheckOptions& options = {});

}  // namespace telva::shell
