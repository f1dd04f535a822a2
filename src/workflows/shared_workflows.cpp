/*
 * Moves a workflow's title and content into the organisation or takes the workflow back out.
 * Sharing relies on the organisation slot of the vault: with a key there it seals and sends, and
 * at a version below 1 it first has a key made through rotate_org_key and goes on with the result.
 * Withdrawing and reading the status need no key.
 */
#include "workflows/shared_workflows.hpp"

#include "platform/routes.hpp"
#include "workflows/org_keys.hpp"
#include "workflows/workflow_records.hpp"

namespace telva::workflows {
namespace {

using platform::RouteId;


// The organisation's first key, made, shared with every member that has a public key and
// posted; the vault's organisation slot then holds it.
Result<OrgInfo> create_first_key(const platform::PlatformClient& platform, std::string_view token,
                                 const vault::UnlockedVault& vault, const OrgInfo& cached) {
  auto reply = org_route_request(platform, token, RouteId::org_keys_get, {});
  if (!reply) return fail(reply.error());
  if (!*reply) return fail(std::string(kOrganisationNotFound));
  Json members = Json::array();
  if ((*reply)->is_object()) {
    auto it = (*reply)->find("members");
    if (it != (*reply)->end() && it->is_array()) members = *it;
  }
  // Without a current key there are no shared workflows to re-seal, so the rotation just makes the
  // key and its shares.
  return rotate_org_key(platform, token, vault, cached, members, std::nullopt);
}

}  // namespace

Status share_workflow(const platform::PlatformClient& platform, std::string_view token,
                      const vault::UnlockedVault& vault, std::string_view workflow_id,
                      std::string_view title, std::string_view content) {
  auto org = vault.org_keys();
  if (!org) return fail(std::string(kNoOrganisation));
  if (!org->key) {
    // From version 1 on, the organisation already has a key that this account does not hold yet.
    // Making a first key is therefore limited to lower versions.
    if (org->version >= 1) return fail(std::string(kAccessBeingPrepared));
    auto created = create_first_key(platform, token, vault, *org);
    if (!created) return fail(created.error());
    org = std::move(*created);
    if (!org->key) return fail(std::string(kOrgKeyUnavailable));
  }
  // The version sent must be the one used in both seals: it is part of the label, and readers open
  // the fields under the label of the version listed with the workflow.
  const Json body{{"content", seal_for_org(*org->key, content, org->org_id, org->version)},
                  {"key_version", org->version},
                  {"title", seal_for_org(*org->key, title, org->org_id, org->version)}};
  auto sent = org_route_request(platform, token, RouteId::workflow_share, {std::string(workflow_id)}, body);
  if (!sent) return fail(sent.error());
  if (!*sent) return fail(std::string(kWorkflowNotFound));  // nothing was shared
  return {};
}

Status withdraw_workflow(const platform::PlatformClient& platform, std::string_view token,
                         std::string_view workflow_id) {
  // Only a failure is passed on. A 404 reads as no value and so counts as withdrawn.
  auto sent = org_route_request(platform, token, RouteId::workflow_unshare, {std::string(workflow_id)},
                       Json::object());
  if (!sent) return fail(sent.error());
  return {};
}

Json workflow_sharing_status(const vault::UnlockedVault& vault) {
  const auto org = vault.org_keys();
  if (!org) return nullptr;
  return Json{{"has_key", org->key.has_value()},
              {"name", org->name},
              {"role", org->role},
              {"version", org->version}};
}

}  // namespace telva::workflows
