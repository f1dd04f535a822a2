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
#include <string_view>

namespace telva::shell {

// Whether a file name's extension (the text after its last dot) is "app", compared exactly.
// A name whose only dot is its first character, and "..", have no extension.
bool has_app_extension(std::string_view file_name);

// The nearest ancestor of `executable`, itself included, whose name has the extension "app".
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);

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
