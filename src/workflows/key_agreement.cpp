#include "workflows/key_agreement.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/crypto.hpp"

namespace telva::workflows::p256 {
namespace {

// The order of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kScalarSize> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr const char* kCurveName = "prime256v1";
constexpr std::string_view kAgreementFailed = "échange de clés impossible";

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

// Failures that only a broken library can cause: nothing sensible can go on.
[[noreturn]] void library_broken() { std::abort(); }

GroupPtr new_group() {
  GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) library_broken();
  return g;
}

Bytes encode_uncompressed(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  Bytes out(kUncompressedSize);
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx) != kUncompressedSize) {
    library_broken();
  }
  return out;
}

SecretBnPtr scalar_bn(const Scalar& scalar) {
  SecretBnPtr bn(BN_secure_new());
  if (!bn || !BN_bin2bn(scalar.data(), static_cast<int>(kScalarSize), bn.get())) library_broken();
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The compact form names the point whose y is the smaller of y and p - y.
Status take_smaller_root(const EC_GROUP* group, EC_POINT* point, BN_CTX* ctx) {
  BnPtr p(BN_new()), x(BN_new()), y(BN_new()), other(BN_new());
  if (!p || !x || !y || !other) library_broken();
  if (!EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) ||
      !EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) ||
      !BN_sub(other.get(), p.get(), y.get())) {
    return fail(std::string(kInvalidPublicKey));
  }
  if (BN_cmp(y.get(), other.get()) > 0 && !EC_POINT_invert(group, point, ctx)) {
    return fail(std::string(kInvalidPublicKey));
  }
  return {};
}

PkeyPtr pkey_from(const Bytes& public_point, const BIGNUM* private_scalar) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) library_broken();
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                        public_point.size()) ||
      (private_scalar &&
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar))) {
    return nullptr;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  const int selection = private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return nullptr;
  return PkeyPtr(raw);
}

}  // namespace

bool is_valid_scalar(std::span<const std::uint8_t, kScalarSize> bytes) {
  const bool zero = std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
  const bool below_order =
      std::lexicographical_compare(bytes.begin(), bytes.end(), kOrder.begin(), kOrder.end());
  return !zero && below_order;
}

Scalar random_scalar() {
  Scalar s;
  do {
    crypto::random_bytes(s.mutable_bytes());
  } while (!is_valid_scalar(s.bytes()));
  return s;
}

Bytes public_from_secret(const Scalar& scalar) {
  const GroupPtr group = new_group();
  BnCtxPtr ctx(BN_CTX_secure_new());
  PointPtr point(EC_POINT_new(group.get()));
  if (!ctx || !point) library_broken();
  const SecretBnPtr k = scalar_bn(scalar);
  if (!EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get())) {
    library_broken();
  }
  return encode_uncompressed(group.get(), point.get(), ctx.get());
}

Result<Bytes> decode_point(std::span<const std::uint8_t> encoded) {
  const bool uncompressed = encoded.size() == kUncompressedSize && encoded[0] == 0x04;
  const bool compressed = encoded.size() == 33 && (encoded[0] == 0x02 || encoded[0] == 0x03);
  const bool compact = encoded.size() == 33 && encoded[0] == 0x05;
  if (!uncompressed && !compressed && !compact) return fail(std::string(kInvalidPublicKey));

  Bytes input(encoded.begin(), encoded.end());
  if (compact) input[0] = 0x02;  // either root: the smaller one is taken below
  const GroupPtr group = new_group();
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr point(EC_POINT_new(group.get()));
  if (!ctx || !point) library_broken();
  if (EC_POINT_oct2point(group.get(), point.get(), input.data(), input.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), point.get()) ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1) {
    return fail(std::string(kInvalidPublicKey));
  }
  if (compact) {
    if (auto smaller = take_smaller_root(group.get(), point.get(), ctx.get()); !smaller) {
      return fail(smaller.error());
    }
  }
  return encode_uncompressed(group.get(), point.get(), ctx.get());
}

Result<PublicKey> decode_public_key(std::string_view base64_text) {
  auto raw = base64::decode(base64_text);
  if (!raw) return fail(std::string(kUnreadablePublicKey));
  auto point = decode_point(*raw);
  if (!point) return fail(point.error());
  return PublicKey{std::move(*point), std::move(*raw)};
}

Result<vault::Key32> shared_x(const Scalar& scalar, std::span<const std::uint8_t> peer_point) {
  if (!is_valid_scalar(scalar.bytes())) return fail(std::string(kAgreementFailed));
  auto peer_bytes = decode_point(peer_point);
  if (!peer_bytes) return fail(peer_bytes.error());

  const SecretBnPtr k = scalar_bn(scalar);
  const PkeyPtr own = pkey_from(public_from_secret(scalar), k.get());
  const PkeyPtr peer = pkey_from(*peer_bytes, nullptr);
  if (!own || !peer) return fail(std::string(kAgreementFailed));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t size = kScalarSize;
  vault::Key32 x;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), x.mutable_bytes().data(), &size) != 1 || size != kScalarSize) {
    return fail(std::string(kAgreementFailed));
  }
  return x;
}

Status hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return fail(std::string(kAgreementFailed));
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers in its parameter records; it only reads them.
  auto bytes = [](std::span<const std::uint8_t> s) {
    static std::uint8_t empty = 0;
    return s.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(s.data());
  };
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    crypto::wipe(out.data(), out.size());
    return fail(std::string(kAgreementFailed));
  }
  return {};
}

}  // namespace telva::workflows::p256
