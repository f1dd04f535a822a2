/*
 * Clears the process-wide exchange log, records one local exchange directly and reads it back
 * through the list and clear commands, so the log the platform code writes is shown to be the one
 * the shell answers from.
 */
#include <gtest/gtest.h>

#include "platform/exchange_log.hpp"
#include "support/shell_harness.hpp"

namespace telva::shell {
namespace {

// The page's action log reaches the process-wide exchange log through the dispatcher.
TEST(ExchangeLogCommands, ListAndClearTheLog) {
  testing::ShellHarness h;
  // Entries recorded earlier in the same process would spoil the count of one below.
  ASSERT_TRUE(h.call("clear_exchange_log").ok);
  EXPECT_EQ(h.call("exchange_log_entries").body, "[]");

  platform::record_local_exchange("Titre", "ce poste", "détail", {{"history.db", "messages", "chiffré"}});
  auto listed = h.call("exchange_log_entries");
  ASSERT_TRUE(listed.ok) << listed.body;
  auto entries = json::parse(listed.body);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["local"]["title"], "Titre");

  auto cleared = h.call("clear_exchange_log");
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.body, "null");
  EXPECT_EQ(h.call("exchange_log_entries").body, "[]");
}

}  // namespace
}  // namespace telva::shell
