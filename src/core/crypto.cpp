/*
 * Wraps OpenSSL's digest, comparison and cleansing calls and the kernel's getrandom. A digest
 * comes from one call, or piecewise through a context that its object owns from constructor to
 * destructor. When a digest call or the random source fails, the process aborts, so callers have
 * no error to check.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace telva::crypto {

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    // Only possible when the library itself is broken.
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex::encode(sha256(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) std::abort();
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver less than was asked, so the loop advances by what it returned: of 40
    // bytes, a first return of 32 leaves 8 to fetch at offset 32.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      static const char msg[] = "[telva-desk] générateur aléatoire du système indisponible\n";
      (void)!write(2, msg, sizeof msg - 1);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty inputs are equal, and are answered before their possibly null pointers reach the
  // comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace telva::crypto
