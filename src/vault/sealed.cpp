/*
 * Turns text into tagged Base64 around AES-GCM output and back, and derives the text forms and
 * digests of keys. seal_text puts the nonce in front of the ciphertext and tag; open_sealed peels
 * the same layers in reverse, so the two must change together. A value opens only under the key
 * and label it was sealed with. Decrypted bytes and decoded keys are wiped from temporary buffers
 * before returning.
 */
#include "vault/sealed.hpp"

#include <array>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "vault/labels.hpp"

namespace telva::vault {
namespace {

// An empty plaintext gives exactly this length; anything shorter cannot hold both nonce and tag.
constexpr std::size_t kMinSealedBytes = cipher::kNonceSize + cipher::kTagSize;  // 28

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::string seal_text(const Key32& key, std::string_view plaintext, std::string_view label,
                      cipher::Nonce nonce) {
  // The nonce travels in clear at the front because opening needs it before anything can be
  // decrypted.
  Bytes body(nonce.begin(), nonce.end());
  Bytes sealed = cipher::aes256gcm_seal(key, nonce, as_bytes(label), as_bytes(plaintext));
  body.insert(body.end(), sealed.begin(), sealed.end());
  std::string out(kSealedTag);
  out += base64::encode(body);
  return out;
}

std::string seal_text(const Key32& key, std::string_view plaintext, std::string_view label) {
  std::array<std::uint8_t, cipher::kNonceSize> nonce{};
  crypto::random_bytes(nonce);
  return seal_text(key, plaintext, label, nonce);
}

Result<std::string> open_sealed(const Key32& key, std::string_view value, std::string_view label) {
  if (value.size() < kSealedTag.size() || !value.starts_with(kSealedTag)) {
    return fail(std::string(kUnreadableSealed));
  }
  auto decoded = base64::decode(value.substr(kSealedTag.size()));
  // Must come before the slices below: with fewer than 12 bytes, the nonce and subspan would reach
  // past the buffer.
  if (!decoded || decoded->size() < kMinSealedBytes) return fail(std::string(kUnreadableSealed));
  const Bytes& raw = *decoded;
  const cipher::Nonce nonce(raw.data(), cipher::kNonceSize);
  auto plain = cipher::aes256gcm_open(
      key, nonce, as_bytes(label),
      std::span<const std::uint8_t>(raw).subspan(cipher::kNonceSize));
  if (!plain) return fail(std::string(kWrongKeyOrContext));
  std::string text(as_chars(*plain));
  crypto::wipe(*plain);
  if (!text::is_valid_utf8(text)) {
    crypto::wipe(text);
    return fail(std::string(kUnreadableSealed));
  }
  return text;
}

// "telv1:" alone is refused and "telv1:A" accepted, although open_sealed would reject it. "=" is
// accepted at any position, so true means only that opening is worth trying.
bool is_sealed_text(std::string_view value) {
  if (value.size() < kSealedTag.size() + 1 || !value.starts_with(kSealedTag)) return false;
  for (std::size_t i = kSealedTag.size(); i < value.size(); ++i) {
    if (!is_base64_symbol(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

std::string key_text(const Key32& key) { return base64::encode(key.bytes()); }

Result<Key32> decode_key32(std::string_view text) {
  auto decoded = base64::decode(text);
  if (!decoded) return fail(std::string(kUnreadableKey));
  // The size is settled before the fixed 32-byte span is built, which requires exactly that
  // length.
  if (decoded->size() != Key32::kSize) {
    crypto::wipe(*decoded);
    return fail(std::string(kUnreadableKey));
  }
  Key32 key(std::span<const std::uint8_t, Key32::kSize>(decoded->data(), Key32::kSize));
  crypto::wipe(*decoded);
  return key;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

// The prefix keeps digests of one key for different uses apart. The joined input contains the key,
// hence the wipe.
std::string key_digest_hex(std::string_view prefix, const Key32& key) {
  Bytes input(prefix.begin(), prefix.end());
  input.insert(input.end(), key.bytes().begin(), key.bytes().end());
  const auto digest = crypto::sha256(input);
  crypto::wipe(input);
  return hex_lower(digest);
}

std::string key_id(const Key32& account_key) {
  return key_digest_hex(labels::kKeyId, account_key).substr(0, 32);
}

std::string project_key_check(const Key32& project_key) {
  return key_digest_hex(labels::kProjectKeyCheck, project_key);
}

std::string files_key_check(const Key32& files_key) {
  return key_digest_hex(labels::kFilesKeyCheck, files_key);
}

}  // namespace telva::vault
