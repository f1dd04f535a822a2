// The Python interpreter of the office worker. On first need a self-contained runtime pack for
// this platform is downloaded, its SHA-256 checked against the digest built into the
// application (runtime.lock.json), and only then unpacked into the runtime folder and marked
// ready; later calls find it ready with one metadata call and one small read. When no pack
// applies to the platform, or the pack cannot be installed, a virtual environment made with
// the computer's own python3 is used instead, with the office libraries installed by pip.
//
// Layout under the runtime root R (TELVA_RUNTIME_DIR when set, else the application
// directory, followed by "python-runtime"):
//   R/{version}/python/bin/python3   the interpreter
//   R/{version}/.ready               the digest of the archive it came from, written last
//   R/{file}.part                    the download in progress
//   R/{version}.extracting           the unpacking in progress
// and {application directory}/pyenv for the fallback environment, with its own .ready.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace telva::files {

// The description of the runtime packs.
struct RuntimeAsset {
  std::string file;    // "python-runtime-{version}-{platform key}.tar.gz"
  std::string sha256;  // of that archive, hexadecimal
};

struct RuntimeLock {
  std::string version;  // also the pack's folder name
  std::string base_url;
  std::map<std::string, RuntimeAsset, std::less<>> platforms;
};

// Reads a description; other members are ignored, a missing or repeated member refused.
// The error is the JSON reader's text.
Result<RuntimeLock> parse_runtime_lock(std::string_view text);

// The description built into the application.
std::string_view embedded_runtime_lock();
// The worker's requirement list built into the application.
std::string_view embedded_requirements();

// "{system}-{architecture}" as this build sees them, "linux-x86_64" for example.
std::string platform_key();

// What an installation uses besides the application directory. Tests replace parts of it.
struct RuntimeOptions {
  const Env* env = nullptr;                 // default Env::process()
  std::optional<std::string> lock_text;     // default: the embedded description
  std::optional<std::string> platform;      // default: platform_key()
  std::optional<http::Certificates> extra_roots;  // trusted besides the system's (tests)
  std::function<void()> on_install_lock;          // called once the lock is held (tests)
};

// The interpreter of the pack; nullopt when no pack applies to this platform (no entry, a
// blank version or a blank digest); or the error text.
Result<std::optional<std::filesystem::path>> ensure_python_runtime(
    const std::filesystem::path& app_dir, const RuntimeOptions& options = {});

// pack/python/bin/python3
std::filesystem::path runtime_python_path(const std::filesystem::path& pack_dir);

// True when the interpreter is a regular file (a link to one counts) and the pack's marker
// holds the expected digest (both trimmed, letter case ignored). Any failure gives false.
bool runtime_is_ready(const std::filesystem::path& interpreter,
                      const std::filesystem::path& pack_dir, std::string_view expected);

struct DownloadOptions {
  std::optional<http::Certificates> extra_roots;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(1800);  // the whole request
};

// Streams the body of GET `url` into `target` (created or truncated), hashing it on the way,
// and forces it to stable storage. Redirects to https addresses are followed (a few at most).
// The lower-case hexadecimal SHA-256 of the bytes written.
Result<std::string> download_with_sha256(std::string_view url,
                                         const std::filesystem::path& target,
                                         const DownloadOptions& options = {});

// Nothing when the digests match (the expected one trimmed, letter case ignored).
Status check_sha256(std::string_view computed, std::string_view expected);

// Unpacks the gzip-compressed tar archive into the staging folder beside `pack_dir`, checks
// that it holds python/bin/python3, moves it to `pack_dir` and writes the marker last. Entries
// whose path or link would lead outside the folder are not written.
Status extract_runtime_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& pack_dir,
                               std::string_view expected);

// Removes every folder of `root` other than `version` (links are not followed); files and
// failures are left alone.
void remove_other_versions(const std::filesystem::path& root, std::string_view version);

// "installation du module Python de l’application (téléchargé une seule fois depuis {url}) :
// {error}"
std::string install_error(std::string_view url, std::string_view error);

// Thread body started with the application: installs the pack once and writes one diagnostic
// line ("module Python prêt", or why it is not installed); nothing when no pack applies.
void python_warmup_thread(const std::filesystem::path& app_dir);
void python_warmup(const std::filesystem::path& app_dir, const RuntimeOptions& options);

// The requirement lines of a list: trimmed, without empty and "#" lines, joined by "\n".
std::string requirement_lines(std::string_view list);

struct PyenvOptions {
  const Env* env = nullptr;                   // default Env::process(); its PATH finds python3
  std::optional<std::string> requirements;    // default: the embedded list
  // Called when the environment is found not ready, before its preparation (tests).
  std::function<void()> on_preparing;
};

// The fallback environment {app_dir}/pyenv: its interpreter, prepared first when its marker
// does not hold the current requirement lines. Preparations take the installation lock of the
// pack, so callers at once prepare it once; the marker is removed first and written last.
Result<std::filesystem::path> ensure_pyenv(const std::filesystem::path& app_dir,
                                           const PyenvOptions& options = {});

}  // namespace telva::files
