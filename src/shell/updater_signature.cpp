/*
 * Decodes Base64-wrapped minisign key and signature files into fixed-size arrays and checks
 * Ed25519 signatures with OpenSSL. Both readers take the same path: decode the whole file, split
 * it into lines, then decode the binary lines at an exact length before slicing them. verify takes
 * both results and the data, and checks the file's signature first, then the one over the trusted
 * comment. Reading a signature checks its shape alone, so the comment's fields mean nothing until
 * verify has succeeded.
 */
#include "shell/updater_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace telva::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file; a final line feed ends the last line, "\r\n" counts as a line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty text gives no line,
  // while "a\n\n" gives "a" and an empty one, so an extra blank line changes the count the readers
  // check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The text is copied by a person (the key file ends with a line end): white space around it
// is no part of the Base64.
Result<std::string> decode_file(std::string_view encoded) {
  auto bytes = base64::decode(text::trim_ascii(encoded));
  if (!bytes) return fail("Base64 invalide : " + bytes.error());
  return std::string(as_chars(*bytes));
}

Result<Bytes> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base64::decode(line);
  if (!bytes) return fail(std::string(what) + " : Base64 invalide : " + bytes.error());
  if (bytes->size() != size) {
    return fail(std::string(what) + " : " + std::to_string(bytes->size()) + " octets au lieu de " +
                std::to_string(size));
  }
  return bytes;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const Bytes& from, std::size_t offset) {
  // No bounds check here: the callers rely on the exact size enforced by decode_line, 10 + 32 = 42
  // bytes for a key and 10 + 64 = 74 for a signature.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& sig, std::span<const std::uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself, which also requires the one-shot
  // EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // A negative return reports an error other than a mismatch; comparing with 1 keeps it from
  // counting as a match.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != out.size()) {
    return fail("empreinte BLAKE2b indisponible");
  }
  return out;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte, the most significant one, to the first: an id stored as 01 02 … 08
  // prints as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 0xF];
  }
  return out;
}

std::vector<std::string_view> comment_fields(std::string_view comment, std::string_view name) {
  std::vector<std::string_view> values;
  for (;;) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // The colon must follow the name directly, so "versions:2" is no match for "version".
    // "version:" yields an empty value, and repeated fields are all returned, leaving the choice
    // to the caller.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      values.push_back(field.substr(name.size() + 1));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return values;
}

Result<PublicKey> read_public_key(std::string_view encoded) {
  auto file = decode_file(encoded);
  if (!file) return fail(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("fichier de clé publique mal formé (deux lignes attendues, la première « " +
                std::string(kUntrusted) + "… »)");
  }
  auto raw = decode_line(lines[1], 42, "clé");
  if (!raw) return fail(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("algorithme de clé non pris en charge");
  PublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

Result<Signature> read_signature(std::string_view encoded) {
  auto file = decode_file(encoded);
  if (!file) return fail(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) ||
      !lines[2].starts_with(kTrusted)) {
    return fail("fichier de signature mal formé");
  }
  auto raw = decode_line(lines[1], 74, "signature");
  if (!raw) return fail(raw.error());
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail("algorithme de signature non pris en charge");
  }
  copy_to(sig.key_id, *raw, 2);
  copy_to(sig.signature, *raw, 10);
  // Copied because the lines are views into the local decoded file. The prefix is dropped since
  // the second signature covers the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64, "signature du commentaire");
  if (!global) return fail(global.error());
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

Status verify(const PublicKey& key, const Signature& signature,
              std::span<const std::uint8_t> data) {
  // Compared first to give a precise message for a wrong key; the id proves nothing by itself, the
  // signature checks below decide.
  if (signature.key_id != key.key_id) {
    return fail("signée avec une autre clé (" + key_id_text(signature.key_id) + " au lieu de " +
                key_id_text(key.key_id) + ")");
  }
  bool ok = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail(digest.error());
    ok = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    ok = ed25519_verify(key.key, signature.signature, data);
  }
  if (!ok) return fail("la signature ne correspond pas au fichier");

  // Rebuilds the message of the second signature: the 64 signature bytes, then the comment. This
  // ties the comment to this archive's signature, so one moved over from another release fails
  // here.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                           signature.signature.end());
  const auto comment = as_bytes(signature.trusted_comment);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, signed_comment)) {
    return fail("le commentaire de confiance de la signature a été modifié");
  }
  return {};
}

}  // namespace telva::shell::minisign
