/*
 * Makes signing keys, signature files and archives for update tests. Signatures come from
 * raw_sign; sign lays them out as minisign text, and sign_release calls it in the prehashed form
 * with a trusted comment built from version and platform. A key's public file and its signatures
 * carry the same key id, which is how one is matched to the other. make_tar_gz works apart from
 * the keys and returns the compressed bytes as a string, ready to be signed. A failing OpenSSL
 * call ends in a std::runtime_error.
 */
#include "support/release_signing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/encoding.hpp"
#include "shell/updater.hpp"
#include "shell/updater_signature.hpp"

namespace telva::testing {
namespace {

EVP_PKEY* pkey_of(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

std::string bytes_of(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

std::string blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2b-512 failed");
  }
  return bytes_of(out, len);
}

}  // namespace

ReleaseKey ReleaseKey::generate() {
  std::array<std::uint8_t, 8> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return generate_with_id(id);
}

// The id is stored as given and not derived from the key, so two different keys can carry the same
// id.
ReleaseKey ReleaseKey::generate_with_id(const std::array<std::uint8_t, 8>& key_id) {
  ReleaseKey k;
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) throw std::runtime_error("Ed25519 key generation failed");
  // Owned from here on, so the throw below does not leak the key. Copies of a ReleaseKey share
  // this one EVP_PKEY, and the last copy frees it.
  k.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  std::size_t len = k.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, k.public_.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("Ed25519 public key unavailable");
  }
  k.key_id_ = key_id;
  return k;
}

std::string ReleaseKey::public_key() const {
  // Tag, key id and public key make 2 + 8 + 32 = 42 bytes, which become 56 Base64 characters.
  std::string raw = "Ed" + bytes_of(key_id_.data(), key_id_.size()) +
                    bytes_of(public_.data(), public_.size());
  const std::string file = "untrusted comment: minisign public key " +
                           shell::minisign::key_id_text(key_id_) + "\n" + base64::encode(raw) +
                           "\n";
  // Base64 is applied twice: to the binary record inside the file, then to the whole file text.
  return base64::encode(file);
}

std::string ReleaseKey::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 hashes internally, so no digest is named, and the message has to go through the
  // one-shot EVP_DigestSign. A null ctx stops the chain at once, and EVP_MD_CTX_free accepts null.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_of(pkey_)) == 1 &&
                  EVP_DigestSign(ctx, sig, &len,
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
  return bytes_of(sig, len);
}

std::string ReleaseKey::sign(std::string_view data, bool prehashed,
                             std::string_view trusted_comment) const {
  const std::string signature = prehashed ? raw_sign(blake2b512(data)) : raw_sign(data);
  // Tag, key id and signature make 2 + 8 + 64 = 74 bytes. The tag's second letter tells a verifier
  // whether to hash the data first.
  const std::string line = std::string(prehashed ? "ED" : "Ed") +
                           bytes_of(key_id_.data(), key_id_.size()) + signature;
  // The global signature covers the 64 raw signature bytes followed by the comment text, without
  // the tag, the key id or the "trusted comment: " label. A changed comment therefore no longer
  // verifies.
  const std::string global = raw_sign(signature + std::string(trusted_comment));
  const std::string file = "untrusted comment: signature from a test key\n" +
                           base64::encode(line) + "\ntrusted comment: " +
                           std::string(trusted_comment) + "\n" + base64::encode(global) + "\n";
  return base64::encode(file);
}

std::string ReleaseKey::sign_release(std::string_view data, std::string_view version,
                                     std::string_view platform) const {
  const std::string v(version);
  const std::string p = platform.empty() ? shell::this_platform() : std::string(platform);
  // Version "1.2.0" on platform "p" gives file:telva-desk-1.2.0-p.tar.gz; the fields are separated
  // by tabs.
  return sign(data, true,
              "timestamp:1700000000\tfile:telva-desk-" + v + "-" + p + ".tar.gz\tversion:" + v +
                  "\tplatform:" + p);
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  // Returning n tells libarchive that the whole block was taken; a smaller count would mean a
  // partial write.
  auto on_write = [](struct archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, on_write, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("archive_write_open failed");
  }
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries' headers independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header records the length ahead of the content, so the size must be set before
        // the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A hard link is a regular-file entry that names a target; it gets no size and no content
        // of its own.
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Type::char_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Type::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      archive_entry_free(entry);
      archive_write_free(a);
      throw std::runtime_error("archive_write_header failed");
    }
    // For links, `data` is the target and already sits in the header, so only files write a body.
    if (e.type == TarEntry::Type::file && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing pushes the last compressed bytes through on_write, so `out` is complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace telva::testing
