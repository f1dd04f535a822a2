#include "core/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace telva {
namespace {

TEST(RunBlocking, AnswersTheWorksValueOrItsEndWithoutResult) {
  TaskPool pool(4, std::chrono::milliseconds(50));
  const auto caller = std::this_thread::get_id();
  auto ok = run_blocking(pool, "tâche de clé", [caller] {
    return std::this_thread::get_id() != caller ? 42 : -1;
  });
  EXPECT_EQ(ok.value(), 42);  // ran on a pool thread

  auto inner_error = run_blocking(pool, "tâche de clé", [] { return Result<int>(fail("refusé")); });
  ASSERT_TRUE(inner_error);  // the work's own error text is a value, not a lost task
  EXPECT_EQ(inner_error->error(), "refusé");

  auto thrown = run_blocking(pool, "tâche de clé", []() -> int { throw std::runtime_error("boum"); });
  EXPECT_EQ(thrown.error(), "tâche de clé : boum");
}

}  // namespace
}  // namespace telva
