// The fuzzer's own machinery: reproducible inputs, shrinking and the report of a broken property.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "fuzz_driver.hpp"

namespace telva {
namespace {

// Generators a and b share a seed while c differs. Each keeps its state across the 200 rounds, so
// equal outputs also need equal draws in the rounds before.
TEST(FuzzDriver, SameSeedGivesSameInputs) {
  const std::vector<std::string> seeds = {"{\"a\":[1,2,3]}", "[true,null]"};
  const std::vector<std::string> dictionary = {"{", "}"};
  fuzz::Rng a(42), b(42), c(43);
  bool differs_from_other_seed = false;
  for (int i = 0; i < 200; ++i) {
    const auto x = fuzz::mutate(seeds[0], a, seeds, dictionary, 256);
    const auto y = fuzz::mutate(seeds[0], b, seeds, dictionary, 256);
    const auto z = fuzz::mutate(seeds[0], c, seeds, dictionary, 256);
    ASSERT_EQ(x, y);
    ASSERT_LE(x.size(), 256u);
    // Without the third generator, a mutate that ignored its generator would pass the comparison
    // above; one differing round out of 200 is enough.
    if (x != z) differs_from_other_seed = true;
  }
  EXPECT_TRUE(differs_from_other_seed);
}

TEST(FuzzDriver, ShrinkKeepsOnlyWhatTheFailureNeeds) {
  const std::string input = "lorem ipsum <<BAD>> dolor sit amet, consectetur";
  const auto small = fuzz::shrink(input, [](std::string_view s) {
    return s.find("BAD") != std::string_view::npos;
  });
  // No smaller input can contain BAD, so this is the one result that a complete shrink can reach.
  EXPECT_EQ(small, "BAD");
}

TEST(FuzzDriver, BrokenPropertyFailsTheTestWithTheShrunkInput) {
  fuzz::Target target{.name = "driver", .extra_seeds = {"abc", "hello world"}};
  fuzz::RunStats stats;
  // The macro captures the failure that run reports and demands exactly one non-fatal failure
  // containing the text. The seed abc has no w and passes; hello world has one and shrinks to that
  // byte.
  EXPECT_NONFATAL_FAILURE(
      stats = fuzz::run(target,
                        [](std::string_view s) -> fuzz::Verdict {
                          if (s.find('w') != std::string_view::npos) return fuzz::broken("has w");
                          return fuzz::holds();
                        }),
      "has w");
  ASSERT_TRUE(stats.failure.has_value());
  EXPECT_NE(stats.failure->find("input (1 bytes): \"w\""), std::string::npos) << *stats.failure;
}

TEST(FuzzDriver, EscapedExceptionIsABrokenProperty) {
  fuzz::Target target{.name = "driver", .extra_seeds = {"x"}};
  EXPECT_NONFATAL_FAILURE(fuzz::run(target,
                                    [](std::string_view) -> fuzz::Verdict {
                                      throw std::runtime_error("boom");
                                    }),
                          "exception escaped: boom");
}

// A Verdict that converts to true means a broken property, so EXPECT_FALSE marks the accepted
// text. In the last refused text, 0xC3 opens a two-byte sequence that a parenthesis cannot
// continue.
TEST(FuzzDriver, ErrorTextsMustBeNonEmptyUtf8) {
  EXPECT_FALSE(fuzz::check_error_text("x", "erreur à l’ouverture"));
  EXPECT_TRUE(fuzz::check_error_text("x", ""));
  EXPECT_TRUE(fuzz::check_error_text("x", "\xC3("));
  EXPECT_EQ(fuzz::escaped("a\"\n\xff"), "a\\x22\\x0a\\xff");
}

}  // namespace
}  // namespace telva
