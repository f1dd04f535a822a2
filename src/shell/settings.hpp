// Build settings of the application: its identifier, version, built-in server address and the
// loopback port. Each can be overridden at build time with a compile definition of the same
// name (e.g. -DTELVA_DEFAULT_SERVER_URL="https://platform.example.org:8446").
#pragma once

#include <cstdint>
#include <string_view>

#ifndef TELVA_APP_ID
#define TELVA_APP_ID "org.telva.desk"
#endif

#ifndef TELVA_VERSION
#define TELVA_VERSION "0.0.0"
#endif

// The platform host is a deployment setting; the default lies in the reserved ".invalid"
// domain so that an unconfigured build can never reach a stranger's server.
#ifndef TELVA_DEFAULT_SERVER_URL
#define TELVA_DEFAULT_SERVER_URL "https://auth.telva.invalid:8446"
#endif

// The update manifest's address (HTTPS). Empty: "/downloads/update/latest.json" on the host of
// the built-in server address.
#ifndef TELVA_UPDATE_ENDPOINT
#define TELVA_UPDATE_ENDPOINT ""
#endif

// The Base64 of the minisign public-key file that release archives are verified against: the
// project's release key (its secret half signs releases, scripts/release).
#ifndef TELVA_UPDATE_PUBKEY
#define TELVA_UPDATE_PUBKEY                                                                        \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQyRkFCMjVEMTk4NDcwNApSV1FFUjVqUkphc3Z0SUZTY1dNNXFISWRGb3FaVXR2QVN6YlRlODA3bnVkSmUybEZ2NkRqcXRScwo="
#endif

namespace telva::settings {

// Reverse-domain identifier; names the application directory under the XDG data folder.
inline constexpr std::string_view kAppId = TELVA_APP_ID;

// The version reported by get_status, bug reports and the update check.
inline constexpr std::string_view kVersion = TELVA_VERSION;

// The server address used when AUTH_PROXY_URL is unset or blank at start.
inline constexpr std::string_view kDefaultServerUrl = TELVA_DEFAULT_SERVER_URL;

// Port of the loopback HTTP server, as get_status reports it.
inline constexpr std::uint16_t kLocalServerPort = 8765;

// The automatic update.
inline constexpr std::string_view kUpdateEndpoint = TELVA_UPDATE_ENDPOINT;
inline constexpr std::string_view kUpdatePubkey = TELVA_UPDATE_PUBKEY;

}  // namespace telva::settings
