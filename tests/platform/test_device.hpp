// The device's client as the tests of this folder build it: the test PKI's identity and
// authority, with a shorter time-out where a test waits for one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/platform_client.hpp"
#include "support/fake_platform.hpp"

namespace telva::platform::test {

inline Env device_env(const std::string& cert = testing::Pki::client_cert(),
                      const std::string& key = testing::Pki::client_key(),
                      const std::string& ca = testing::Pki::ca()) {
  return Env({{"AUTH_PROXY_CERT", cert}, {"AUTH_PROXY_KEY", key}, {"AUTH_PROXY_CA", ca}});
}

inline std::shared_ptr<http::Client> device_client(
    std::chrono::milliseconds timeout = std::chrono::seconds(600), const Env& env = device_env()) {
  auto options = device_client_options(env);
  EXPECT_TRUE(options.has_value()) << options.error();
  if (!options) return nullptr;
  options->timeout = timeout;
  auto client = build_device_client(*options);
  EXPECT_TRUE(client.has_value()) << client.error();
  return client ? *client : nullptr;
}

inline PlatformClient device_platform(const std::string& base_url) {
  return PlatformClient{base_url, device_client()};
}

}  // namespace telva::platform::test
