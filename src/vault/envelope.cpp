/*
 * Wraps the account key under two secrets, the passphrase and a recovery code, and turns the
 * resulting envelope into JSON and back. Either secret opens the envelope alone, since each has
 * its own salt, iteration count and sealed copy of the same key. Wrapping and unwrapping must
 * prepare a secret identically (trimmed passphrase, normalized code) and use the same label, or a
 * correct secret would no longer open its copy. Unwrapping reads the iteration counts from the
 * envelope, so the constants can change without locking out existing envelopes.
 */
#include "vault/envelope.hpp"

#include <array>
#include <limits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "vault/cipher.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {
namespace {

constexpr std::size_t kSaltSize = 16;

// Accepts whole numbers only: 4294967295 passes, 4294967296 and -1 are refused with their value in
// the message, and a fraction or a string is reported as a wrong type.
Result<std::uint32_t> read_u32(const json::RecordReader& r, std::string_view field) {
  const Json* v = r.get(field);
  if (!v) return fail("missing field `" + std::string(field) + "`");
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > kMax) return fail("invalid value: integer `" + std::to_string(u) + "`, expected u32");
    return static_cast<std::uint32_t>(u);
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > kMax) {
      return fail("invalid value: integer `" + std::to_string(i) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(i);
  }
  return fail(json::invalid_type(*v, "u32"));
}

// Reads each field in declared order; the first problem is the answer.
#define TELVA_READ(target, expr)          \
  do {                                    \
    auto r_ = (expr);                     \
    if (!r_) return fail(r_.error());     \
    target = std::move(*r_);              \
  } while (0)

}  // namespace

// The key names must stay the same as those in read_envelope, which requires all nine.
Json envelope_to_json(const Envelope& e) {
  Json j = Json::object();
  j["v"] = e.v;
  j["kid"] = e.kid;
  j["kdf"] = e.kdf;
  j["iter"] = e.iter;
  j["salt"] = e.salt;
  j["mk"] = e.mk;
  j["rec_iter"] = e.rec_iter;
  j["rec_salt"] = e.rec_salt;
  j["rec_mk"] = e.rec_mk;
  return j;
}

Result<Envelope> read_envelope(const Json& value) {
  auto reader = json::RecordReader::open(
      value, "Envelope", {"v", "kid", "kdf", "iter", "salt", "mk", "rec_iter", "rec_salt", "rec_mk"});
  if (!reader) return fail(reader.error());
  const auto& r = *reader;
  Envelope e;
  // The macro returns from this function at the first failure, so when both "iter" and "salt" are
  // bad, the error is about "iter".
  TELVA_READ(e.v, read_u32(r, "v"));
  TELVA_READ(e.kid, r.string("kid"));
  TELVA_READ(e.kdf, r.string("kdf"));
  TELVA_READ(e.iter, read_u32(r, "iter"));
  TELVA_READ(e.salt, r.string("salt"));
  TELVA_READ(e.mk, r.string("mk"));
  TELVA_READ(e.rec_iter, read_u32(r, "rec_iter"));
  TELVA_READ(e.rec_salt, r.string("rec_salt"));
  TELVA_READ(e.rec_mk, r.string("rec_mk"));
  return e;
}

Result<Envelope> key_response_from_value(const Json& value) {
  auto reader = json::RecordReader::open(value, "KeyResponse", {"envelope"});
  if (!reader) return fail(reader.error());
  auto inner = reader->value("envelope");
  if (!inner) return fail(inner.error());
  return read_envelope(*inner);
}

#undef TELVA_READ

// With 31 symbols in the alphabet, byte 0 and byte 31 both give "A", and byte 255 gives "H" (255 -
// 8 * 31 = 7). The result has 24 symbols and 5 hyphens, 29 characters in all.
std::string recovery_code_from_bytes(std::span<const std::uint8_t, kRecoverySymbols> bytes) {
  std::string code;
  code.reserve(kRecoverySymbols + kRecoverySymbols / 4 - 1);
  for (std::size_t i = 0; i < kRecoverySymbols; ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kRecoveryAlphabet[bytes[i] % kRecoveryAlphabet.size()];
  }
  return code;
}

std::string generate_recovery_code() {
  std::array<std::uint8_t, kRecoverySymbols> bytes{};
  crypto::random_bytes(bytes);
  std::string code = recovery_code_from_bytes(bytes);
  // The code can be computed again from these bytes, so they are as secret as the code itself.
  crypto::wipe(bytes.data(), bytes.size());
  return code;
}

