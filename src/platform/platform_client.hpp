// The platform client: the platform's base URL and the device's HTTPS client. When the device
// has an identity (AUTH_PROXY_CERT and AUTH_PROXY_KEY both set), the client presents it in the
// TLS handshake; when AUTH_PROXY_CA is set, it trusts that authority on top of the system's
// roots. Every client sends "X-Client-Crypto: 1" on every request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace telva::platform {

// Shared and immutable once built; its presence in the application state means the device
// is enrolled.
struct PlatformClient {
  std::string base_url;
  std::shared_ptr<http::Client> http;
};

inline constexpr std::string_view kCertVar = "AUTH_PROXY_CERT";
inline constexpr std::string_view kKeyVar = "AUTH_PROXY_KEY";
inline constexpr std::string_view kCaVar = "AUTH_PROXY_CA";

// The name of the setting behind one of the three variables, as the user gave it: the variable
// itself when it came with the environment the application was started with; otherwise the key
// of config.json in lower case (the set-up copies the file's values into the variables), which
// is also where a setting that is missing goes.
std::string setting_name(const Env& env, std::string_view var);

// The settings of the device's client, identity and authority read from the files named by
// the three variables (read afresh at each call), with the names of those settings. Fails with
// the texts of a failed build, which name the setting at fault.
Result<http::ClientOptions> device_client_options(const Env& env = Env::process());

// Builds a client from settings made by device_client_options; a failure is worded as the
// failed build of its variant ("client HTTP mTLS : …" with an identity, "client HTTPS : …"
// without).
Result<std::shared_ptr<http::Client>> build_device_client(http::ClientOptions options);

// Builds the device's HTTPS client from AUTH_PROXY_CERT, AUTH_PROXY_KEY and AUTH_PROXY_CA,
// read afresh from `env` at each call. Sends nothing.
Result<std::shared_ptr<http::Client>> build_mtls_client(const Env& env = Env::process());

// "client HTTP mTLS : {e}", a failed build of the identity variant.
std::string mtls_client_error(std::string_view e);

}  // namespace telva::platform
