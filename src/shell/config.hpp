// The device configuration file config.json in the application directory: the server address,
// the paths of the device's certificate, key and extra root certificate, and the user name of
// the last sign-in. Environment variables come first and this file second.
//
// The file is read afresh at every use; nothing is cached. Writers go through update_config,
// which holds one process-wide lock around the read-modify-write, writes atomically (temporary
// file, fsync, rename) and never replaces a file that exists but cannot be read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace telva::shell {

inline constexpr std::string_view kConfigFileName = "config.json";

struct AppConfig {
  std::optional<std::string> last_username;
  std::optional<std::string> auth_proxy_url;
  std::optional<std::string> auth_proxy_cert;
  std::optional<std::string> auth_proxy_key;
  std::optional<std::string> auth_proxy_ca;

  bool operator==(const AppConfig&) const = default;
};

// What reading found.
enum class ConfigFile {
  missing,     // no file: every value absent
  read,        // the file was read
  unreadable,  // a file is there but could not be read or interpreted: every value absent
};

struct ConfigRead {
  AppConfig config;
  ConfigFile file = ConfigFile::missing;
};

// Interprets the text of config.json: one JSON object whose recognised keys hold a string or
// null (other keys are skipped; a recognised key given twice is refused), or an array of exactly
// five strings or nulls in declared order.
std::optional<AppConfig> parse_config(std::string_view text);

// The file's text: the five keys in declared order, one per line, absent ones as null, no
// final line feed.
std::string serialize_config(const AppConfig& config);

// Removes what a write of config.json killed half-way left in `dir` (its temporary files).
void remove_config_leftovers(const std::filesystem::path& dir);

// Reads config.json in `dir`. Never fails: a missing or unreadable file gives every value
// absent.
AppConfig load_config(const std::filesystem::path& dir);
ConfigRead read_config(const std::filesystem::path& dir);

// Creates `dir` (private, with its parents) and replaces config.json with `config`, atomically.
// The error is the system's text.
Status save_config(const std::filesystem::path& dir, const AppConfig& config);

// The error of update_config when the existing file cannot be read; the file stays as it was.
inline constexpr std::string_view kConfigUnreadable =
    "le fichier config.json existant est illisible ; il est laissé tel quel";

// Reads the file, applies `change`, writes all five values back; under one lock for the whole
// process so that overlapping writers lose nothing. A file that exists but cannot be read is
// never overwritten (its certificate paths would be lost): the update then fails with
// kConfigUnreadable. Callers add their own context.
Status update_config(const std::filesystem::path& dir, const std::function<void(AppConfig&)>& change);

}  // namespace telva::shell
