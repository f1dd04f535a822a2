/*
 * Decides whether a typed server address is acceptable and which sign-in forms the platform
 * offers. fetch_auth_config sends the request and hands the body to parse_auth_config, which
 * starts from the defaults of AuthConfig and overwrites what the reply states. The address checks
 * are separate from that path, and no function here keeps state between calls.
 */
#include "platform/auth_config.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/routes.hpp"

namespace telva::platform {

Result<std::string> check_server_address(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  if (trimmed.empty()) return fail(std::string(kEmptyServerAddress));
  if (trimmed.find('\0') != std::string_view::npos) return fail(std::string(kServerAddressNul));
  if (trimmed.starts_with("https://")) return std::string(trimmed);
  if (trimmed.starts_with("http://")) {
    // The decision rests on the parsed host, not on a prefix of the text. An address that does not
    // parse falls through to the scheme message.
    auto address = http::parse_web_address(trimmed);
    if (address && http::is_loopback_host(address->host)) return std::string(trimmed);
  }
  return fail(std::string(kServerAddressScheme));
}

bool is_placeholder_address(std::string_view base_url) {
  auto address = http::parse_web_address(text::trim(base_url));
  if (!address) return false;
  std::string host = address->host;
  for (char& c : host) c = text::ascii_lower(c);
  // A full domain name may end in a dot: "Telva.INVALID." becomes "telva.invalid" and matches,
  // while "notinvalid" does not, for lack of the dot before the suffix.
  if (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

std::optional<AuthConfig> parse_auth_config(std::string_view body) {
  auto value = parse_reply(body, json::Duplicates::refuse);
  if (!value || !value->is_object()) return std::nullopt;
  AuthConfig config;
  if (auto it = value->find("legacy_password"); it != value->end()) {
    if (!it->is_boolean()) return std::nullopt;
    config.legacy_password = it->get<bool>();
  }
  if (auto it = value->find("oidc"); it != value->end()) {
    if (!it->is_boolean()) return std::nullopt;
    config.oidc = it->get<bool>();
  }
  if (auto it = value->find("desktop_start_url"); it != value->end()) {
    // A null leaves the URL unset, exactly as an absent member does.
    if (it->is_string()) {
      config.desktop_start_url = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  return config;
}

AuthConfig fetch_auth_config(const PlatformClient& platform) {
  auto reply = send_route(*platform.http, platform.base_url, route(RouteId::auth_config),
                          std::nullopt, {});
  if (!reply || reply->status < 200 || reply->status > 299) return AuthConfig{};
  return parse_auth_config(reply->body).value_or(AuthConfig{});
}

}  // namespace telva::platform
