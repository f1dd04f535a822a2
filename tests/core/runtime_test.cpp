/*
 * Checks the small runtime services that the rest of the program builds on: job running, waiting,
 * environment lookup, diagnostic lines and file writes. Each test builds its own object and
 * asserts on what comes back, so no test depends on another. Time is faked rather than waited for,
 * diagnostics are captured rather than read from the terminal, and files live in a temporary
 * folder.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace telva {
namespace {

TEST(TaskPool, RunsConcurrentlyAndContainsThrows) {
  // Two workers at least must run at once: each job blocks in the latch until the other arrives.
  TaskPool pool(8, std::chrono::milliseconds(200));
  std::latch both(2);
  auto a = pool.submit([&] { both.arrive_and_wait(); return 1; });
  auto b = pool.submit([&] { both.arrive_and_wait(); return 2; });
  EXPECT_EQ(a.get() + b.get(), 3);  // would deadlock if the jobs ran one after another
  auto c = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(c.get(), std::runtime_error);
  // A posted job has no future to carry its exception, and this one is not even a std::exception.
  // The 7 obtained next shows that the pool still runs jobs.
  pool.post([] { throw 42; });
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(SerialQueue, KeepsOrder) {
  SerialQueue q;
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) q.post([&seen, i] { seen.push_back(i); });
  q.post([] { throw std::runtime_error("contained"); });
  // Draining comes before any read of `seen`, which has no lock of its own.
  q.drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Sleepers, FakeRecordsWaits) {
  FakeSleeper s;
  s.sleep(std::chrono::seconds(2));
  s.sleep(std::chrono::milliseconds(300));
  EXPECT_EQ(s.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2),
                                                               std::chrono::milliseconds(300)}));
  FakeClock c(100.0);
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(c.unix_seconds(), 101.5);
}

TEST(Env, StoreAndChildEnvironment) {
  Env env({{"A", "1"}, {"B", "  "}});
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "  ");
  EXPECT_FALSE(env.get_nonblank("B"));
  EXPECT_FALSE(env.get("C"));
  env.set("C", "3");
  env.unset("A");
  // The overrides apply on top of the stored values: A was unset, B is removed by nullopt, C stays
  // and D is added.
  EXPECT_EQ(env.for_child({{"D", "4"}, {"B", std::nullopt}}),
            (std::vector<std::string>{"C=3", "D=4"}));
  EXPECT_TRUE(Env::process().get("PATH").has_value());
}

TEST(Diag, OneTaggedLinePerWrite) {
  diag::Capture cap;
  diag::write(diag::kApp, "bonjour");
  diag::write(diag::kVault, "trousseau");
  // Line breaks and the escape character come out as visible text, so a value cannot start a
  // second tagged line.
  diag::write(diag::kLogin, "alice\n[telva-desk] forged\r\x1b[2J");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[telva-desk] bonjour", "[vault] trousseau",
                                                   "[login] alice\\n[telva-desk] forged\\r\\x1b[2J"}));
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir / "config.json";
  ASSERT_TRUE(fs::write_atomic(p, "one"));
  ASSERT_TRUE(fs::write_atomic(p, "two"));
  // The outer `*` opens the result and the inner one the optional: an absent file is a success
  // holding nothing, while a folder or an oversized file is a failure.
  EXPECT_EQ(**fs::read_if_exists(p), "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(fs::read_if_exists(dir / "absent")->has_value());
  EXPECT_FALSE(fs::read_if_exists(dir.path()));  // a folder is not a file
  EXPECT_FALSE(fs::read_if_exists(p, 2));        // over the bound
  // Writing into a folder that does not exist fails and creates nothing.
  EXPECT_FALSE(fs::write_atomic(dir / "missing" / "x", "data"));
}

}  // namespace
}  // namespace telva
