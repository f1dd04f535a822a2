// What the benchmarks of the project index share: their temporary folders (removed when the
// program ends), sizes read from the environment, the French words of their corpora, the
// embeddings service's replies, and the main function that runs them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace telva::bench {

inline constexpr const char* kProject = "bench";

// The environment's number (at least 1), or `fallback` when it is not set.
std::size_t env_size(const char* name, std::size_t fallback);

// A new folder under the temporary directory, named from `prefix`, removed at the end of the
// program.
std::filesystem::path make_temp_dir(const char* prefix);

// Words of contracts and invoices, accented letters and capitals included.
const std::vector<std::string>& vocabulary();

// A reply as an embeddings service writes it, for `texts` vectors of `dimension` values: 32-bit
// values printed as the doubles they are.
std::string embeddings_reply(std::size_t texts, std::size_t dimension, std::mt19937& rng);

// Runs the benchmarks the command line selects, then removes the temporary folders.
int run_benchmarks(int argc, char** argv);

}  // namespace telva::bench
