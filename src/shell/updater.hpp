// The automatic update: a background task that, 5 seconds after start-up and then every
// 6 hours, asks the update endpoint for a newer version, downloads it, checks its signature,
// installs it over the installation folder and offers to restart into it.
//
// The update service (`Updater`) speaks to the endpoint: the manifest is a JSON object
//   {"version": "1.4.0", "url": "https://…/telva-desk-1.4.0.tar.gz", "signature": "<Base64>"}
// or, when one endpoint serves several systems, with the address and the signature under
//   "platforms": {"linux-x86_64": {"url": …, "signature": …}, …}.
// `signature` is the standard Base64 of a minisign signature file of the archive, made with
// the key whose public half is a build setting; its trusted comment carries the release's
// version as a "version:1.4.0" field, the system it was made for as a "platform:linux-x86_64"
// field and the archive's name as a "file:telva-desk-1.4.0-linux-x86_64.tar.gz" field (fields
// are separated by tabs). Only a version greater than the running one is ever offered, and an
// archive is accepted only when its signed version is the one announced (the application never
// downgrades) and the system it was signed for is this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/updater_install.hpp"
#include "shell/updater_signature.hpp"
#include "shell/updater_version.hpp"

namespace telva::shell {

// The updater's settings, fixed when the program is built.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file

  // From the build settings; no endpoint when none was configured.
  static UpdaterSettings built_in();
  bool has_endpoint() const;
};

// This system as manifests and release names write it: "linux-" and the machine (x86_64, …).
std::string this_platform();

// The manifest's address for a platform address: HTTPS on the default port, on the same host,
// path "/downloads/update/latest.json". Empty when `server_url` is no web address.
std::string update_endpoint_for(std::string_view server_url);

// A newer version, as the manifest publishes it.
struct Update {
  std::string version;    // as published
  std::string url;        // the archive
  std::string signature;  // Base64 of the archive's signature file
};

struct UpdaterOptions {
  std::optional<http::Certificates> extra_roots;  // trusted besides the system's roots
  std::optional<InstallTarget> target;            // default: the running program's folder
  InstallFaults faults;                           // tests only
  std::string platform;                           // default: this_platform()
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_archive_bytes = 512u << 20;
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
};

class Updater {
 public:
  // Fails with the reason when the settings or the running version cannot be used.
  static Result<Updater> create(const UpdaterSettings& settings, std::string_view running_version,
                                UpdaterOptions options = {});

  // The newer version the endpoint publishes, or nullopt when there is none.
  Result<std::optional<Update>> check() const;
  // The archive's bytes, returned only once its signature has been verified and the version
  // it carries is the update's and newer than the running one.
  Result<std::string> download(const Update& update) const;
  // Replaces the installation folder with the archive's content; the running process keeps
  // its code, the next start runs the new version.
  Status install(const Update& update, std::string_view archive) const;

 private:
  Updater() = default;
  Status check_signed_version(std::string_view trusted_comment, std::string_view announced) const;
  Status check_signed_platform(std::string_view trusted_comment) const;
  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  SemVer running_;
  std::string running_text_;
  std::string user_agent_;
  UpdaterOptions options_;
  std::shared_ptr<http::Client> client_;
};

// What the task needs: its settings, the desktop, and how it waits.
struct AutoUpdate {
  UpdaterSettings settings = UpdaterSettings::built_in();
  std::string version;  // default: the application's version
  UpdaterOptions updater;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<AppControl> app;
  TaskPool* pool = nullptr;    // where the restart question waits; default: the shared pool
  Sleeper* sleeper = nullptr;  // default: the real one
};

inline constexpr std::chrono::seconds kFirstUpdateDelay{5};
inline constexpr std::chrono::seconds kUpdateInterval{21'600};

enum class UpdateOutcome {
  nothing_newer,     // the task goes on waiting
  restart_declined,  // installed; active at the next start; the task ends
  restarting,        // installed and the restart was asked of the application
};

// One attempt: create the updater, check, download, install, ask. A failure is one French
// text ("vérification : …", "téléchargement de la version 1.4.0 : …", …).
Result<UpdateOutcome> update_once(const AutoUpdate& task);

// The restart question; true only for "Redémarrer maintenant". A dialog that is closed or
// that cannot be shown answers false.
bool ask_restart(const AutoUpdate& task, std::string_view text);

// The task body: waits 5 s, then makes an attempt every 6 hours (counted from the end of the
// previous one) until an update is installed and the restart is declined or started.
// Failures go to standard error only. Without a configured endpoint it says so once and
// ends. `stop` ends the task between two attempts (tests).
void run_auto_update(const AutoUpdate& task, std::stop_token stop = {});

}  // namespace telva::shell
