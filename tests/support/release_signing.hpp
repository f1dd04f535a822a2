// Releases made at test time: an Ed25519 signing key whose public half and signatures are
// written in the minisign file formats (each file as one standard Base64 string, as the
// updater's settings and manifest carry them), and tar.gz archives built entry by entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telva::testing {

class ReleaseKey {
 public:
  // A new key; its 8-byte id is random unless given.
  static ReleaseKey generate();
  static ReleaseKey generate_with_id(const std::array<std::uint8_t, 8>& key_id);

  // Base64 of the public-key file.
  std::string public_key() const;
  // Base64 of a signature file of `data`: "ED" (over the BLAKE2b-512 digest) when
  // `prehashed`, else "Ed" (over the data itself).
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:release.tar.gz") const;
  // A release's signature, as scripts/release makes it: its trusted comment names the archive
  // and carries `version` and `platform` (default: this system's).
  std::string sign_release(std::string_view data, std::string_view version,
                           std::string_view platform = {}) const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::string raw_sign(std::string_view message) const;
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_{};
};

struct TarEntry {
  enum class Type { file, dir, symlink, hardlink, char_device, fifo };
  Type type = Type::file;
  std::string name;
  std::string data;  // a file's content, or a link's target
  unsigned mode = 0644;

  static TarEntry file(std::string name, std::string content, unsigned mode = 0644) {
    return {Type::file, std::move(name), std::move(content), mode};
  }
  static TarEntry dir(std::string name, unsigned mode = 0755) {
    return {Type::dir, std::move(name), {}, mode};
  }
  static TarEntry symlink(std::string name, std::string target) {
    return {Type::symlink, std::move(name), std::move(target), 0777};
  }
  static TarEntry hardlink(std::string name, std::string target) {
    return {Type::hardlink, std::move(name), std::move(target), 0644};
  }
};

// A gzip-compressed tar archive (pax format) holding the entries in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace telva::testing
