// Release signatures: Ed25519 keys and signatures in the minisign file format.
//
// A public-key file has two lines: an untrusted comment, then the Base64 of "Ed", the 8-byte
// key id and the 32-byte public key. A signature file has four: an untrusted comment; the
// Base64 of the algorithm ("Ed": the signature covers the file itself, "ED": it covers the
// file's BLAKE2b-512 digest), the key id and the 64-byte signature; "trusted comment: " and a
// text; the Base64 of a second signature, over the first signature followed by that text.
// The application's setting and the update manifest carry each file as one standard Base64
// string.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace telva::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as the signing tool shows it: 16 upper-case hexadecimal digits of the id read
// as a little-endian number.
std::string key_id_text(const KeyId& id);

// `encoded`: the standard Base64 of a public-key file; white space around it is ignored.
Result<PublicKey> read_public_key(std::string_view encoded);
// `encoded`: the standard Base64 of a signature file; white space around it is ignored.
Result<Signature> read_signature(std::string_view encoded);

// The values of the fields named `name` in a trusted comment made of "name:value" fields
// separated by tabs, in order.
std::vector<std::string_view> comment_fields(std::string_view trusted_comment, std::string_view name);

// Succeeds only when `signature` was made with `key` over `data` and its trusted comment is
// the one that was signed.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace telva::shell::minisign
