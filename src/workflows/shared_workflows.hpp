// Sharing a personal workflow with the organisation (creating the organisation's first key
// when it has none), withdrawing it, and the state of the organisation key as the page shows
// it. The organisation key is read only from the vault's organisation slot, which the
// workflow list fills.
#pragma once

#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::workflows {

inline constexpr std::string_view kAccessBeingPrepared =
    "Ton accès aux workflows de l’organisation est en cours de préparation : réessaie après la "
    "prochaine connexion d’un collègue.";
inline constexpr std::string_view kOrganisationNotFound = "organisation introuvable";
inline constexpr std::string_view kOrgKeyUnavailable = "clé de l’organisation indisponible";

// Seals the title and content under the organisation key and sends them to
// /workflows/{id}/share.
Status share_workflow(const platform::PlatformClient& platform, std::string_view token,
                      const vault::UnlockedVault& vault, std::string_view workflow_id,
                      std::string_view title, std::string_view content);

// POST /workflows/{id}/unshare with {}: the workflow leaves the organisation. Nothing sealed.
Status withdraw_workflow(const platform::PlatformClient& platform, std::string_view token,
                         std::string_view workflow_id);

// {has_key, name, role, version} of the organisation slot, or null without organisation.
Json workflow_sharing_status(const vault::UnlockedVault& vault);

}  // namespace telva::workflows
