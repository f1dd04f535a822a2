// The account-key envelope on the platform: fetching it (none when the account has none yet)
// and sending a new one.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "vault/envelope.hpp"

namespace telva::vault {

// GET /account/key. 404 gives none; other failures are worded as every platform reply.
Result<std::optional<Envelope>> fetch_key_envelope(const platform::PlatformClient& platform,
                                                   std::string_view token);

// POST (replace false: first set-up) or PUT (replace true) /account/key.
Status upload_envelope(const platform::PlatformClient& platform, std::string_view token,
                       const Envelope& envelope, bool replace);

}  // namespace telva::vault
