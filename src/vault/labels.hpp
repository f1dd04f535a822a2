// Context labels: the associated data of every sealed value and the prefixes of the key
// digests. Stored values and the platform's `kid` / `key_check` values depend on these exact
// bytes, so they never change once data exists.
//
// Every fixed text has the form "telva/<role>:" where <role> holds no ":". No fixed text is
// therefore a prefix of another, and a label made of a fixed text followed by an id can never
// equal another role's label, whatever the id holds. The organisation labels put the key
// version (decimal, no ":") before the organisation id, so (id, version) pairs cannot collide.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace telva::vault::labels {

// Associated data of the account key's text form sealed under the passphrase key and under
// the recovery key (the same label for both).
inline constexpr std::string_view kAccountKey = "telva/account-key:";
// Digest prefix of the account key's identifier (`kid`).
inline constexpr std::string_view kKeyId = "telva/key-id:";
// Associated data of a project key sealed under the account key; followed by the project id.
inline constexpr std::string_view kProjectKey = "telva/project-key:";
// Digest prefix of a project key's `key_check`.
inline constexpr std::string_view kProjectKeyCheck = "telva/project-key-check:";
// Associated data of every value sealed under a project key; followed by the project id.
inline constexpr std::string_view kProjectContent = "telva/project-content:";
// Associated data of a files key sealed under its project key; followed by the project id.
inline constexpr std::string_view kFilesKey = "telva/files-key:";
// Digest prefix of a files key's `files_key_check`.
inline constexpr std::string_view kFilesKeyCheck = "telva/files-key-check:";
// Associated data of a personal workflow's title and content sealed under the account key.
inline constexpr std::string_view kPersonalWorkflow = "telva/workflow:";
// Associated data of the account key pair's private half sealed under the account key.
inline constexpr std::string_view kAccountPrivateKey = "telva/account-private-key:";
// Organisation key shares (associated data and key-derivation info); followed by the key
// version, ":" and the organisation id.
inline constexpr std::string_view kOrgKey = "telva/org-key:";
// Fields of shared workflows under the organisation key; followed by version, ":" and id.
inline constexpr std::string_view kOrgWorkflow = "telva/org-workflow:";
// Digest prefix of an organisation key's check.
inline constexpr std::string_view kOrgKeyCheck = "telva/org-key-check:";

// Associated data of the recovery code of a passphrase change not yet settled, sealed under
// the account key; followed by the digest of the envelope sent.
inline constexpr std::string_view kPendingRecoveryCode = "telva/pending-recovery-code:";

// Every fixed text above, for the checks that keep them distinct and prefix-free.
inline constexpr std::array<std::string_view, 13> kAllFixed = {
    kAccountKey,   kKeyId,         kProjectKey,        kProjectKeyCheck,
    kProjectContent, kFilesKey,    kFilesKeyCheck,     kPersonalWorkflow,
    kAccountPrivateKey, kOrgKey,   kOrgWorkflow,       kOrgKeyCheck,
    kPendingRecoveryCode,
};

std::string project_key(std::string_view project_id);
std::string project_content(std::string_view project_id);
std::string files_key(std::string_view project_id);
std::string org_key(std::string_view org_id, std::int64_t version);
std::string org_workflow(std::string_view org_id, std::int64_t version);

}  // namespace telva::vault::labels
