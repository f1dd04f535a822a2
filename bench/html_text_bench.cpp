// HTML to text: the reduction used for project HTML files, against a naive version that edits
// the text in place (each removal shifts the rest of the text), on pages of growing size.
//
//   cmake -S . -B build-bench -G Ninja -DTELVA_BENCH=ON -DTELVA_TESTS=OFF -DTELVA_DESKTOP=OFF
//         -DCMAKE_BUILD_TYPE=Release; cmake --build build-bench -j3 --target html_text_bench
//   build-bench/bench/html_text_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "agent/html_text.hpp"

namespace {

// A page of about `bytes` bytes: paragraphs, links, tables, lists, references, inline scripts
// and styles, in the proportions of an ordinary article page.
std::string make_page(std::size_t bytes) {
  const std::string block =
      "<div class=\"article\"><h2>Chapitre &amp; section</h2>\n"
      "<p>Le taux r&eacute;duit s&#39;applique aux <a href=\"/x\">produits</a> &lt;essentiels&gt;"
      " selon l&apos;article&nbsp;278 du code, « en vigueur » depuis 2024.</p>\n"
      "<table><tr><td>Taux</td><td>5,5 %</td></tr><tr><td>Base</td><td>&#8364; 100</td></tr>"
      "</table>\n<ul><li>premier point</li><li>second point</li></ul>\n"
      "<script type=\"text/javascript\">var a = 1; if (a < 2) { a++; }</script>\n"
      "<style>.article p { margin: 0 } </style><!-- commentaire --><span>fin</span><br/></div>\n";
  std::string page = "<html><head><title>Page</title></head><body>\n";
  while (page.size() < bytes) page += block;
  page += "</body></html>";
  return page;
}

void erase_elements_naive(std::string& s, const std::string& tag) {
  for (;;) {
    std::string lower = s;  // copied again for every element
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto start = lower.find("<" + tag);
    if (start == std::string::npos) return;
    const auto end = lower.find("</" + tag + ">", start);
    if (end == std::string::npos) {
      s.erase(start);
      return;
    }
    s.erase(start, end + tag.size() + 3 - start);
  }
}

// The obvious version: find, erase, replace, each on the whole string.
std::string html_to_text_naive(std::string s) {
  erase_elements_naive(s, "script");
  erase_elements_naive(s, "style");
  for (std::size_t i = s.find('<'); i != std::string::npos; i = s.find('<', i)) {
    const auto close = s.find('>', i);
    if (close == std::string::npos) {
      s.erase(i);
      break;
    }
    s.erase(i, close - i + 1);
    s.insert(i, "\n");
    ++i;
  }
  const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
      {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [from, to] : refs) {
    const std::string f(from);
    for (std::size_t i = s.find(f); i != std::string::npos; i = s.find(f, i + 1)) {
      s.replace(i, f.size(), to);
    }
  }
  return s;
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string page = make_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = telva::agent::html_to_text(page);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}

void BM_HtmlToTextNaive(benchmark::State& state) {
  const std::string page = make_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = html_to_text_naive(page);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}

// Adversarial inputs for the linear passes: references never closed, tags never closed.
void BM_HtmlToTextAdversarial(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string page;
  while (page.size() < n) page += "&&&&&&&&&&#12345678<script <scriptx <p ";
  for (auto _ : state) {
    std::string text = telva::agent::html_to_text(page);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}

BENCHMARK(BM_HtmlToText)->Arg(256 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextNaive)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextAdversarial)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
