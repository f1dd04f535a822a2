/*
 * Builds the platform's sign-in and account requests and turns each reply into a value or a
 * failure. They go through `call_route`, which takes a route, an optional token, the arguments and
 * a reader for the reply, except sign-out, which calls `send_route` itself and drops every
 * failure. Nothing is kept between calls: the client and the token come in with each one.
 */
#include "platform/signin.hpp"

#include <cmath>

#include "platform/routes.hpp"

namespace telva::platform {

namespace {

RouteArgs with_body(Json body) {
  RouteArgs a;
  a.body = std::move(body);
  return a;
}

}  // namespace

Result<LoginResult> request_login(const PlatformClient& platform, std::string_view username,
                                  std::string_view password) {
  return call_route(platform, RouteId::login, std::nullopt,
                    with_body(Json{{"password", password}, {"username", username}}),
                    read_login_result);
}

std::optional<std::string> request_logout(const PlatformClient& platform, std::string_view token) {
  auto reply = send_route(*platform.http, platform.base_url, route(RouteId::logout), token, {});
  if (!reply) return std::nullopt;  // a sign-out never reports the platform's failure
  auto body = parse_reply(reply->body, json::Duplicates::keep_last);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("end_session_url");
  // The type is tested before the text is read, so a missing key and a value such as 5 both end as
  // no address.
  if (it == body->end() || !it->is_string()) return std::nullopt;
  std::string url = it->get<std::string>();
  if (!is_openable_web_address(url)) return std::nullopt;
  return url;
}

Result<Json> request_account(const PlatformClient& platform, std::string_view token) {
  return call_route(platform, RouteId::account, token, {}, read_json_value);
}

Result<Json> request_email_verification(const PlatformClient& platform, std::string_view token,
                                        std::string_view email) {
  return call_route(platform, RouteId::account_email, token, with_body(Json{{"email", email}}),
                    check_reply);
}

Result<Json> request_email_check(const PlatformClient& platform, std::string_view token,
                                 std::string_view code) {
  return call_route(platform, RouteId::account_email_verify, token,
                    with_body(Json{{"code", code}}), check_reply);
}

Status request_password_change(const PlatformClient& platform, std::string_view token,
                               std::string_view current_password, std::string_view new_password) {
  // The reply still has to pass `read_json_value`, but its value is then dropped: success carries
  // nothing.
  auto r = call_route(
      platform, RouteId::account_password, token,
      with_body(Json{{"current_password", current_password}, {"new_password", new_password}}),
      read_json_value);
  if (!r) return fail(r.error());
  return {};
}

Json sign_in_reply(std::string_view username, double expires_at) {
  Json out = Json::object();
  // JSON has no notation for NaN or infinity, so 1500.5 stays a number while an infinite expiry is
  // written as null.
  out["expires_at"] = std::isfinite(expires_at) ? Json(expires_at) : Json(nullptr);
  out["username"] = username;
  return out;
}

bool is_openable_web_address(std::string_view url) {
  return http::parse_web_address(url).has_value();
}

}  // namespace telva::platform
