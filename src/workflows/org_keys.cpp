#include "workflows/org_keys.hpp"

#include <limits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/routes.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::workflows {
namespace {

using platform::RouteId;
using vault::Key32;

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The stored key pair, checked: its private half opens, is a valid scalar and gives exactly
// the published public half.
Result<vault::AccountKeypair> read_stored_keypair(const Json& value,
                                                  const vault::UnlockedVault& vault) {
  auto reader = json::RecordReader::open(value, "StoredKeypair", {"public_key", "private_key"});
  if (!reader) return fail(std::string(kUnreadableKeypair) + reader.error());
  auto public_text = reader->string("public_key");
  if (!public_text) return fail(std::string(kUnreadableKeypair) + public_text.error());
  auto private_text = reader->string("private_key");
  if (!private_text) return fail(std::string(kUnreadableKeypair) + private_text.error());

  auto opened = vault::open_sealed(vault.account_key(), *private_text,
                                   vault::labels::kAccountPrivateKey);
  if (!opened) return fail(opened.error());
  vault::WipeOnExit wipe_opened(*opened);
  auto raw = base64::decode(*opened);
  if (!raw) return fail(std::string(kUnreadablePrivateKey));
  Bytes scalar_bytes = std::move(*raw);
  if (scalar_bytes.size() != p256::kScalarSize ||
      !p256::is_valid_scalar(
          std::span<const std::uint8_t, p256::kScalarSize>(scalar_bytes.data(), p256::kScalarSize))) {
    crypto::wipe(scalar_bytes);
    return fail(std::string(kInvalidPrivateKey));
  }
  vault::AccountKeypair pair;
  pair.private_scalar = Key32(
      std::span<const std::uint8_t, p256::kScalarSize>(scalar_bytes.data(), p256::kScalarSize));
  crypto::wipe(scalar_bytes);
  pair.public_key = p256::public_from_secret(pair.private_scalar);
  if (base64::encode(pair.public_key) != *public_text) {
    return fail(std::string(kInconsistentKeypair));
  }
  return pair;
}

// A new key pair, its private half sealed under the account key, stored on the platform.
Result<vault::AccountKeypair> create_keypair(const platform::PlatformClient& platform,
                                             std::string_view token,
                                             const vault::UnlockedVault& vault) {
  vault::AccountKeypair pair;
  pair.private_scalar = p256::random_scalar();
  pair.public_key = p256::public_from_secret(pair.private_scalar);
  std::string scalar_text = base64::encode(pair.private_scalar.bytes());
  vault::WipeOnExit wipe_text(scalar_text);
  const Json body{{"private_key", vault::seal_text(vault.account_key(), scalar_text,
                                                   vault::labels::kAccountPrivateKey)},
                  {"public_key", base64::encode(pair.public_key)}};
  auto put = org_route_request(platform, token, RouteId::keypair_put, {}, body);
  if (!put) return fail(put.error());
  return pair;
}

Result<vault::AccountKeypair> account_keypair(const platform::PlatformClient& platform,
                                              std::string_view token,
                                              const vault::UnlockedVault& vault) {
  if (auto cached = vault.account_keypair()) return std::move(*cached);
  auto stored = org_route_request(platform, token, RouteId::keypair_get);
  if (!stored) return fail(stored.error());
  auto pair = *stored ? read_stored_keypair(**stored, vault) : create_keypair(platform, token, vault);
  if (!pair) return fail(pair.error());
  vault.set_account_keypair(*pair);
  return pair;
}

std::int64_t version_of(const Json* value) {
  if (!value) return 0;
  auto v = json::as_i64(*value);
  return v ? *v : 0;
}

OrgInfo org_info_of(const Json& reply) {
  OrgInfo info;
  if (const Json* organization = member(reply, "organization")) {
    info.org_id = text_member(*organization, "id");
    info.name = text_member(*organization, "name");
  }
  info.role = text_member(reply, "role");
  info.version = version_of(member(reply, "version"));
  return info;
}

Json members_of(const Json& reply) {
  const Json* members = member(reply, "members");
  return members && members->is_array() ? *members : Json::array();
}

}  // namespace

