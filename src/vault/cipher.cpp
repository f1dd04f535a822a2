/*
 * Seals and opens byte strings with AES-256-GCM and derives keys with PBKDF2-HMAC-SHA256, through
 * OpenSSL's EVP interface. Sealed data is the ciphertext with the tag behind it, and opening
 * splits it at the same place, so both sides must change together. A tag that does not match is an
 * ordinary answer (nullopt); a refusal by the library at any other step ends the process through
 * broken(). Each call makes and frees its own context.
 */
#include "vault/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/diag.hpp"

namespace telva::vault {

Key32::Key32(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// The bytes are drawn straight into the key, so no separate buffer is left to wipe.
Key32 Key32::random() {
  Key32 k;
  crypto::random_bytes(k.mutable_bytes());
  return k;
}

namespace cipher {
namespace {

// The cipher library failing on fixed-size inputs means the library itself is broken;
// nothing sealed may be produced then.
[[noreturn]] void broken(const char* what) {
  diag::write(diag::kVault, std::string("bibliothèque cryptographique défaillante : ") + what);
  std::abort();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) broken("EVP_CIPHER_CTX_new");
  return ctx;
}

// EVP update calls take int lengths. A length above INT_MAX / 2 (1073741823 with a 32-bit int)
// aborts before the cast could change its value.
int checked_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX / 2)) broken("longueur hors limite");
  return static_cast<int>(n);
}

}  // namespace

// A nonce must not be used twice under one key: GCM then loses both secrecy and authentication. A
// 5-byte plaintext gives 21 bytes, with the tag at offset 5.
Bytes aes256gcm_seal(const Key32& key, Nonce nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext) {
  auto ctx = new_ctx();
  // No IV length is set because OpenSSL's default for GCM is 12 bytes, the same as kNonceSize.
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1) {
    broken("EVP_EncryptInit_ex2");
  }
  int len = 0;
  // A null output pointer marks the bytes as associated data, which must go in before the
  // plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), checked_len(aad.size())) != 1) {
    broken("EVP_EncryptUpdate (aad)");
  }
  Bytes out(plaintext.size() + kTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          checked_len(plaintext.size())) != 1) {
      broken("EVP_EncryptUpdate");
    }
    written = len;
  }
  // GCM adds no padding, so this step writes nothing, but it completes the tag, which can only be
  // read afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    broken("EVP_EncryptFinal_ex");
  }
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) broken("longueur GCM");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    broken("EVP_CTRL_GCM_GET_TAG");
  }
  return out;
}

std::optional<Bytes> aes256gcm_open(const Key32& key, Nonce nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed) {
  // Exactly 16 bytes passes this test: it is the sealed form of an empty plaintext, a tag alone.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::size_t n = sealed.size() - kTagSize;
  auto ctx = new_ctx();
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1) {
    broken("EVP_DecryptInit_ex2");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), checked_len(aad.size())) != 1) {
    broken("EVP_DecryptUpdate (aad)");
  }
  Bytes out(n);
  int written = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), checked_len(n)) != 1) {
      broken("EVP_DecryptUpdate");
    }
    written = len;
  }
  // The tag is only read by the library; the cast follows its C signature.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
    broken("EVP_CTRL_GCM_SET_TAG");
  }
  // The tag is compared here, when `out` already holds decrypted bytes; they must not leave the
  // function unless this answers 1.
  const int ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len);
  if (ok != 1) {
    crypto::wipe(out);
    return std::nullopt;
  }
  return out;
}

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
      EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr), &EVP_KDF_free);
  if (!kdf) broken("EVP_KDF_fetch PBKDF2");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                 &EVP_KDF_CTX_free);
  if (!ctx) broken("EVP_KDF_CTX_new");
  std::uint64_t iter = iterations == 0 ? 1 : iterations;
  // pkcs5 = 1 turns off the lower bounds of SP 800-132 (salt and iteration minimums): the
  // stored envelope decides, whatever it holds.
  int pkcs5 = 1;
  // An empty span may have a null data pointer. This gives the library a real address instead,
  // while the length passed stays 0, so the byte is not used as input.
  static const std::uint8_t kEmpty[1] = {0};
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so iter, pkcs5, digest and both inputs must live
  // until EVP_KDF_derive returns. Length 0 for the digest name has OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          const_cast<std::uint8_t*>(password.empty() ? kEmpty : password.data()),
          password.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.empty() ? kEmpty : salt.data()),
          salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) broken("PBKDF2");
}

Key32 pbkdf2_sha256_key(std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  Key32 key;
  pbkdf2_sha256(password, salt, iterations, key.mutable_bytes());
  return key;
}

}  // namespace cipher
}  // namespace telva::vault
