// A small deterministic mutation fuzzer (no coverage feedback) for the readers of outside
// input. Each target starts from a seed corpus (tests/fuzz/corpus/<target>/ plus seeds built in
// code), replays every seed as it stands, then runs mutated inputs through a check that states
// the reader's properties. The first broken property is shrunk to a small input, written to
// the test folder and reported as a test failure; a crash or a hang prints the input being run.
//
// Environment:
//   TELVA_FUZZ_ITERATIONS  mutated inputs per target (default 1500; a local hunt uses millions)
//   TELVA_FUZZ_SEED        seed of the generator (default 1: every run is the same)
//   TELVA_FUZZ_INPUT_MS    time one input may take before it counts as a broken property
//                          (default 3000); five times that aborts the run as a hang
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telva::fuzz {

// What a check answers: nothing when every property holds, otherwise what broke.
using Verdict = std::optional<std::string>;
inline Verdict holds() { return std::nullopt; }
inline Verdict broken(std::string what) { return Verdict(std::move(what)); }

// xoshiro256** seeded with splitmix64: the same seed gives the same inputs on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  // A number in [0, n); n must be positive.
  std::size_t below(std::size_t n);
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t s_[4];
};

struct Target {
  std::string name;                      // the corpus folder's name, shown in reports
  std::vector<std::string> dictionary;   // tokens inserted, swapped in and repeated
  std::vector<std::string> extra_seeds;  // seeds built at test time
  std::size_t max_len = 4096;            // inputs are cut to this size
  std::size_t cost = 1;                  // the iteration budget is divided by this
};

using Check = std::function<Verdict(std::string_view input)>;

struct RunStats {
  std::size_t seeds = 0;
  std::size_t executed = 0;
  std::optional<std::string> failure;  // message with the shrunk input, when a property broke
};

// Runs the target; the test fails (gtest) with the shrunk input when a property breaks or an
// exception escapes the check.
RunStats run(const Target& target, const Check& check);

// One mutation round applied to `input` (exposed for the driver's own tests).
std::string mutate(std::string input, Rng& rng, const std::vector<std::string>& seeds,
                   const std::vector<std::string>& dictionary, std::size_t max_len);

// Shrinks `input` while `still_fails` holds for it, by removing chunks and simplifying bytes.
std::string shrink(std::string input, const std::function<bool(std::string_view)>& still_fails,
                   std::size_t max_checks = 4000);

// The input as a C string literal body (printable ASCII kept, the rest as \xNN), cut at
// `limit` bytes.
std::string escaped(std::string_view input, std::size_t limit = 600);

// Common properties of error texts: non-empty and valid UTF-8.
Verdict check_error_text(std::string_view where, std::string_view error);

// The configured number of iterations for a target of the given cost.
std::size_t iterations_for(std::size_t cost);

}  // namespace telva::fuzz
