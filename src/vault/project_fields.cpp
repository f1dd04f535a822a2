/*
 * Replaces a record's sealed name and folder by their opened text, each falling back independently
 * when it cannot be opened.
 */
#include "vault/project_fields.hpp"

namespace telva::vault {

platform::SessionInfo open_project_fields(const UnlockedVault& vault, platform::SessionInfo s) {
  s.name = open_or_fallback(vault, s.id, s.wrapped_key, s.name, kIllegibleProject);
  s.working_dir = open_or_fallback(vault, s.id, s.wrapped_key, s.working_dir, "");
  return s;
}

}  // namespace telva::vault
