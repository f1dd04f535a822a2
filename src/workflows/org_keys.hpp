// The organisation key: 32 random bytes with a version, under which the members' shared
// workflows are sealed. It never travels in the clear: each member receives it as a share, a
// box sealed under a key derived (ECDH on P-256, then HKDF-SHA256) from a fresh ephemeral key
// pair and the member's public key. Each account has a key pair whose private half is sealed
// under the account key and kept on the platform beside the public half.
//
// Whoever holds the current key hands shares to the members who lack one, and replaces the
// key by a new version (re-sealing every shared workflow) when the platform asks for it. Both
// happen while the workflow list is built (load_org_keys). Every request goes through
// platform::org_request, where a 404 reads as no value (see org_route_request for the two
// exceptions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/routes.hpp"
#include "vault/secret.hpp"
#include "vault/unlocked_vault.hpp"
#include "workflows/key_agreement.hpp"

namespace telva::workflows {

inline constexpr std::string_view kUnreadableKeypair = "paire de clés illisible : ";
inline constexpr std::string_view kUnreadablePrivateKey = "clé privée illisible";
inline constexpr std::string_view kInvalidPrivateKey = "clé privée invalide";
inline constexpr std::string_view kInconsistentKeypair = "paire de clés incohérente";
inline constexpr std::string_view kVersionOutOfRange = "version de la clé de l’organisation invalide";

using OrgInfo = vault::OrgKeyCache;

// platform::org_request on a route of the table, identifiers placed in its path: no value for
// a 404, else the reply's JSON value or the platform's failure text. A 404 to a new key
// (POST /organization/keys) or a new key pair (PUT /account/keypair) is a failure instead.
Result<std::optional<Json>> org_route_request(const platform::PlatformClient& platform,
                                              std::string_view token, platform::RouteId id,
                                              const std::vector<std::string>& ids = {},
                                              const std::optional<Json>& body = std::nullopt);

// Lower-case hex SHA-256 of the key-check prefix followed by the 32 key bytes.
std::string org_key_check(const vault::Key32& key);

// A field of a shared workflow: the text sealed with the organisation key under the
// organisation-workflow label of (organisation id, version), with a fresh nonce.
std::string seal_for_org(const vault::Key32& key, std::string_view text, std::string_view org_id,
                         std::int64_t version);
// Opens such a field; the errors are those of a sealed text.
Result<std::string> open_for_org(const vault::Key32& key, std::string_view sealed,
                                 std::string_view org_id, std::int64_t version);

// The field of a shared workflow (as the platform lists it) opened with the current key under
// the label of its own version and sealed again with the new key under the new version. A
// missing field counts as the empty text; an opening failure is the error.
Result<std::string> reseal_shared_field(const Json& workflow, std::string_view field,
                                        const vault::Key32& current_key,
                                        std::int64_t current_version,
                                        const vault::Key32& new_key, std::int64_t new_version,
                                        std::string_view org_id);

// The key of one share: HKDF-SHA256 over the x-coordinate of own scalar × other point, with
// the epk bytes followed by the recipient's public-key bytes as salt and the organisation-key
// label of (organisation id, version) as info.
Result<vault::Key32> derive_share_key(const p256::Scalar& own, std::span<const std::uint8_t> other,
                                      std::span<const std::uint8_t> epk,
                                      std::span<const std::uint8_t> recipient,
                                      std::string_view org_id, std::int64_t version);

// One share entry {box, epk, public_key, username} per member whose `public_key` is a text
// (with `only_missing`, also skipping those whose `has_share` is true). A member whose key
// does not decode fails the whole list.
Result<std::vector<Json>> build_key_shares(const Json& members, const vault::Key32& org_key,
                                           std::string_view org_id, std::int64_t version,
                                           bool only_missing);

// Opens a share {epk, box} with the account's key pair; none when anything about it is wrong
// (unreadable, undecodable, not opening, or a key whose check differs from `key_check`).
std::optional<vault::Key32> open_key_share(const Json& share, const vault::AccountKeypair& pair,
                                           const Json& key_check, std::string_view org_id,
                                           std::int64_t version);

// A new key of the next version: the shared workflows re-sealed under it (when a current key
// is given), shares for every member with a public key, all posted in one request; then the
// vault's organisation slot holds it.
Result<OrgInfo> rotate_org_key(const platform::PlatformClient& platform, std::string_view token,
                               const vault::UnlockedVault& vault, const OrgInfo& current,
                               const Json& members,
                               const std::optional<vault::Key32>& current_key);

// Makes sure of the account key pair, reads the organisation and this account's share, and
// fills the vault's organisation slot; with the key, hands out missing shares or rotates the
// key when the platform asks. None when the account belongs to no organisation.
Result<std::optional<OrgInfo>> load_org_keys(const platform::PlatformClient& platform,
                                             std::string_view token,
                                             const vault::UnlockedVault& vault);

}  // namespace telva::workflows
