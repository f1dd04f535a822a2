// The two primitives under every sealed value: AES-256-GCM with associated data, and
// PBKDF2-HMAC-SHA256 for keys derived from a passphrase or a recovery code (OpenSSL EVP).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/encoding.hpp"
#include "vault/secret.hpp"

namespace telva::vault::cipher {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Encrypts `plaintext` under `key` and `nonce` with `aad` authenticated; answers the
// ciphertext followed by the 16-byte tag.
Bytes aes256gcm_seal(const Key32& key, Nonce nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext);

// Decrypts ciphertext-and-tag; nullopt when the tag does not match (wrong key, nonce, aad or
// altered bytes), in which case nothing of the decrypted bytes survives.
std::optional<Bytes> aes256gcm_open(const Key32& key, Nonce nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed);

// PBKDF2-HMAC-SHA256 with any iteration count from 1 to 2^32-1 (0 is taken as 1).
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out);
Key32 pbkdf2_sha256_key(std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> salt, std::uint32_t iterations);

}  // namespace telva::vault::cipher
