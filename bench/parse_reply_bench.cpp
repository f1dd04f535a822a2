// Reading the platform's replies (platform::parse_reply, within the replies' bounds): an
// embeddings reply of 16 vectors of 3584 values, as the indexing job reads them by the
// hundred, and a list of 2000 small records with integers, dates and texts.
//
//   cmake -S . -B build-bench -G Ninja -DTELVA_BENCH=ON -DTELVA_TESTS=OFF -DTELVA_DESKTOP=OFF
//         -DCMAKE_BUILD_TYPE=Release; cmake --build build-bench -j3 --target parse_reply_bench
//   build-bench/bench/parse_reply_bench
//
// Instructions (no hardware counters needed), one call counted by callgrind:
//   valgrind --tool=callgrind --toggle-collect='*parse_reply*' \
//     build-bench/bench/parse_reply_bench --benchmark_min_time=0.001
//   callgrind_annotate --inclusive=yes callgrind.out.* | grep parse_reply
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "index_bench_support.hpp"
#include "platform/request.hpp"

namespace {

// A list of records as the project and conversation lists come.
std::string records_reply(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += "{\"id\":\"c" + std::to_string(i) + "\",\"title\":\"Conversation " + std::to_string(i) +
           "\",\"created_at\":1734510000." + std::to_string(i % 1000) +
           ",\"message_count\":" + std::to_string(i * 7 % 300) +
           ",\"size\":-" + std::to_string(i * 104729) + ",\"pinned\":false}";
  }
  return out + "]";
}

void read_reply(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto value = telva::platform::parse_reply(body, telva::json::Duplicates::keep_last);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_EmbeddingsReply(benchmark::State& state) {
  static const std::string body = [] {
    std::mt19937 rng(7);
    return telva::bench::embeddings_reply(16, 3584, rng);
  }();
  read_reply(state, body);
}
BENCHMARK(BM_EmbeddingsReply)->Unit(benchmark::kMillisecond);

void BM_RecordsReply(benchmark::State& state) {
  static const std::string body = records_reply(2000);
  read_reply(state, body);
}
BENCHMARK(BM_RecordsReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
