/*
 * Keeps one JSON note per `kid`, listing passphrase changes sent but not yet acknowledged. An
 * attempt is recognised by the digest of its envelope: noting adds it, settling compares the
 * platform's envelope with the list and trims, keeps or removes the note, and acknowledging
 * removes it. No state is held in memory between calls, so each one reads the file again.
 */
#include "vault/passphrase_change.hpp"

#include <string>
#include <system_error>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {
namespace {

constexpr std::size_t kMaxNoteBytes = 1u << 20;

// The note's path; none for a `kid` that is not 32 lower-case hexadecimal digits (it comes
// from the platform and names a file).
std::optional<std::filesystem::path> note_path(const std::filesystem::path& app_dir,
                                               std::string_view kid) {
  if (kid.size() != 32) return std::nullopt;
  for (char c : kid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return app_dir / ("passphrase-change-" + std::string(kid) + ".json");
}

// Digests are stored in notes and compared in later runs, so the JSON form of an envelope must
// stay the same byte for byte, or attempts already noted no longer match.
std::string envelope_digest(const Envelope& envelope) {
  return crypto::sha256_hex(json::dump(envelope_to_json(envelope)));
}

// The noted attempts, oldest first: {"digest", "code", "replaces"} objects ("replaces" absent
// in notes of the previous version). Unreadable: empty.
Json read_attempts(const std::filesystem::path& path) {
  auto text = fs::read_if_exists(path, kMaxNoteBytes);
  // A read error and an absent file both end here, as an empty list.
  if (!text || !*text) return Json::array();
  auto value = json::parse_value(**text);
  if (!value || !value->is_object()) return Json::array();
  auto attempts = value->find("attempts");
  if (attempts == value->end() || !attempts->is_array()) return Json::array();
  Json out = Json::array();
  for (const Json& a : *attempts) {
    // Callers dereference "digest" and "code" without a check, so entries lacking either as a
    // string must be dropped here.
    if (json::string_member(a, "digest") && json::string_member(a, "code")) out.push_back(a);
  }
  return out;
}

Status write_attempts(const std::filesystem::path& path, const Json& attempts) {
  return fs::write_atomic(path, json::dump(Json{{"attempts", attempts}}));
}

void remove_note(const std::filesystem::path& path) {
  // The error_code overload does not throw for a file system error, and an absent file is no
  // error; a failed removal is only logged, as callers get no status.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) diag::write(diag::kVault, "changement de phrase secrète : note non effacée : " + fs::error_code_text(ec));
}

}  // namespace

Status note_passphrase_attempt(const std::filesystem::path& app_dir, const Key32& account_key,
                               const Envelope& sent, std::string_view recovery_code,
                               const Envelope& replaced) {
  auto path = note_path(app_dir, sent.kid);
  if (!path) return fail(std::string("identifiant de clé illisible"));
  const std::string digest = envelope_digest(sent);
  Json attempts = read_attempts(*path);
  for (const Json& a : attempts) {
    // The entry already there keeps its own sealed code and "replaces".
    if (*json::string_member(a, "digest") == digest) return {};  // the same envelope sent again
  }
  if (auto made = fs::ensure_private_dir(app_dir); !made) return made;
  // The digest is part of the associated data, which ties the sealed code to this envelope:
  // settling must rebuild the same label to open it.
  attempts.push_back(Json{
      {"code", seal_text(account_key, recovery_code,
                         std::string(labels::kPendingRecoveryCode) + digest)},
      {"digest", digest},
      {"replaces", envelope_digest(replaced)}});
  return write_attempts(*path, attempts);
}

void forget_passphrase_attempts(const std::filesystem::path& app_dir, std::string_view kid) {
  if (auto path = note_path(app_dir, kid)) remove_note(*path);
}

bool acknowledge_passphrase_attempt(const std::filesystem::path& app_dir,
                                    const Envelope& on_platform) {
  // Checked first, so a note that does not list this envelope is left alone; when it does, the
  // whole note goes, other attempts included.
  if (!is_noted_attempt(app_dir, on_platform)) return false;
  forget_passphrase_attempts(app_dir, on_platform.kid);
  return true;
}

bool is_noted_attempt(const std::filesystem::path& app_dir, const Envelope& on_platform) {
  auto path = note_path(app_dir, on_platform.kid);
  if (!path) return false;
  const std::string digest = envelope_digest(on_platform);
  for (const Json& a : read_attempts(*path)) {
    if (*json::string_member(a, "digest") == digest) return true;
  }
  return false;
}

std::optional<SecretText> settle_passphrase_attempts(const std::filesystem::path& app_dir,
                                                     const Envelope& on_platform,
                                                     const Key32* account_key) {
  auto path = note_path(app_dir, on_platform.kid);
  if (!path) return std::nullopt;
  const Json attempts = read_attempts(*path);
  const std::string digest = envelope_digest(on_platform);
  // Points into `attempts`, which must therefore stay alive and unmodified until the code is
  // opened below.
  const Json* match = nullptr;
  bool replaced = false;
  // The loop runs to the end because both answers are needed. With attempts A to B and B to C, a
  // platform serving B is a match for the first and replaced by the second; the match wins and
  // only the first is kept.
  for (const Json& a : attempts) {
    if (*json::string_member(a, "digest") == digest) match = &a;
    const std::string* replaces = json::string_member(a, "replaces");
    replaced = replaced || (replaces && *replaces == digest);
  }
  // The envelope the changes replace: they may still land (or this was an old copy).
  if (!match && replaced) return std::nullopt;
  if (!match) {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) remove_note(*path);
    return std::nullopt;
  }
  if (attempts.size() > 1) {
    // A failed rewrite is only logged: the match is still in memory, so its code can be answered
    // anyway.
    if (auto kept = write_attempts(*path, Json::array({*match})); !kept) {
      diag::write(diag::kVault, "changement de phrase secrète : note non réécrite : " + kept.error());
    }
  }
  // Without a key the note has still been settled above; the sealed code waits there for a call
  // made with the vault open.
  if (!account_key) return std::nullopt;
  auto code = open_sealed(*account_key, *json::string_member(*match, "code"),
                          std::string(labels::kPendingRecoveryCode) + digest);
  if (!code) {
    // Sealed under another key: not this account's note to show.
    return std::nullopt;
  }
  return SecretText::take(*code);
}

}  // namespace telva::vault
