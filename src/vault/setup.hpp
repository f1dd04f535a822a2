// The two-step set-up and recovery of the account key: the passphrase rule and the prepared
// set-up that waits for confirmation.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.hpp"
#include "vault/envelope.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

inline constexpr std::size_t kMinPassphraseChars = 10;
inline constexpr std::string_view kPassphraseMismatch = "Les deux phrases ne sont pas identiques.";

// The passphrase, trimmed of Unicode white space, holds at least 10 characters (code points);
// then the trimmed confirmation equals it byte for byte.
Status validate_passphrase(std::string_view passphrase, std::string_view confirmation);

// A set-up or recovery computed on this computer, sent to the platform only by confirmation.
// The recovery code is not kept: it was shown once.
struct PendingVaultSetup {
  Envelope envelope;
  Key32 account_key;
  bool remember = false;
  bool replace = false;  // false: first set-up (POST); true: recovery (PUT)
};

// A passphrase change whose new envelope went to the platform without an answer coming back:
// the platform may hold it already. The next change to the same new passphrase sends it again
// and answers its recovery code, so that the code the user finally sees is the one of the
// envelope the platform keeps.
struct PendingPassphraseChange {
  Envelope envelope;
  SecretText recovery_code;
};

}  // namespace telva::vault