// Lets a code be typed in lower case, with spaces or without hyphens: "abcd-ef2 " becomes
// "ABCDEF2". Input without ASCII letters or digits gives an empty string.
std::string normalize_recovery_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch >= 'a' && ch <= 'z') {
      out += static_cast<char>(ch - 'a' + 'A');
    } else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      out += ch;
    }
  }
  return out;
}

WrappedKey wrap_master_key(const Key32& account_key, std::string_view secret,
                           std::uint32_t iterations) {
  std::array<std::uint8_t, kSaltSize> salt{};
  crypto::random_bytes(salt);
  const Key32 wrapping = cipher::pbkdf2_sha256_key(as_bytes(secret), salt, iterations);
  std::string text = key_text(account_key);
  // Declared after `text`, so it is destroyed first, while the string still exists, and only once
  // seal_text has read it.
  WipeOnExit wipe_text(text);
  return WrappedKey{base64::encode(salt), seal_text(wrapping, text, labels::kAccountKey)};
}

NewEnvelope create_vault_envelope(const Key32& account_key, std::string_view passphrase) {
  std::string code = generate_recovery_code();
  SecretText written = SecretText::take(code);
  // The key is derived from the code without its hyphens, as unwrap_master_key will see it; the
  // user receives the written form.
  std::string normalized = normalize_recovery_code(written.view());
  WipeOnExit wipe_normalized(normalized);

  auto by_passphrase = wrap_master_key(account_key, text::trim(passphrase), kPassphraseIterations);
  auto by_code = wrap_master_key(account_key, normalized, kRecoveryIterations);

  Envelope e;
  e.v = 1;
  e.kid = key_id(account_key);
  e.kdf = std::string(kKdfName);
  // Must be the count passed to wrap_master_key above, because opening derives the key again from
  // the stored number. The same holds for rec_iter.
  e.iter = kPassphraseIterations;
  e.salt = std::move(by_passphrase.salt);
  e.mk = std::move(by_passphrase.sealed);
  e.rec_iter = kRecoveryIterations;
  e.rec_salt = std::move(by_code.salt);
  e.rec_mk = std::move(by_code.sealed);
  return NewEnvelope{std::move(e), std::move(written)};
}

NewAccountKey generate_master_key_and_envelope(std::string_view passphrase) {
  const Key32 key = Key32::random();
  auto made = create_vault_envelope(key, passphrase);
  return NewAccountKey{std::move(made.envelope), key, std::move(made.recovery_code)};
}

// Picks the salt, sealed key and iteration count of one mode together; mixing the two sets would
// derive a key that opens nothing.
Result<Key32> unwrap_master_key(const Envelope& envelope, std::string_view secret,
                                UnwrapMode mode) {
  const bool by_passphrase = mode == UnwrapMode::passphrase;
  std::string prepared =
      by_passphrase ? std::string(text::trim(secret)) : normalize_recovery_code(secret);
  WipeOnExit wipe_prepared(prepared);
  const std::string& salt_text = by_passphrase ? envelope.salt : envelope.rec_salt;
  const std::string& wrapped = by_passphrase ? envelope.mk : envelope.rec_mk;
  const std::uint32_t iterations = by_passphrase ? envelope.iter : envelope.rec_iter;

  auto salt = base64::decode(salt_text);
  if (!salt) return fail(std::string(kUnreadableEnvelope));
  const Key32 derived = cipher::pbkdf2_sha256_key(as_bytes(prepared), *salt, iterations);
  auto opened = open_sealed(derived, wrapped, labels::kAccountKey);
  // Every failure to open is reported as a wrong secret, so an altered sealed key reads the same
  // as a mistyped passphrase.
  if (!opened) {
    return fail(std::string(by_passphrase ? kWrongPassphrase : kWrongRecoveryCode));
  }
  WipeOnExit wipe_opened(*opened);
  auto key = decode_key32(*opened);
  if (!key) return fail(std::string(kUnreadableKey));
  // A key that opens correctly must still be the one the envelope names: this catches a `kid` and
  // a sealed key that do not belong together.
  if (key_id(*key) != envelope.kid) return fail(std::string(kInconsistentKey));
  return key;
}

}  // namespace telva::vault
