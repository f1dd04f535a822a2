#include "shell/status.hpp"

#include <gtest/gtest.h>

#include "support/shell_harness.hpp"

namespace telva::shell {
namespace {

TEST(GetStatus, ReportsTheStateWithKeysInByteOrder) {
  testing::ShellHarness h;
  EXPECT_EQ(h.call("get_status").body,
            R"({"auth_proxy_url":null,"enrolled":false,"port":8765,"version":"9.9.9-test","working_dir":null})");

  h.env.set("AUTH_PROXY_URL", " https://platform.test:8446 ");
  h.state->platform.set(std::make_shared<const platform::PlatformClient>(
      platform::PlatformClient{"https://platform.test:8446", nullptr}));
  h.state->working_dir()->set(files::ProjectFolder{"/home/u/Projet é"});
  auto reply = h.call("get_status");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body,
            R"({"auth_proxy_url":" https://platform.test:8446 ","enrolled":true,"port":8765,"version":"9.9.9-test","working_dir":"/home/u/Projet é"})");

  // Texts that are not UTF-8: the address reads as null, the folder with U+FFFD.
  h.env.set("AUTH_PROXY_URL", "https://\xff");
  h.state->working_dir()->set(files::ProjectFolder{"/home/u/\xff"});
  EXPECT_EQ(h.call("get_status").body,
            R"({"auth_proxy_url":null,"enrolled":true,"port":8765,"version":"9.9.9-test","working_dir":"/home/u/)"
            "\xEF\xBF\xBD\"}");

  // The folder emptied again (project deleted, sign-out): null.
  h.state->working_dir()->clear();
  EXPECT_EQ(get_status(*h.state, h.env)["working_dir"], nullptr);
}

TEST(GetStatus, AnswersWithoutUserProjectOrVault) {
  testing::ShellHarness h;
  // A running turn, no user, no vault: get_status has no guard.
  h.state->turn.set(std::make_shared<TurnControl>());
  auto reply = h.call("get_status", "[]");
  EXPECT_TRUE(reply.ok) << reply.body;
}

}  // namespace
}  // namespace telva::shell
