// The account-key envelope: the account key sealed under a key derived from the passphrase
// and under one derived from the recovery code, as the platform stores it; and the recovery
// code itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

inline constexpr std::uint32_t kPassphraseIterations = 600000;
inline constexpr std::uint32_t kRecoveryIterations = 100000;
inline constexpr std::string_view kKdfName = "pbkdf2-sha256";

inline constexpr std::string_view kWrongPassphrase = "Phrase secrète incorrecte.";
inline constexpr std::string_view kWrongRecoveryCode = "Code de récupération incorrect.";
inline constexpr std::string_view kUnreadableEnvelope = "enveloppe de clé illisible";
inline constexpr std::string_view kInconsistentKey = "Clé du compte incohérente.";

struct Envelope {
  std::uint32_t v = 1;
  std::string kid;
  std::string kdf;
  std::uint32_t iter = 0;
  std::string salt;
  std::string mk;
  std::uint32_t rec_iter = 0;
  std::string rec_salt;
  std::string rec_mk;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The nine fields as a generic JSON object (keys in ascending byte order).
Json envelope_to_json(const Envelope& envelope);
// Reads an envelope: every field present exactly once (duplicates are refused by the strict
// reader), integers whole and within 32 bits unsigned, other keys ignored. The error is the
// reader's description of the problem.
Result<Envelope> read_envelope(const Json& value);
// Reads the platform's reply {"envelope": {...}}, already parsed by the strict reader (which
// refuses a member named twice).
Result<Envelope> key_response_from_value(const Json& value);

// --- Recovery code ---------------------------------------------------------------------------

inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kRecoverySymbols = 24;

// A new code: 24 symbols in six groups of four joined by "-".
std::string generate_recovery_code();
// The code that `bytes` give (each byte modulo 31 into the alphabet).
std::string recovery_code_from_bytes(std::span<const std::uint8_t, kRecoverySymbols> bytes);
// Only the ASCII letters and digits, upper-cased; no check of alphabet or length.
std::string normalize_recovery_code(std::string_view text);

// --- Wrapping and opening --------------------------------------------------------------------

struct WrappedKey {
  std::string salt;    // Base64 of 16 random bytes
  std::string sealed;  // the key's text form under the derived key and the account-key label
};

// Seals the account key's text form under PBKDF2(secret, fresh salt, iterations). The secret
// is used as given.
WrappedKey wrap_master_key(const Key32& account_key, std::string_view secret,
                           std::uint32_t iterations);

struct NewEnvelope {
  Envelope envelope;
  SecretText recovery_code;  // written form; shown once, never stored
};

// Wraps the account key under the passphrase (trimmed of Unicode white space at both ends)
// and under a newly drawn recovery code.
NewEnvelope create_vault_envelope(const Key32& account_key, std::string_view passphrase);

struct NewAccountKey {
  Envelope envelope;
  Key32 account_key;
  SecretText recovery_code;
};

// Draws a new account key and wraps it. Slow (two key derivations): run it on the task pool.
NewAccountKey generate_master_key_and_envelope(std::string_view passphrase);

enum class UnwrapMode { passphrase, recovery_code };

// Opens the envelope with the passphrase or the recovery code as typed. Slow (one key
// derivation). Errors: "enveloppe de clé illisible", "Phrase secrète incorrecte." /
// "Code de récupération incorrect.", "clé illisible", "Clé du compte incohérente.".
Result<Key32> unwrap_master_key(const Envelope& envelope, std::string_view secret,
                                UnwrapMode mode);

}  // namespace telva::vault
