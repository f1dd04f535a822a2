// Passphrase changes whose new recovery code the user has not acknowledged yet. The new
// envelope may reach the platform while its answer is lost or the application stops, and the
// code may be answered but never reach the window: it must survive until the user has seen it
// and said so. Each attempt is noted before its upload, in a file of the application directory
// named after the account key's `kid`: the digest of the envelope sent, the digest of the one it
// replaces, and its recovery code sealed under the account key (never the code in clear). The
// platform's envelope settles the attempts: when it is one of them, that one's code is shown
// until acknowledged; when it is the envelope they replace, they all stay (the change may still
// be under way, or an old copy served once); when it is another one, the note goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "vault/envelope.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

// Adds the attempt that sends `sent` (the envelope of `account_key` with `recovery_code`) in
// the place of `replaced` to the note of its `kid`, before the upload.
Status note_passphrase_attempt(const std::filesystem::path& app_dir, const Key32& account_key,
                               const Envelope& sent, std::string_view recovery_code,
                               const Envelope& replaced);

// Removes the note of `kid`.
void forget_passphrase_attempts(const std::filesystem::path& app_dir, std::string_view kid);

// What the platform's envelope `on_platform` says about the noted attempts of its `kid`:
// one of them is it → the note keeps that one only, and its recovery code is answered when
// `account_key` is given (the note stays until the user acknowledges the code); it is the
// envelope they replace → they stay, nothing is answered; another envelope → the note is
// removed. Nothing noted, an unreadable note: nothing.
std::optional<SecretText> settle_passphrase_attempts(const std::filesystem::path& app_dir,
                                                     const Envelope& on_platform,
                                                     const Key32* account_key);

// Whether `on_platform` is the envelope of a noted attempt: the new passphrase opens it.
bool is_noted_attempt(const std::filesystem::path& app_dir, const Envelope& on_platform);

// The user acknowledged the recovery code of `on_platform`: when it is a noted attempt, the
// note goes. Answers whether it was one.
bool acknowledge_passphrase_attempt(const std::filesystem::path& app_dir,
                                    const Envelope& on_platform);

}  // namespace telva::vault
