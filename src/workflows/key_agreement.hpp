// Key agreement on the P-256 curve and HKDF-SHA256 (OpenSSL 3): what the organisation key
// shares are made of. Points travel in their SEC1 encoding; private scalars are 32 big-endian
// bytes held in wiping holders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/result.hpp"
#include "vault/secret.hpp"

namespace telva::workflows::p256 {

inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kUncompressedSize = 65;

inline constexpr std::string_view kUnreadablePublicKey = "clé publique illisible";
inline constexpr std::string_view kInvalidPublicKey = "clé publique invalide";

// A private scalar: 32 big-endian bytes, wiped when it goes away.
using Scalar = vault::Key32;

// Whether the 32 big-endian bytes are a usable private scalar: neither zero nor at least the
// order of the group.
bool is_valid_scalar(std::span<const std::uint8_t, kScalarSize> bytes);

// A uniformly random private scalar: 32 bytes from the system random source, drawn again
// until they are a valid scalar.
Scalar random_scalar();

// The public point of a valid scalar, in the 65-byte uncompressed encoding.
Bytes public_from_secret(const Scalar& scalar);

// A public key as received: the point (always re-encoded uncompressed) and the bytes exactly
// as they were decoded from the text.
struct PublicKey {
  Bytes point;     // 65-byte uncompressed encoding
  Bytes received;  // as decoded from Base64
};

// The point of a SEC1 encoding: uncompressed (65 bytes, 0x04), compressed (33 bytes, 0x02 or
// 0x03) or compact (33 bytes, 0x05: the x-coordinate, y the smaller of its two roots). The
// point at infinity, any other length or first byte, and a point off the curve are refused
// with "clé publique invalide".
Result<Bytes> decode_point(std::span<const std::uint8_t> encoded);

// Standard Base64 of a SEC1 encoding: "clé publique illisible" when the text is not Base64,
// otherwise as decode_point.
Result<PublicKey> decode_public_key(std::string_view base64_text);

// ECDH: the x-coordinate (32 big-endian bytes) of the peer's point multiplied by the scalar.
Result<vault::Key32> shared_x(const Scalar& scalar, std::span<const std::uint8_t> peer_point);

// HKDF-SHA256 (extract then expand) filling `out` (at most 255 * 32 bytes).
Status hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace telva::workflows::p256
