// The opened account key of the signed-in user and the project keys found under it, and the
// per-project sealing built on them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/result.hpp"
#include "vault/secret.hpp"

namespace telva::vault {

inline constexpr std::string_view kProjectNotEncrypted = "projet non chiffré";

// The account's organisation as the last loading of the organisation key found it.
struct OrgKeyCache {
  std::string org_id;
  std::string name;
  std::string role;
  std::int64_t version = 0;
  std::optional<Key32> key;  // the organisation key, when this account could open its share
};

// The account's key pair for the organisation key shares (P-256).
struct AccountKeypair {
  Bytes public_key;     // 65-byte uncompressed encoding
  Key32 private_scalar;  // 32 big-endian bytes
};

// Never changed in place except through its caches, each behind its own mutex: a new account
// key means a new vault object. Operations keep their own shared handle for as long as they
// run, so replacing the vault held by the application does not disturb them.
class UnlockedVault {
 public:
  explicit UnlockedVault(const Key32& account_key);
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;

  const std::string& kid() const { return kid_; }
  const Key32& account_key() const { return account_key_; }

  // The organisation slots, each behind its own mutex held only to copy or replace it. A
  // replaced key pair or key is wiped as it goes.
  std::optional<OrgKeyCache> org_keys() const;
  void set_org_keys(std::optional<OrgKeyCache> value) const;
  std::optional<AccountKeypair> account_keypair() const;
  void set_account_keypair(std::optional<AccountKeypair> value) const;

  // The project-key cache. Its mutex is held for one look-up or one insert only.
  std::optional<Key32> cached_project_key(std::string_view project_id) const;
  void cache_project_key(std::string_view project_id, const Key32& key) const;
  // Removes the project's cached key when it is still the one whose check is `key_check`
  // (a key the platform never received); any other key stays.
  void forget_project_key(std::string_view project_id, std::string_view key_check) const;

 private:
  const Key32 account_key_;
  const std::string kid_;
  mutable std::mutex project_keys_mu_;
  mutable std::map<std::string, Key32, std::less<>> project_keys_;
  mutable std::mutex org_keys_mu_;
  mutable std::optional<OrgKeyCache> org_keys_;
  mutable std::mutex account_keypair_mu_;
  mutable std::optional<AccountKeypair> account_keypair_;
};

using VaultHandle = std::shared_ptr<const UnlockedVault>;

// A new project key, cached in the vault before anything is sent.
struct NewProjectKey {
  std::string id;
  Key32 key;                // the project key itself, to seal with it at once
  std::string wrapped_key;  // sealed under the account key with the project-key label
  std::string key_check;
};

// A new files key, sealed under its project key; not cached.
struct NewFilesKey {
  std::string files_wrapped_key;
  std::string files_key_check;
  std::string files_key;  // text form, sent once in a request header
};

// The project's key: from the cache, else unwrapped from `wrapped_key` and cached.
// Errors: "projet non chiffré", the opening error of the wrapped key, "clé illisible".
Result<Key32> project_key(const UnlockedVault& vault, std::string_view project_id,
                          const std::optional<std::string>& wrapped_key);

// Seals a value of the project under its project key and the project-content label.
Result<std::string> seal_for_project(const UnlockedVault& vault, std::string_view project_id,
                                     const std::optional<std::string>& wrapped_key,
                                     std::string_view plaintext);

// Opens a value of the project; a value that is not sealed text passes through unchanged,
// and any failure gives `fallback`.
std::string open_or_fallback(const UnlockedVault& vault, std::string_view project_id,
                             const std::optional<std::string>& wrapped_key, std::string_view value,
                             std::string_view fallback);

NewProjectKey create_project_key(const UnlockedVault& vault, std::string_view project_id);

// A new files key sealed under the given project key.
NewFilesKey create_files_key(const Key32& project_key, std::string_view project_id);
// The same under the project key of the cache (made by create_project_key in the same vault).
Result<NewFilesKey> create_files_key(const UnlockedVault& vault, std::string_view project_id);

}  // namespace telva::vault
