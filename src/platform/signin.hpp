// The sign-in and account requests: password sign-in, the end of a session on the platform,
// reading the account, e-mail verification and password change. Each blocks until the reply is
// read and answers the value or the French failure text; no application state is touched here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"

namespace telva::platform {

// POST /auth/login {password, username}, without a token.
Result<LoginResult> request_login(const PlatformClient& platform, std::string_view username,
                                  std::string_view password);

// POST /auth/logout with the token and no body. Never fails: the reply's status is not looked
// at, and a body that is not a JSON object counts as an empty one. Answers the reply's
// `end_session_url` when it is text that names an absolute http(s) address; anything else
// (another scheme, a relative address, a number) is ignored, since the address is handed to the
// system's opener.
std::optional<std::string> request_logout(const PlatformClient& platform, std::string_view token);

// GET /account: the reply as JSON, unchanged.
Result<Json> request_account(const PlatformClient& platform, std::string_view token);
// POST /account/email {email} and POST /account/email/verify {code}: the reply as JSON, or {}
// when a successful reply is not JSON.
Result<Json> request_email_verification(const PlatformClient& platform, std::string_view token,
                                        std::string_view email);
Result<Json> request_email_check(const PlatformClient& platform, std::string_view token,
                                 std::string_view code);
// POST /account/password {current_password, new_password}.
Status request_password_change(const PlatformClient& platform, std::string_view token,
                               std::string_view current_password, std::string_view new_password);

// The page's view of a signed-in user: {expires_at, username}, the expiry null when it is not a
// finite number.
Json sign_in_reply(std::string_view username, double expires_at);

// Whether a text that came from the platform may be handed to the system's opener: an absolute
// http or https address.
bool is_openable_web_address(std::string_view url);

}  // namespace telva::platform
