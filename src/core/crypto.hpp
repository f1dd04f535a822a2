// Basic cryptographic tools on OpenSSL: SHA-256, the system random source, constant-time
// comparison and wiping. Ciphers and key derivations live beside the code that owns them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace telva::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces (a stream that is never held whole).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the object may not be updated afterwards.
  Digest finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Fills `out` from the system random source. A failure of that source is fatal: the process
// writes "générateur aléatoire du système indisponible" and aborts, since nothing that needs
// a key or a nonce may go on without one.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// Compares in time independent of where the inputs differ (the lengths are not secret).
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool equal_constant_time(std::string_view a, std::string_view b) {
  return equal_constant_time(as_bytes(a), as_bytes(b));
}

// Overwrites secret bytes in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }

}  // namespace telva::crypto
