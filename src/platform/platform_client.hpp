// The platform client: the platform's base URL and the device's HTTPS client.
#pragma once

#include <memory>
#include <string>

#include "core/env.hpp"
#include "core/result.hpp"

namespace telva::http {
class Client;
}

namespace telva::platform {

// Shared and immutable once built; its presence in the application state means the device
// is enrolled.
struct PlatformClient {
  std::string base_url;
  std::shared_ptr<http::Client> http;
};

// Builds the device's HTTPS client from AUTH_PROXY_CERT, AUTH_PROXY_KEY and AUTH_PROXY_CA,
// read afresh from `env` at each call.
Result<std::shared_ptr<http::Client>> build_mtls_client(const Env& env = Env::process());

}  // namespace telva::platform
