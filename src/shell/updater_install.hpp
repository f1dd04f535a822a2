// Installing a downloaded release: the application's installation folder (the folder that
// holds the running program) is replaced by the content of a tar.gz archive.
//
// The archive is unpacked beside the folder, checked, written to disk, and then swapped in
// with one atomic exchange of the two names, so that at every moment the folder holds either
// the complete old version or the complete new one. Where the file system has no such
// exchange, two renames do it, and a failure of the second puts the old folder back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/archive.hpp"
#include "core/result.hpp"

namespace telva::shell {

// A folder is replaced only when it holds this file: it tells the application's own folder
// from a shared one (a development build folder, /usr/bin) that must never be swapped. Every
// release archive carries it too.
inline constexpr std::string_view kBundleMarker = ".telva-bundle";

struct InstallTarget {
  std::filesystem::path dir;    // the installation folder
  std::string executable_name;  // the program's file name in it
};

// The folder and name of the running program.
Result<InstallTarget> running_install_target();

// Whether the user may replace the target's folder: it holds the marker, and the user may write
// to it and to the folder that holds it. Fails with the reason.
Status check_replaceable(const InstallTarget& target);

// Limits on what an archive may unpack to.
using ExtractLimits = tar::Limits;

// Tests only: fail the named steps of an installation as if the system had refused them.
// Steps: "unpacked" (after unpacking), "exchange", and, on the two-rename road, "move-old"
// and "move-new".
struct InstallFaults {
  std::function<Status(std::string_view step)> fail_step;
  bool without_exchange = false;  // take the two-rename road
};

// Unpacks a tar.gz archive into `dest` (an existing, empty folder). Entries may be folders,
// regular files, symbolic and hard links; a name that is absolute or climbs out with ".."
// is refused, as is anything that would be written through a link. Owners, set-id bits and
// other special bits are not restored.
Status extract_tar_gz(std::string_view archive, const std::filesystem::path& dest,
                      const ExtractLimits& limits = {});

// Replaces the target's folder with the archive's content. The archive must hold the
// program (a regular file of the same name) and the marker file at its top. On failure the
// folder is the old one, unchanged, and nothing is left beside it except, when even the
// roll-back failed, the old folder under the name the error gives.
Status install_bundle(const InstallTarget& target, std::string_view archive,
                      const InstallFaults& faults = {}, const ExtractLimits& limits = {});

}  // namespace telva::shell
