/*
 * Sends the cancel and automatic-approval commands through a ShellHarness, then checks the reply
 * and the shell state that the commands change.
 */
#include "agent/turn_commands.hpp"

#include <gtest/gtest.h>

#include "shell/guards.hpp"
#include "support/shell_harness.hpp"

namespace telva::agent {
namespace {

using testing::ShellHarness;

TEST(TurnCommands, CancelRaisesTheRunningTurnsFlagAndLeavesTheSlot) {
  ShellHarness h;
  auto none = h.call("cancel_message");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.body, "null");
  EXPECT_FALSE(h.state->turn.has_value());

  auto turn = std::make_shared<shell::TurnControl>();
  h.state->turn.set(turn);
  // An uncancelled turn in the slot makes the shell busy; the same check passes after the cancel.
  EXPECT_FALSE(shell::require_idle(*h.state));
  auto reply = h.call("cancel_message");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(turn->cancelled.load());
  // The slot still holds the cancelled turn until it ends; it no longer counts as running.
  EXPECT_EQ(h.state->turn.get(), turn);
  EXPECT_TRUE(shell::require_idle(*h.state));
}

TEST(TurnCommands, TheAutomaticApprovalSwitchIsKeptInMemory) {
  ShellHarness h;
  EXPECT_FALSE(h.state->auto_approve_writes.get());
  // Sending true twice shows that the value is assigned, not toggled. Ending on true lets the last
  // check tell a rejected payload, which changes nothing, from a reset to the initial false.
  for (bool enabled : {true, true, false, true}) {
    auto reply = h.call("set_auto_approve_writes", enabled ? R"({"enabled":true})"
                                                           : R"({"enabled":false})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(h.state->auto_approve_writes.get(), enabled);
  }
  auto bad = h.call("set_auto_approve_writes", R"({"enabled":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(h.state->auto_approve_writes.get());
}

}  // namespace
}  // namespace telva::agent
