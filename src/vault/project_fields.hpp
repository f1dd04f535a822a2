// A project record as the user sees it: its name and folder opened with the project key.
#pragma once

#include "platform/records.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {

inline constexpr std::string_view kIllegibleProject = "🔒 Projet illisible";

// `name` and `working_dir` opened (plain values pass through; a sealed name that does not open
// reads "🔒 Projet illisible", a sealed folder the empty text); every other field unchanged.
platform::SessionInfo open_project_fields(const UnlockedVault& vault, platform::SessionInfo session);

}  // namespace telva::vault
