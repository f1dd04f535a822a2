// The document search over a project index of BENCH_PASSAGES passages (default 50,000): the
// whole search once the query is embedded (read of every passage, cosine, keywords, ranking,
// answer), with the memory it adds to the process (counter search_added_MB, measured in a
// child process), and its parts in memory: cosines, keyword folding and matching, the fused
// ranking beside a version that sorts every passage three times.
//
//   cmake -S . -B build-bench -G Ninja -DTELVA_BENCH=ON -DTELVA_TESTS=OFF -DTELVA_DESKTOP=OFF
//         -DCMAKE_BUILD_TYPE=Release; cmake --build build-bench -j3 --target index_search_bench
//   BENCH_PASSAGES=100000 taskset -c 0,1 build-bench/bench/index_search_bench
//   (BENCH_DIM=3584 for the platform model's size)
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "core/env.hpp"
#include "index/cosine_kernels.hpp"
#include "index/hybrid.hpp"
#include "index/rag.hpp"
#include "index_bench_support.hpp"

namespace telva::index {
namespace {

using bench::kProject;
using bench::vocabulary;

// Passages per indexed file; also the number of pages each file pretends to have.
constexpr std::size_t kPerFile = 50;
constexpr std::string_view kQuery = "Quel est le délai de préavis prévu par le contrat de bail ?";

// Read once and kept, so the corpus and the rates computed from it use the same number throughout
// the run.
std::size_t passage_count() {
  static const std::size_t n = bench::env_size("BENCH_PASSAGES", 50'000);
  return n;
}

std::size_t dimension() { return bench::env_size("BENCH_DIM", 1024); }

// texts, vectors and keys are parallel: index i is the same passage in each. The index under
// app_dir holds the same passages, so the whole search and its separate parts work on the same
// data.
struct Corpus {
  std::filesystem::path app_dir;
  std::vector<float> query;
  std::vector<std::string> texts;
  std::vector<std::string> vectors;  // stored form
  std::vector<RankKey> keys;
};

// Normally distributed components favour no direction, and the division brings the length to 1.
// dim must not be 0; env_size guarantees at least 1.
std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(dim);
  float norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// Built on first use and kept for the whole program, since writing the index is slow. The fixed
// seed gives every run the same passages, so long as the sizes do not change. A failed write
// aborts: a partial index would give misleading times.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.app_dir = bench::make_temp_dir("index-bench");
    const std::size_t dim = dimension();
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary().size() - 1);
    c.query = random_unit(rng, dim);
    auto db = open_index_db(c.app_dir, kProject);
    if (!db) std::abort();
    std::vector<EmbeddedPassage> file;
    for (std::size_t i = 0; i < passage_count(); ++i) {
      std::string text;
      // Counts bytes, so a passage ends with the word and space that bring it to 700 or slightly
      // more.
      while (text.size() < 700) {
        text += vocabulary()[pick(rng)];
        text += ' ';
      }
      auto v = random_unit(rng, dim);
      c.texts.push_back(text);
      // The stored form must be made here, before v is moved into the passage below.
      c.vectors.push_back(encode_embedding(v));
      file.push_back({"page", "page " + std::to_string(i % kPerFile + 1), text, std::move(v)});
      // A file is written when it is full: i = 49 completes f0 and i = 99 completes f1.
      if (file.size() == kPerFile) {
        if (!write_file_chunks(*db, "docs/f" + std::to_string(i / kPerFile) + ".pdf", 1, file)) {
          std::abort();
        }
        file.clear();
      }
    }
    // The remainder, when the count is not a multiple of 50: with 120 passages, f0 and f1 are full
    // and the last 20 go to f2, as 120 / 50 is 2. With an exact multiple the list is empty and no
    // file is written.
    if (!file.empty() &&
        !write_file_chunks(*db, "docs/f" + std::to_string(passage_count() / kPerFile) + ".pdf", 1,
                           file)) {
      std::abort();
    }
    // Ranking keys computed in advance, so that the ranking benchmarks time neither cosines nor
    // keyword matching.
    const auto terms = keyword_terms(kQuery);
    for (std::size_t i = 0; i < passage_count(); ++i) {
      const auto m = match_keywords(c.texts[i], terms);
      c.keys.push_back({cosine_similarity(c.query, c.vectors[i]), m.found, m.hits});
    }
    return c;
  }();
  return c;
}

