/*
 * Moves workflow records between the platform, where titles and contents are sealed, and callers,
 * who get them opened. Text going out is cleaned, then sealed; text coming back is opened, or
 * replaced by a placeholder when that fails. Personal records use the vault's account key, shared
 * ones the organisation key held in the vault, which list_workflows loads before it reads shared
 * records; save_workflow_update only reads that key and fails when it is absent. The listing can
 * also write: it takes back shared workflows that their author withdrew.
 */
#include "workflows/workflow_records.hpp"

#include <algorithm>

#include "core/diag.hpp"
#include "core/text.hpp"
#include "platform/operations.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "shell/guards.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"
#include "workflows/org_keys.hpp"

namespace telva::workflows {
namespace {

using platform::RouteId;


// The organisation's shared workflows opened with the cached key, or none when the listing
// cannot be had (the list then shows the account's own workflows alone).
std::optional<std::vector<WorkflowInfo>> shared_workflows(const platform::PlatformClient& platform,
                                                          std::string_view token,
                                                          const vault::UnlockedVault& vault,
                                                          const OrgInfo& org) {
  // Two layers come back: a failed request yields no list, while a request answered with nothing
  // yields an empty one.
  auto listed = org_route_request(platform, token, RouteId::shared_workflows, {});
  if (!listed) return std::nullopt;
  if (!*listed) return std::vector<WorkflowInfo>{};
  if (!(*listed)->is_array()) return std::nullopt;
  std::vector<WorkflowInfo> records;
  for (const Json& value : **listed) {
    auto record = platform::workflow_info_from_value(value);
    // One malformed record gives up the whole shared list rather than showing part of it.
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }

  std::vector<WorkflowInfo> out;
  for (WorkflowInfo& w : records) {
    w.shared = true;
    // The version is an input to the opening and has to be the one used for sealing; a record that
    // names none is tried with the current one.
    const std::int64_t version = w.key_version.value_or(org.version);
    auto title = open_for_org(*org.key, w.title, org.org_id, version);
    auto content = open_for_org(*org.key, w.content, org.org_id, version);
    // Both texts must open. If just one fails, the title becomes the placeholder and the content
    // is emptied, so sealed text is not passed on as if it were readable.
    if (!title || !content) {
      w.title = std::string(kUnreadableSharedTitle);
      w.content.clear();
      w.unreadable = true;
    } else if (w.mine && w.withdrawn && !w.unreadable) {
      // Withdrawn from the organisation by its author: it becomes theirs again.
      if (!unshare_with_personal_copy(platform, token, vault, w.id, *title, *content)) {
        continue;  // left out; the next listing tries again
      }
      // Reached once the platform has accepted the personal copy; the fields now drop what tied
      // the record to the organisation, including the shared flag set at the top of the loop.
      w.title = std::move(*title);
      w.content = std::move(*content);
      w.shared = false;
      w.withdrawn = false;
      w.key_version.reset();
      w.author.reset();
    } else {
      w.title = std::move(*title);
      w.content = std::move(*content);
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Each guard returns its own error, so the first one that fails decides the message. The result
// owns the token and holds the vault and client handles, which lets a caller use references into
// it for as long as it keeps the object.
Result<SignedAccount> require_signed_account(const shell::AppState& state) {
  auto token = shell::require_token(state);
  if (!token) return fail(token.error());
  auto vault = shell::require_unlocked_vault(state);
  if (!vault) return fail(vault.error());
  auto platform = shell::require_platform(state);
  if (!platform) return fail(platform.error());
  return SignedAccount{std::move(*token), std::move(*vault), std::move(*platform)};
}

std::string open_personal_text(const vault::UnlockedVault& vault, std::string_view text) {
  if (!vault::is_sealed_text(text)) return std::string(text);
  // Keep this label the same as the one in seal_personal_text: both sides of the pair name it.
  auto opened = vault::open_sealed(vault.account_key(), text, vault::labels::kPersonalWorkflow);
  // A placeholder instead of an error keeps one damaged record from failing a whole listing.
  if (!opened) return std::string(kUnreadablePersonalText);
  return std::move(*opened);
}

WorkflowInfo open_workflow_texts(const vault::UnlockedVault& vault, WorkflowInfo record) {
  record.title = open_personal_text(vault, record.title);
  record.content = open_personal_text(vault, record.content);
  return record;
}

std::string seal_personal_text(const vault::UnlockedVault& vault, std::string_view text) {
  return vault::seal_text(vault.account_key(), text, vault::labels::kPersonalWorkflow);
}

std::string clean_title(std::string_view title) { return std::string(text::trim(title)); }

std::string clean_content(std::string_view content) {
  const std::size_t first = content.find_first_not_of('\n');
  // Content that is empty or made of line feeds alone ends here, before npos could enter the
  // length below. Otherwise "\n\na\n b\n" has first 2 and last 5, giving the 4 characters "a\n b".
  if (first == std::string_view::npos) return {};
  const std::size_t last = content.find_last_not_of('\n');
  return std::string(content.substr(first, last - first + 1));
}

void sort_workflows_by_title(std::vector<WorkflowInfo>& records) {
  std::vector<std::pair<std::string, WorkflowInfo>> keyed;
  keyed.reserve(records.size());
  // The key is computed once per record, not at each comparison; std::move is just a cast here, so
  // the title is still intact when to_lower reads it.
  for (auto& r : records) keyed.emplace_back(text::to_lower(r.title), std::move(r));
  // Stability matters for equal titles: list_workflows appends shared records after personal ones,
  // and that order survives.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, WorkflowInfo>::first);
  for (std::size_t i = 0; i < keyed.size(); ++i) records[i] = std::move(keyed[i].second);
}

Result<std::vector<WorkflowInfo>> list_workflows(const platform::PlatformClient& platform,
                                                 std::string_view token,
                                                 const vault::UnlockedVault& vault) {
  auto own = platform::fetch_workflows(platform, token);
  if (!own) return fail(own.error());
  std::vector<WorkflowInfo> records;
  records.reserve(own->size());
  for (auto& w : *own) records.push_back(open_workflow_texts(vault, std::move(w)));

  if (auto loaded = load_org_keys(platform, token, vault); !loaded) {
    diag::write(diag::kOrganisation, std::string(kKeyLoadingFailed) + loaded.error());
  }
  // Read after the loading attempt, whether or not it succeeded: a key that is in the vault is
  // used even if loading just failed.
  const auto org = vault.org_keys();
  if (org && org->key) {
    if (auto shared = shared_workflows(platform, token, vault, *org)) {
      std::ranges::move(*shared, std::back_inserter(records));
    }
  }
  sort_workflows_by_title(records);
  return records;
}

Result<WorkflowInfo> create_workflow(const platform::PlatformClient& platform,
                                     std::string_view token, const vault::UnlockedVault& vault,
                                     std::string_view title, std::string_view kind,
                                     std::string_view content) {
  const std::string sealed_title = seal_personal_text(vault, clean_title(title));
  const std::string sealed_content = seal_personal_text(vault, clean_content(content));
  platform::RouteArgs args;
  args.body = Json{{"content", sealed_content}, {"kind", kind}, {"title", sealed_title}};
  auto created = platform::call_route(platform, RouteId::workflow_create, token, args,
                                      platform::read_workflow_info);
  if (!created) return fail(created.error());
  return open_workflow_texts(vault, std::move(*created));
}

Result<WorkflowInfo> save_workflow_update(shell::AppState& state, std::string_view workflow_id,
                                          std::string_view title, std::string_view kind,
                                          std::string_view content, std::optional<bool> shared) {
  auto account = require_signed_account(state);
  if (!account) return fail(account.error());
  const auto& [token, vault, client] = *account;
  const std::string clean_t = clean_title(title);
  const std::string clean_c = clean_content(content);

  // An absent flag is handled like false, as a personal workflow.
  if (!shared.value_or(false)) {
    auto patched = platform::patch_workflow(*client, token, workflow_id,
                                            seal_personal_text(*vault, clean_t), kind,
                                            seal_personal_text(*vault, clean_c));
    if (!patched) return fail(patched.error());
    return open_workflow_texts(*vault, std::move(*patched));
  }

  const auto org = vault->org_keys();
  if (!org) return fail(std::string(kNoOrganisation));
  // The organisation is known but its key is not loaded; list_workflows loads it, hence the advice
  // to reopen the list.
  if (!org->key) return fail(std::string(kReopenTheList));
  // One snapshot of org supplies the key, the sealing version and key_version. They must agree,
  // because a later listing opens the texts with the key_version stored in the record.
  const Json body{{"content", seal_for_org(*org->key, clean_c, org->org_id, org->version)},
                  {"key_version", org->version},
                  {"kind", kind},
                  {"title", seal_for_org(*org->key, clean_t, org->org_id, org->version)}};
  auto reply = org_route_request(*client, token, RouteId::shared_workflow_update,
                        {std::string(workflow_id)}, body);
  if (!reply) return fail(reply.error());
  if (!*reply) return fail(std::string(kWorkflowNotFound));
  auto record = platform::workflow_info_from_value(**reply);
  if (!record) return fail(record.error());
  // The cleaned texts are already in hand, so they replace those of the reply and nothing is
  // opened again.
  record->title = clean_t;
  record->content = clean_c;
  record->key_version = org->version;
  record->shared = true;
  record->mine = true;
  return std::move(*record);
}

Status delete_workflow(const platform::PlatformClient& platform, std::string_view token,
                       std::string_view workflow_id) {
  platform::RouteArgs args;
  args.ids = {std::string(workflow_id)};
  auto deleted = platform::call_route(platform, RouteId::workflow_delete, token, args,
                                      platform::read_json_value);
  if (!deleted) return fail(deleted.error());
  return {};
}

Json draft_request_body(std::string_view kind, const std::optional<std::string>& description,
                        const std::optional<std::string>& title,
                        const std::optional<std::string>& content,
                        const std::optional<std::string>& instruction) {
  // A missing text becomes an explicit null, so the body has the same five members whatever was
  // given.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"content", text_or_null(content)},
              {"description", text_or_null(description)},
              {"instruction", text_or_null(instruction)},
              {"kind", kind},
              {"title", text_or_null(title)}};
}

Result<Json> draft_workflow_task(const platform::PlatformClient& platform, std::string_view token,
                                 const Json& body) {
  platform::RouteArgs args;
  args.body = body;
  return platform::call_route(platform, RouteId::workflow_draft, token, args,
                              platform::read_json_value);
}

Status unshare_with_personal_copy(const platform::PlatformClient& platform,
                                  std::string_view token, const vault::UnlockedVault& vault,
                                  std::string_view workflow_id, std::string_view title,
                                  std::string_view content) {
  const Json body{{"content", seal_personal_text(vault, content)},
                  {"title", seal_personal_text(vault, title)}};
  auto sent = org_route_request(platform, token, RouteId::workflow_unshare, {std::string(workflow_id)}, body);
  // Only a failed request is an error. The inner value is not looked at, whereas
  // save_workflow_update turns an empty one into "not found".
  if (!sent) return fail(sent.error());
  return {};
}

OJson write_workflow_list(const std::vector<WorkflowInfo>& records) {
  OJson list = OJson::array();
  for (const auto& r : records) list.push_back(platform::write_workflow_info(r));
  return list;
}

}  // namespace telva::workflows
