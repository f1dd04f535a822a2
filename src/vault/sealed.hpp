// Sealed text: "telv1:" followed by the standard padded Base64 of a 12-byte nonce, the
// AES-256-GCM ciphertext of a UTF-8 text and its 16-byte tag, with a context label
// (vault/labels.hpp) as associated data. Also the text form of keys, key identifiers and
// key checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "vault/cipher.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

inline constexpr std::string_view kSealedTag = "telv1:";

inline constexpr std::string_view kUnreadableSealed = "contenu chiffré illisible";
inline constexpr std::string_view kWrongKeyOrContext =
    "contenu chiffré illisible (clé ou contexte incorrect)";
inline constexpr std::string_view kUnreadableKey = "clé illisible";

// Seals `plaintext` under `key` and `label` with the given nonce. Every caller passes a nonce
// freshly drawn for this one value; use the overload below unless the nonce must be fixed.
std::string seal_text(const Key32& key, std::string_view plaintext, std::string_view label,
                      cipher::Nonce nonce);
// Same, with a fresh nonce from the system random source.
std::string seal_text(const Key32& key, std::string_view plaintext, std::string_view label);

// Opens a sealed text. Errors: kUnreadableSealed (form, Base64, size, UTF-8) or
// kWrongKeyOrContext (tag mismatch).
Result<std::string> open_sealed(const Key32& key, std::string_view value, std::string_view label);

// The outer form of a sealed text: at least 7 bytes, "telv1:", then only A-Z a-z 0-9 + / =.
// Nothing is decoded.
bool is_sealed_text(std::string_view value);

// Text form of a key: standard padded Base64 of its 32 bytes (44 characters).
std::string key_text(const Key32& key);
// Back from the text form; any other outcome than exactly 32 bytes gives "clé illisible".
Result<Key32> decode_key32(std::string_view text);

// Lower-case hexadecimal, two digits a byte, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// `kid` of the account key: the first 32 hex digits of SHA-256(key-id prefix || key).
std::string key_id(const Key32& account_key);
// `key_check` of a project key and `files_key_check` of a files key (64 hex digits).
std::string project_key_check(const Key32& project_key);
std::string files_key_check(const Key32& files_key);
// SHA-256(prefix || key) in lower-case hex.
std::string key_digest_hex(std::string_view prefix, const Key32& key);

}  // namespace telva::vault