// Resident memory in KiB.
long resident_kib() {
  // The second field of statm is the resident size in pages: with 4,096-byte pages, 1,000 pages
  // make 4,000 KiB. A failed read gives 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident memory that one search adds, in MiB: measured in a child process, whose
// peak starts at what it shares with this one.
double search_added_mib(const Corpus& c) {
  // The peak reported by getrusage never goes down, and in this process it already includes the
  // building of the corpus. A child is therefore forked for a single search and sends its figure
  // back through the pipe.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Taken before the search, in the same unit as ru_maxrss, which Linux gives in KiB, so the two
    // can be subtracted.
    const long before = resident_kib();
    Env env;
    auto answer = search_with_vector(c.app_dir, kProject, kQuery, c.query, env);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long added = answer ? usage.ru_maxrss - before : -1;
    // _exit skips the exit handlers and the flush of output buffers inherited from the parent,
    // which would otherwise be written twice.
    if (::write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so a child that dies without writing makes read
  // return 0 instead of blocking; the result is then -1.
  long added = -1;
  if (pid < 0 || ::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  ::close(fds[0]);
  // Collects the child, which would otherwise remain as a zombie.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return added < 0 ? -1 : static_cast<double>(added) / 1024.0;
}

void BM_SearchIndex(benchmark::State& state) {
  const Corpus& c = corpus();
  Env env;
  for (auto _ : state) {
    auto answer = search_with_vector(c.app_dir, kProject, kQuery, c.query, env);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passage_count()));
  // Measured after the loop, so the fork and its extra search are not timed. A value of -1 means
  // that the measurement failed.
  state.counters["search_added_MB"] = search_added_mib(c);
}
// Process CPU time includes any threads besides the one running the loop; real time is what a user
// waits for.
BENCHMARK(BM_SearchIndex)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Cosines(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    float sum = 0;
    // One call per passage, against the single call for the whole list in BM_BatchCosines. The sum
    // keeps the results in use.
    for (const auto& v : c.vectors) sum += cosine_similarity(c.query, v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passage_count()));
}
BENCHMARK(BM_Cosines)->Unit(benchmark::kMillisecond);

void BM_BatchCosines(benchmark::State& state) {
  const Corpus& c = corpus();
  // The views point into the corpus, which lives until the program ends. They and the output are
  // set up once, so the loop times the computation without allocating them.
  std::vector<std::string_view> views(c.vectors.begin(), c.vectors.end());
  std::vector<float> out(views.size());
  for (auto _ : state) {
    batch_cosines(c.query, views, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passage_count()));
}
BENCHMARK(BM_BatchCosines)->Unit(benchmark::kMillisecond);

void BM_Keywords(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto terms = keyword_terms(kQuery);
  KeywordMatcher matcher(terms);  // one for every passage, as in the search
  for (auto _ : state) {
    std::uint64_t hits = 0;
    for (const auto& t : c.texts) hits += matcher.match(t).hits;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passage_count()));
}
BENCHMARK(BM_Keywords)->Unit(benchmark::kMillisecond);

// The same texts typeset: every space after "de" or "le" made a typographic apostrophe
// (U+2019), every other tenth space no-break (U+00A0).
void BM_KeywordsTypeset(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::string> texts;
  for (const std::string& t : c.texts) {
    std::string typeset;
    std::size_t spaces = 0;
    // Built before the timing. The test looks at the two bytes before the space, so it also
    // catches longer words with that ending: "article" and "Générale" are joined to the next word
    // as well.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != ' ') {
        typeset += t[i];
      } else if (i >= 2 && (t.compare(i - 2, 2, "de") == 0 || t.compare(i - 2, 2, "le") == 0)) {
        typeset += "\u2019";
      } else {
        // Only the spaces that did not become an apostrophe are counted; the 10th, 20th and so on
        // become no-break.
        typeset += ++spaces % 10 == 0 ? "\u00A0" : " ";
      }
    }
    texts.push_back(std::move(typeset));
  }
  const auto terms = keyword_terms(kQuery);
  KeywordMatcher matcher(terms);
  for (auto _ : state) {
    std::uint64_t hits = 0;
    for (const auto& t : texts) hits += matcher.match(t).hits;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * passage_count()));
}
BENCHMARK(BM_KeywordsTypeset)->Unit(benchmark::kMillisecond);

void BM_FusedTop(benchmark::State& state) {
  const Corpus& c = corpus();
  // The corpus may hold fewer passages than the range asks for, and the span must not run past its
  // keys.
  const std::size_t n = std::min(c.keys.size(), static_cast<std::size_t>(state.range(0)));
  const std::span<const RankKey> keys(c.keys.data(), n);
  for (auto _ : state) benchmark::DoNotOptimize(fused_top(keys, 6));
  state.SetComplexityN(state.range(0));
}
// The range gives 1000, then the powers of 4 in between (1024, 4096, 16384), then 50,000.
BENCHMARK(BM_FusedTop)->RangeMultiplier(4)->Range(1000, 50'000)->Unit(benchmark::kMicrosecond)->Complexity();

// Every passage sorted by meaning, by keywords, then by fused score.
void BM_SortEveryPassage(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::size_t n = std::min(c.keys.size(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::size_t> sem(n);
    for (std::size_t i = 0; i < n; ++i) sem[i] = i;
    // A stable sort keeps passages of equal cosine in their original order.
    std::stable_sort(sem.begin(), sem.end(),
                     [&](auto a, auto b) { return c.keys[a].cosine > c.keys[b].cosine; });
    std::vector<std::size_t> kw;
    for (std::size_t i = 0; i < n; ++i) {
      // Passages without any keyword stay out of this ranking and so gain nothing from it, rather
      // than a small score for a last place.
      if (c.keys[i].found > 0) kw.push_back(i);
    }
    std::stable_sort(kw.begin(), kw.end(), [&](auto a, auto b) {
      return c.keys[a].found != c.keys[b].found ? c.keys[a].found > c.keys[b].found
                                                : c.keys[a].hits > c.keys[b].hits;
    });
    std::vector<float> fused(n, 0);
    // Each ranking adds 1 / (60 + rank), with ranks from 1. First in both gives 2/61, about
    // 0.0328; first by meaning and absent from the keywords gives 1/61, about 0.0164.
    for (std::size_t p = 0; p < n; ++p) fused[sem[p]] += 1.0f / static_cast<float>(p + 61);
    for (std::size_t p = 0; p < kw.size(); ++p) fused[kw[p]] += 1.0f / static_cast<float>(p + 61);
    // Must come after both additions, as the first reads sem in cosine order. That order also
    // settles equal fused scores, since the sort is stable.
    std::stable_sort(sem.begin(), sem.end(), [&](auto a, auto b) { return fused[a] > fused[b]; });
    benchmark::DoNotOptimize(sem);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SortEveryPassage)->RangeMultiplier(4)->Range(1000, 50'000)->Unit(benchmark::kMicrosecond)->Complexity();

}  // namespace
}  // namespace telva::index

// run_benchmarks rather than the library's main, so that the index written by corpus() is removed
// from the disk at the end.
int main(int argc, char** argv) { return telva::bench::run_benchmarks(argc, argv); }
