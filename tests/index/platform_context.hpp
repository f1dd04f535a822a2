// The assistant set-up of a project without folder, built against the fake platform with the
// device identity, as the indexing job and the search use it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_context.hpp"
#include "support/fake_platform.hpp"

namespace telva::index {

// The enrolment variables of a device of the fake platform.
inline void set_device_env(Env& env, testing::FakePlatform& fake) {
  env.set("AUTH_PROXY_URL", fake.base_url());
  env.set("AUTH_PROXY_CERT", testing::Pki::client_cert());
  env.set("AUTH_PROXY_KEY", testing::Pki::client_key());
  env.set("AUTH_PROXY_CA", testing::Pki::ca());
}

inline agent::AgentContext platform_context(testing::FakePlatform& fake,
                                            const std::filesystem::path& app_dir,
                                            const std::string& project_id) {
  Env env;
  set_device_env(env, fake);
  auto built = agent::build_agent_context("", "unrestricted", app_dir, project_id, "", {.env = env});
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : agent::AgentContext{};
}

}  // namespace telva::index
