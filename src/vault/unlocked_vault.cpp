/*
 * Keeps the keys of an open account in memory and uses them to seal and open project content. Keys
 * form a chain: the account key opens a project's wrapped key, and the project key seals its
 * content and its files key. project_key is the entry to that chain and fills the cache that later
 * calls read. Each cache has its own mutex, and its accessors copy values in or out under it, so
 * callers never hold a reference into shared state.
 */
#include "vault/unlocked_vault.hpp"

#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva::vault {

UnlockedVault::UnlockedVault(const Key32& account_key)
    : account_key_(account_key), kid_(key_id(account_key)) {}

std::optional<Key32> UnlockedVault::cached_project_key(std::string_view project_id) const {
  std::lock_guard lock(project_keys_mu_);
  auto it = project_keys_.find(project_id);
  if (it == project_keys_.end()) return std::nullopt;
  return it->second;
}

void UnlockedVault::cache_project_key(std::string_view project_id, const Key32& key) const {
  std::lock_guard lock(project_keys_mu_);
  project_keys_.insert_or_assign(std::string(project_id), key);
}

// Erases the key only if it is still the one the caller means: a different key cached meanwhile
// has another check and stays.
void UnlockedVault::forget_project_key(std::string_view project_id,
                                       std::string_view key_check) const {
  std::lock_guard lock(project_keys_mu_);
  auto it = project_keys_.find(project_id);
  if (it != project_keys_.end() && project_key_check(it->second) == key_check) {
    project_keys_.erase(it);
  }
}

std::optional<OrgKeyCache> UnlockedVault::org_keys() const {
  std::lock_guard lock(org_keys_mu_);
  return org_keys_;
}

void UnlockedVault::set_org_keys(std::optional<OrgKeyCache> value) const {
  std::lock_guard lock(org_keys_mu_);
  org_keys_ = std::move(value);
}

std::optional<AccountKeypair> UnlockedVault::account_keypair() const {
  std::lock_guard lock(account_keypair_mu_);
  return account_keypair_;
}

void UnlockedVault::set_account_keypair(std::optional<AccountKeypair> value) const {
  std::lock_guard lock(account_keypair_mu_);
  account_keypair_ = std::move(value);
}

// The cache is asked first, so `wrapped_key` is ignored, even when absent, once the key is known.
// The lock is not held while opening; two threads may both unwrap the key, and the later store
// simply overwrites the earlier.
Result<Key32> project_key(const UnlockedVault& vault, std::string_view project_id,
                          const std::optional<std::string>& wrapped_key) {
  if (auto cached = vault.cached_project_key(project_id)) return *cached;
  if (!wrapped_key || !is_sealed_text(*wrapped_key)) return fail(std::string(kProjectNotEncrypted));
  auto opened = open_sealed(vault.account_key(), *wrapped_key, labels::project_key(project_id));
  if (!opened) return fail(opened.error());
  // The opened text is the key in Base64, so it is wiped on every way out, including a failed
  // decode.
  WipeOnExit wipe_text(*opened);
  auto key = decode_key32(*opened);
  if (!key) return fail(std::string(kUnreadableKey));
  vault.cache_project_key(project_id, *key);
  return key;
}

Result<std::string> seal_for_project(const UnlockedVault& vault, std::string_view project_id,
                                     const std::optional<std::string>& wrapped_key,
                                     std::string_view plaintext) {
  auto key = project_key(vault, project_id, wrapped_key);
  if (!key) return fail(key.error());
  return seal_text(*key, plaintext, labels::project_content(project_id));
}

std::string open_or_fallback(const UnlockedVault& vault, std::string_view project_id,
                             const std::optional<std::string>& wrapped_key, std::string_view value,
                             std::string_view fallback) {
  // Text without the sealed form is returned as is and needs no key; the fallback serves only
  // sealed values that do not open.
  if (!is_sealed_text(value)) return std::string(value);
  auto key = project_key(vault, project_id, wrapped_key);
  if (!key) return std::string(fallback);
  auto opened = open_sealed(*key, value, labels::project_content(project_id));
  if (!opened) return std::string(fallback);
  return std::move(*opened);
}

NewProjectKey create_project_key(const UnlockedVault& vault, std::string_view project_id) {
  const Key32 key = Key32::random();
  // Once cached, the key serves project_key calls for this id even when they pass no wrapped key.
  vault.cache_project_key(project_id, key);
  std::string text = key_text(key);
  WipeOnExit wipe_text(text);
  NewProjectKey out;
  out.id = std::string(project_id);
  out.key = key;
  out.wrapped_key = seal_text(vault.account_key(), text, labels::project_key(project_id));
  out.key_check = project_key_check(key);
  return out;
}

// The files key is sealed under the project key, not the account key, so whoever holds the project
// key can open it. `files_key` in the result is the key in readable form.
NewFilesKey create_files_key(const Key32& project_key, std::string_view project_id) {
  const Key32 files_key = Key32::random();
  NewFilesKey out;
  out.files_key = key_text(files_key);
  out.files_wrapped_key = seal_text(project_key, out.files_key, labels::files_key(project_id));
  out.files_key_check = files_key_check(files_key);
  return out;
}

Result<NewFilesKey> create_files_key(const UnlockedVault& vault, std::string_view project_id) {
  // No wrapped key is passed, so this succeeds only when the project key is already cached, for
  // instance after create_project_key; otherwise it fails with kProjectNotEncrypted.
  auto pkey = project_key(vault, project_id, std::nullopt);
  if (!pkey) return fail(pkey.error());
  return create_files_key(*pkey, project_id);
}

}  // namespace telva::vault
