// Enrolment's address check and the platform's sign-in configuration: which sign-in forms the
// platform accepts (password, browser portal) and where the portal starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform_client.hpp"

namespace telva::platform {

inline constexpr std::string_view kEmptyServerAddress =
    "L'adresse du serveur ne peut pas être vide.";
inline constexpr std::string_view kServerAddressScheme =
    "L'adresse doit commencer par https:// (ou http:// pour un test local).";
inline constexpr std::string_view kServerAddressNul =
    "L'adresse du serveur ne peut pas contenir de caractère nul.";

inline constexpr std::string_view kNoServerAddress =
    "Aucun serveur n'est configuré sur ce poste : choisis « Modifier l'adresse du serveur » et "
    "indique l'adresse fournie par ton administrateur.";

// Whether `base_url` names a host of the reserved ".invalid" domain, which no computer answers:
// the built-in address of a build made without the organisation's. Nothing is sent there.
bool is_placeholder_address(std::string_view base_url);

// The address typed at enrolment, trimmed of Unicode white space, or the message that refuses
// it. It must begin with "https://", or with "http://" followed by a host of this computer
// (plain HTTP would carry the session token in the clear over any other network). Nothing else
// is examined: "https://" alone passes and a trailing "/" stays.
Result<std::string> check_server_address(std::string_view typed);

struct AuthConfig {
  bool legacy_password = true;  // the user-name and password form
  bool oidc = false;            // the browser portal
  std::optional<std::string> desktop_start_url;

  bool operator==(const AuthConfig&) const = default;
};

// Reads a reply body: one JSON object (only white space after it, no member named twice) whose
// members, when present, have the types above (`desktop_start_url` may be null); other members
// are ignored. None when anything is wrong: one bad member discards the others.
std::optional<AuthConfig> parse_auth_config(std::string_view body);

// GET /auth/config without a token. Never fails: whatever goes wrong (no answer, a status
// outside 2xx, an unreadable body) gives the defaults (password on, portal off). Only the
// exchange log shows what happened.
AuthConfig fetch_auth_config(const PlatformClient& platform);

}  // namespace telva::platform
