/*
 * Moves envelopes between the vault and the platform: replies are parsed into an Envelope by
 * key_response_from_value, and uploads go out through envelope_to_json.
 */
#include "vault/envelope_client.hpp"

#include "platform/operations.hpp"
#include "platform/request.hpp"
#include "platform/routes.hpp"

namespace telva::vault {

Result<std::optional<Envelope>> fetch_key_envelope(const platform::PlatformClient& platform,
                                                   std::string_view token) {
  return platform::call_route(
      platform, platform::RouteId::account_key_get, token, {},
      [](const http::Response& reply) -> Result<std::optional<Envelope>> {
        // Taken out before the typed read, so that callers can tell an account without an envelope
        // (success holding none) from a failed request (an error).
        if (reply.status == 404) return std::optional<Envelope>();
        auto envelope = platform::read_typed_reply<Envelope>(reply, key_response_from_value);
        if (!envelope) return fail(envelope.error());
        return std::optional<Envelope>(std::move(*envelope));
      });
}

Status upload_envelope(const platform::PlatformClient& platform, std::string_view token,
                       const Envelope& envelope, bool replace) {
  return platform::upload_key_envelope(platform, token, envelope_to_json(envelope), replace);
}

}  // namespace telva::vault