Result<std::optional<Json>> org_route_request(const platform::PlatformClient& platform,
                                              std::string_view token, RouteId id,
                                              const std::vector<std::string>& ids,
                                              const std::optional<Json>& body) {
  auto path = platform::org_path(id, ids);
  if (!path) return fail(path.error());
  // A new organisation key or key pair that the platform answers 404 to was not stored: used
  // here, it would seal what nobody can open again. Those two read a 404 as a failure.
  const bool not_found_is_none = id != RouteId::org_keys_create && id != RouteId::keypair_put;
  return platform::org_request(platform, token, platform::route(id).method, *path, body,
                               not_found_is_none);
}

std::string org_key_check(const Key32& key) {
  return vault::key_digest_hex(vault::labels::kOrgKeyCheck, key);
}

std::string seal_for_org(const Key32& key, std::string_view text, std::string_view org_id,
                         std::int64_t version) {
  return vault::seal_text(key, text, vault::labels::org_workflow(org_id, version));
}

Result<std::string> open_for_org(const Key32& key, std::string_view sealed,
                                 std::string_view org_id, std::int64_t version) {
  return vault::open_sealed(key, sealed, vault::labels::org_workflow(org_id, version));
}

Result<std::string> reseal_shared_field(const Json& workflow, std::string_view field,
                                        const Key32& current_key, std::int64_t current_version,
                                        const Key32& new_key, std::int64_t new_version,
                                        std::string_view org_id) {
  auto opened = open_for_org(current_key, text_member(workflow, field), org_id, current_version);
  if (!opened) return fail(opened.error());
  vault::WipeOnExit wipe_opened(*opened);
  return seal_for_org(new_key, *opened, org_id, new_version);
}

