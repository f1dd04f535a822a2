// Passphrase changes whose outcome this computer has not seen yet. The new envelope may reach
// the platform while its answer is lost or the application stops: the new recovery code must
// then survive until the user has seen it. Each attempt is noted before its upload, in a file of
// the application directory named after the account key's `kid`: the digest of the envelope
// sent and its recovery code sealed under the account key (never the code in clear). The
// platform's envelope settles the attempts: when it is one of them, that one's code is shown
// and the note removed; when it is none of them, the note is removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "vault/envelope.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

// Adds the attempt that sends `sent` (the envelope of `account_key` with `recovery_code`) to
// the note of its `kid`, before the upload.
Status note_passphrase_attempt(const std::filesystem::path& app_dir, const Key32& account_key,
                               const Envelope& sent, std::string_view recovery_code);

// Removes the note of `kid`.
void forget_passphrase_attempts(const std::filesystem::path& app_dir, std::string_view kid);

// What the platform's envelope `on_platform` says about the noted attempts of its `kid`:
// none of them is it → the note is removed, nothing is answered. One of them is it → the note
// keeps that one only, and its recovery code is answered when `account_key` is given (the
// caller forgets the note once the user has it). Nothing noted, an unreadable note: nothing.
std::optional<SecretText> settle_passphrase_attempts(const std::filesystem::path& app_dir,
                                                     const Envelope& on_platform,
                                                     const Key32* account_key);

// Whether `on_platform` is the envelope of a noted attempt: the new passphrase opens it.
bool is_noted_attempt(const std::filesystem::path& app_dir, const Envelope& on_platform);

}  // namespace telva::vault
