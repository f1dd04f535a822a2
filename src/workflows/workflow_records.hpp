// Workflow records as they travel between the platform and the page. On the platform a
// personal workflow's title and content are sealed under the account key, a shared workflow's
// under the organisation key; every answer to the page carries them opened. The system keeps
// no workflow state of its own: each operation reads and writes the platform, and only the
// organisation slot of the unlocked vault is refilled by the listing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"
#include "shell/app_state.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::workflows {

using platform::WorkflowInfo;

inline constexpr std::string_view kUnreadablePersonalText = "🔒 (illisible)";
inline constexpr std::string_view kUnreadableSharedTitle = "🔒 Workflow partagé illisible";
inline constexpr std::string_view kNoOrganisation = "Ce compte n’appartient à aucune organisation.";
inline constexpr std::string_view kReopenTheList =
    "Clé de l’organisation indisponible : rouvre la liste des workflows.";
inline constexpr std::string_view kWorkflowNotFound = "workflow introuvable";
inline constexpr std::string_view kDraftTask = "tâche de rédaction";
inline constexpr std::string_view kKeyLoadingFailed =
    "clé partagée indisponible pour l'instant : ";

// What the commands on sealed workflows work with, checked in this order: the signed-in
// user's token ("non authentifié"), the unlocked vault ("conversations verrouillées"), the
// platform client (the device is enrolled).
struct SignedAccount {
  std::string token;
  vault::VaultHandle vault;
  std::shared_ptr<const platform::PlatformClient> platform;
};
Result<SignedAccount> require_signed_account(const shell::AppState& state);

// A personal title or content opened with the account key; a text that is not sealed passes
// unchanged (records from before encryption), one that does not open reads "🔒 (illisible)".
std::string open_personal_text(const vault::UnlockedVault& vault, std::string_view text);
WorkflowInfo open_workflow_texts(const vault::UnlockedVault& vault, WorkflowInfo record);
// A text sealed under the account key for a personal workflow, with a fresh nonce.
std::string seal_personal_text(const vault::UnlockedVault& vault, std::string_view text);

// The title trimmed of Unicode white space; the content stripped of line feeds (only those) at
// both ends.
std::string clean_title(std::string_view title);
std::string clean_content(std::string_view content);

// Stable, by the full lower-case mapping of the title compared as UTF-8 bytes.
void sort_workflows_by_title(std::vector<WorkflowInfo>& records);

// The account's own workflows opened, followed by the organisation's shared ones (the
// organisation key loaded first; its failure is written to standard error and the list goes
// on), sorted by title. A withdrawn shared workflow of this account is taken back as a
// personal one on the way.
Result<std::vector<WorkflowInfo>> list_workflows(const platform::PlatformClient& platform,
                                                 std::string_view token,
                                                 const vault::UnlockedVault& vault);

// Creates a personal workflow (title trimmed, content stripped, both sealed).
Result<WorkflowInfo> create_workflow(const platform::PlatformClient& platform,
                                     std::string_view token, const vault::UnlockedVault& vault,
                                     std::string_view title, std::string_view kind,
                                     std::string_view content);

// Updates a workflow: sealed under the organisation key when `shared` is true, under the
// account key otherwise. Guards included.
Result<WorkflowInfo> save_workflow_update(shell::AppState& state, std::string_view workflow_id,
                                          std::string_view title, std::string_view kind,
                                          std::string_view content, std::optional<bool> shared);

// DELETE /workflows/{id}; the reply's value is not used.
Status delete_workflow(const platform::PlatformClient& platform, std::string_view token,
                       std::string_view workflow_id);

// The draft request body: `kind` and each optional text, null when not given.
Json draft_request_body(std::string_view kind, const std::optional<std::string>& description,
                        const std::optional<std::string>& title,
                        const std::optional<std::string>& content,
                        const std::optional<std::string>& instruction);
// POST /workflows/draft (300 s); the platform's reply unchanged.
Result<Json> draft_workflow_task(const platform::PlatformClient& platform, std::string_view token,
                                 const Json& body);

// Takes a shared workflow back as a personal one: title and content sealed under the account
// key and sent to /workflows/{id}/unshare. A 404 counts as success.
Status unshare_with_personal_copy(const platform::PlatformClient& platform,
                                  std::string_view token, const vault::UnlockedVault& vault,
                                  std::string_view workflow_id, std::string_view title,
                                  std::string_view content);

// The records as the page reads them: a JSON array of the thirteen members each.
OJson write_workflow_list(const std::vector<WorkflowInfo>& records);

}  // namespace telva::workflows