Result<Key32> derive_share_key(const p256::Scalar& own, std::span<const std::uint8_t> other,
                               std::span<const std::uint8_t> epk,
                               std::span<const std::uint8_t> recipient, std::string_view org_id,
                               std::int64_t version) {
  auto x = p256::shared_x(own, other);
  if (!x) return fail(x.error());
  Bytes salt(epk.begin(), epk.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  const std::string info = vault::labels::org_key(org_id, version);
  Key32 key;
  if (auto derived = p256::hkdf_sha256(x->bytes(), salt, as_bytes(info), key.mutable_bytes());
      !derived) {
    return fail(derived.error());
  }
  return key;
}

Result<std::vector<Json>> build_key_shares(const Json& members, const Key32& org_key,
                                           std::string_view org_id, std::int64_t version,
                                           bool only_missing) {
  std::vector<Json> shares;
  if (!members.is_array()) return shares;
  std::string key_text = vault::key_text(org_key);
  vault::WipeOnExit wipe_key_text(key_text);
  const std::string label = vault::labels::org_key(org_id, version);
  for (const Json& m : members) {
    const Json* public_key = member(m, "public_key");
    if (!public_key || !public_key->is_string()) continue;
    if (only_missing && is_true(member(m, "has_share"))) continue;

    const p256::Scalar ephemeral = p256::random_scalar();
    auto recipient = p256::decode_public_key(public_key->get_ref<const std::string&>());
    if (!recipient) return fail(recipient.error());
    const Bytes epk = p256::public_from_secret(ephemeral);
    auto share_key = derive_share_key(ephemeral, recipient->point, epk, recipient->received,
                                      org_id, version);
    if (!share_key) return fail(share_key.error());
    const Json* username = member(m, "username");
    shares.push_back(Json{{"box", vault::seal_text(*share_key, key_text, label)},
                          {"epk", base64::encode(epk)},
                          {"public_key", *public_key},
                          {"username", username ? *username : Json(nullptr)}});
  }
  return shares;
}

std::optional<Key32> open_key_share(const Json& share, const vault::AccountKeypair& pair,
                                    const Json& key_check, std::string_view org_id,
                                    std::int64_t version) {
  const Json* epk_text = member(share, "epk");
  const Json* box = member(share, "box");
  if (!epk_text || !epk_text->is_string() || !box || !box->is_string()) return std::nullopt;
  auto epk = p256::decode_public_key(epk_text->get_ref<const std::string&>());
  if (!epk) return std::nullopt;
  auto share_key = derive_share_key(pair.private_scalar, epk->point, epk->received,
                                    pair.public_key, org_id, version);
  if (!share_key) return std::nullopt;
  auto opened = vault::open_sealed(*share_key, box->get_ref<const std::string&>(),
                                   vault::labels::org_key(org_id, version));
  if (!opened) return std::nullopt;
  vault::WipeOnExit wipe_opened(*opened);
  auto key = vault::decode_key32(*opened);
  if (!key) return std::nullopt;
  if (!key_check.is_string() || key_check.get_ref<const std::string&>() != org_key_check(*key)) {
    return std::nullopt;
  }
  return std::move(*key);
}

Result<OrgInfo> rotate_org_key(const platform::PlatformClient& platform, std::string_view token,
                               const vault::UnlockedVault& vault, const OrgInfo& current,
                               const Json& members, const std::optional<Key32>& current_key) {
  if (current.version == std::numeric_limits<std::int64_t>::max()) {
    return fail(std::string(kVersionOutOfRange));
  }
  const std::int64_t version = current.version + 1;
  const Key32 key = Key32::random();

  Json workflows = Json::array();
  if (current_key) {
    auto listed = org_route_request(platform, token, RouteId::shared_workflows_all);
    if (!listed) return fail(listed.error());
    if (*listed && (*listed)->is_array()) {
      for (const Json& w : **listed) {
        const Json* kv = member(w, "key_version");
        std::int64_t sealed_version = current.version;
        if (kv) {
          if (auto v = json::as_i64(*kv)) sealed_version = *v;
        }
        auto title = reseal_shared_field(w, "title", *current_key, sealed_version, key, version,
                                         current.org_id);
        if (!title) return fail(title.error());
        auto content = reseal_shared_field(w, "content", *current_key, sealed_version, key,
                                           version, current.org_id);
        if (!content) return fail(content.error());
        const Json* id = member(w, "id");
        const Json* updated_at = member(w, "updated_at");
        workflows.push_back(Json{{"content", std::move(*content)},
                                 {"id", id ? *id : Json(nullptr)},
                                 {"title", std::move(*title)},
                                 {"updated_at", updated_at ? *updated_at : Json(nullptr)}});
      }
    }
  }

  auto shares = build_key_shares(members, key, current.org_id, version, false);
  if (!shares) return fail(shares.error());
  const Json body{{"key_check", org_key_check(key)},
                  {"shares", Json(std::move(*shares))},
                  {"version", version},
                  {"workflows", std::move(workflows)}};
  auto posted = org_route_request(platform, token, RouteId::org_keys_create, {}, body);
  if (!posted) return fail(posted.error());

  OrgInfo next{current.org_id, current.name, current.role, version, key};
  vault.set_org_keys(next);
  return next;
}

Result<std::optional<OrgInfo>> load_org_keys(const platform::PlatformClient& platform,
                                             std::string_view token,
                                             const vault::UnlockedVault& vault) {
  vault.set_org_keys(std::nullopt);
  auto pair = account_keypair(platform, token, vault);
  if (!pair) return fail(pair.error());

  auto fetched = org_route_request(platform, token, RouteId::org_keys_get);
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return std::optional<OrgInfo>();  // no organisation
  const Json& reply = **fetched;

  OrgInfo info = org_info_of(reply);
  const Json* share = member(reply, "my_share");
  if (share && !share->is_null()) {
    const Json* check = member(reply, "key_check");
    info.key = open_key_share(*share, *pair, check ? *check : Json(nullptr), info.org_id,
                              info.version);
    if (!info.key) {
      // A share that does not open is useless: the platform drops it, and whoever holds the
      // key hands out a new one at their next listing.
      (void)org_route_request(platform, token, RouteId::org_key_share_delete);
    }
  }
  vault.set_org_keys(info);
  if (!info.key) return std::optional<OrgInfo>(std::move(info));

  const Json members = members_of(reply);
  if (is_true(member(reply, "rotation_needed"))) {
    auto rotated = rotate_org_key(platform, token, vault, info, members, info.key);
    if (!rotated) return fail(rotated.error());
    return std::optional<OrgInfo>(std::move(*rotated));
  }
  auto shares = build_key_shares(members, *info.key, info.org_id, info.version, true);
  if (!shares) return fail(shares.error());
  if (!shares->empty()) {
    auto posted = org_route_request(platform, token, RouteId::org_key_shares_add, {},
                           Json{{"shares", Json(std::move(*shares))}, {"version", info.version}});
    if (!posted) return fail(posted.error());
  }
  return std::optional<OrgInfo>(std::move(info));
}

}  // namespace telva::workflows
