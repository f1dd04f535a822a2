// History conversion and selection of a long conversation, and the token estimate of the
// model calls of one turn, each beside a straightforward version that copies every message,
// counts every character and writes every message out again at every use.
//
//   cmake -S . -B build-bench -G Ninja -DTELVA_BENCH=ON -DTELVA_TESTS=OFF -DTELVA_DESKTOP=OFF
//         -DCMAKE_BUILD_TYPE=Release; cmake --build build-bench -j3 --target history_bench
//   build-bench/bench/history_bench
#include <benchmark/benchmark.h>

#include <algorithm>

#include "agent/history_messages.hpp"
#include "agent/model_request.hpp"
#include "agent/token_estimate.hpp"
#include "agent/tool_results.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

// 500 turns of 4 messages: a question, a tool call, its result (60 kB, some accents) and an
// answer: 2,000 messages, 30 MB of tool results.
std::vector<Json> long_conversation() {
  // Builds the stored form, before conversion: user messages carry id and created_at, which the
  // model form leaves out. Each turn has one tool call and a result bearing the same id, so no
  // call is ever left unanswered here.
  std::vector<Json> stored;
  stored.reserve(2000);
  std::string result;
  while (result.size() < 60000) result += "ligne de résultat d'outil numéro 42 ; données brutes\n";
  // The line is 56 bytes but 53 characters, as each é takes two bytes. 1,071 whole lines make
  // 59,976 bytes and the cut falls 24 bytes into the next, after "d'out", so no é is split and the
  // text stays valid UTF-8. The result has 56,786 characters, above the 50,000 limit of naive_cap,
  // so truncation is exercised on every tool message.
  result.resize(60000);
  for (int t = 0; t < 500; ++t) {
    const std::string id = "call_" + std::to_string(t);
    stored.push_back(Json{{"role", "user"}, {"content", "Question " + std::to_string(t) + " : " + std::string(200, 'q')},
                          {"id", "u" + std::to_string(t)}, {"created_at", 1.7e9 + t}});
    stored.push_back(Json{{"role", "assistant"},
                          {"content", ""},
                          {"tool_calls", Json::array({Json{{"id", id},
                                                           {"type", "function"},
                                                           {"function", {{"name", "read_text_file"},
                                                                         {"arguments", "{\"path\":\"a.txt\"}"}}}}})}});
    stored.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", result}, {"is_error", false}});
    stored.push_back(Json{{"role", "assistant"}, {"content", "Réponse " + std::string(500, 'r')}});
  }
  return stored;
}

// Built once, on the first call, and shared by the benchmarks. The const reference keeps a
// benchmark from moving messages out of it; one that wants to give its messages away must copy
// them first.
const std::vector<Json>& conversation() {
  static const std::vector<Json> c = long_conversation();
  return c;
}

// The messages sent whatever the history: their estimate, about 1,200 tokens, is the starting
// total of the selection and part of its budget.
ModelMessages fixed_messages() {
  ModelMessages fixed;
  fixed.push_back(Json{{"role", "system"}, {"content", std::string(3000, 's')}});
  fixed.push_back(Json{{"role", "user"}, {"content", "Nouvelle question"}});
  return fixed;
}

// ---- The straightforward version ------------------------------------------------------------

std::uint64_t naive_estimate(const Json& message) {
  // Images are priced by number, not by the length of their data. The message is copied without
  // its image parts and estimated again; the copy has no image_url part left, so the recursion
  // goes one level deep at most. Two images beside a text cost the estimate of the text message
  // plus 3,000.
  if (message.is_object() && message.contains("content") && message["content"].is_array() &&
      !message["content"].empty()) {
    Json copy = message;
    Json kept = Json::array();
    std::uint64_t images = 0;
    for (const auto& part : message["content"]) {
      if (part.is_object() && part.value("type", "") == "image_url") {
        ++images;
      } else {
        kept.push_back(part);
      }
    }
    if (images > 0) {
      copy["content"] = kept;
      return naive_estimate(copy) + 1500 * images;
    }
  }
  // Two tokens for five characters of the written message, with the division rounded down first,
  // plus one: 1,004 characters give 2 * 200 + 1 = 401.
  return 2 * (text::char_count(json::dump(message)) / 5) + 1;
}

// Counts characters rather than bytes, so the cut cannot fall inside an accented letter. A tool
// result of long_conversation has 56,786 characters: it keeps 50,000 and the note reports 6,786
// removed.
std::string naive_cap(const std::string& text) {
  const std::size_t n = text::char_count(text);
  if (n <= 50000) return text;
  return std::string(text::take_chars(text, 50000)) + "\n\n[Résultat tronqué : " +
         std::to_string(n - 50000) + "]";
}

std::vector<Json> naive_convert(const std::vector<Json>& stored) {
  std::vector<Json> out;
  // Ids of the tool calls announced by the last assistant message and not answered yet, in call
  // order.
  std::vector<std::string> pending;
  for (const auto& m : stored) {
    const std::string role = m.value("role", "");
    Json model = Json{{"role", role}, {"content", m.contains("content") ? m["content"] : Json(nullptr)}};
    if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      // A result is kept only if its call is pending. Erasing the id afterwards means that a
      // second result for the same call is dropped too.
      if (std::find(pending.begin(), pending.end(), id) == pending.end()) continue;
      std::erase(pending, id);
      // A tool message must have string content: unlike the line that builds the model message,
      // this one has no fallback for a missing field.
      model["content"] = naive_cap(m["content"].get<std::string>());
      model["tool_call_id"] = id;
    } else if (role == "user" || role == "assistant") {
      for (auto& id : pending) {
        out.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", kInterruptedToolResult}});
      }
      pending.clear();
      if (m.contains("tool_calls")) {
        model["tool_calls"] = m["tool_calls"];
        for (const auto& c : m["tool_calls"]) pending.push_back(c.value("id", ""));
      }
    } else {
      // Messages of other roles, such as system, are left out and do not close pending calls.
      continue;
    }
    out.push_back(model);
  }
  return out;
}

std::vector<Json> naive_select(const std::vector<Json>& fixed, const std::vector<Json>& history) {
  std::uint64_t fixed_tokens = 0;
  for (const auto& m : fixed) fixed_tokens += naive_estimate(m);
  // The history may take 40,000 tokens beyond the fixed messages, under an upper bound of 210,760
  // for the whole. With the fixed messages of this benchmark the first term is the smaller, about
  // 41,200.
  const std::uint64_t budget = std::min<std::uint64_t>(fixed_tokens + 40000, 262144 - 16384 - 35000);
  std::vector<std::vector<Json>> turns;
  for (const auto& m : history) {
    // A turn starts at each user message. Messages that come before the first one form a turn of
    // their own, so back() is valid on the next line.
    if (turns.empty() || m.value("role", "") == "user") turns.emplace_back();
    turns.back().push_back(m);
  }
  std::vector<std::vector<Json>> compacted;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    std::vector<Json> c;
    for (const auto& m : turns[t]) {
      const std::string role = m.value("role", "");
      // The newest turn keeps its tool calls and results. Older turns keep only the question and
      // the assistant texts that are not blank.
      if (t + 1 == turns.size() || role == "user") {
        c.push_back(m);
      } else if (role == "assistant" && m["content"].is_string() && !text::is_blank(m["content"].get<std::string>())) {
        // Rebuilt from role and content alone: the tool results of older turns are dropped, so a
        // tool_calls field left here would announce calls without answers.
        c.push_back(Json{{"role", "assistant"}, {"content", m["content"]}});
      }
    }
    compacted.push_back(c);
  }
  std::uint64_t total = fixed_tokens;
  std::vector<Json> selected;
  // From the newest turn to the oldest. The test decrements t before the body runs, so the
  // unsigned index stops cleanly at 0 and an empty history skips the loop.
  for (std::size_t t = compacted.size(); t-- > 0;) {
    std::uint64_t tokens = 0;
    for (const auto& m : compacted[t]) tokens += naive_estimate(m);
    // Stops at the first turn that does not fit instead of trying older, shorter ones, so the
    // selection is an unbroken run of recent turns. If the newest turn alone exceeds the budget,
    // nothing is selected.
    if (total + tokens > budget) break;
    total += tokens;
    // Inserting at the front restores chronological order, at the price of shifting what was
    // already selected for each turn.
    selected.insert(selected.begin(), compacted[t].begin(), compacted[t].end());
  }
  return selected;
}

// ---- Conversion and selection ---------------------------------------------------------------

void BM_History_ConvertAndSelect(benchmark::State& state) {
  const ModelMessages fixed = fixed_messages();
  Env env;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> loaded = conversation();  // the turn owns the messages it loaded
    state.ResumeTiming();
    // The conversion receives messages it may take over, so the 30 MB of results need not be
    // copied within the timed part.
    auto history = history_to_model_messages(std::move(loaded));
    auto selected = select_history(fixed, history, env);
    benchmark::DoNotOptimize(selected);
    // The converted history is released with the clock stopped, so that freeing the long
    // conversation is not counted.
    state.PauseTiming();
    { auto drop = std::move(history); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_History_ConvertAndSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_History_ConvertAndSelect_FromCopy(benchmark::State& state) {
  const ModelMessages fixed = fixed_messages();
  Env env;
  for (auto _ : state) {
    // The shared conversation is passed as it is and must stay intact for the next iteration, so
    // its messages cannot be taken over. The clock is never stopped here: releasing the history
    // counts as well.
    auto history = history_to_model_messages(conversation());
    auto selected = select_history(fixed, history, env);
    benchmark::DoNotOptimize(selected);
  }
}
BENCHMARK(BM_History_ConvertAndSelect_FromCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_History_Naive(benchmark::State& state) {
  // Turned into plain messages before the loop, so that only the naive conversion and selection
  // are timed.
  const auto fixed = fixed_messages().to_vector();
  for (auto _ : state) {
    auto history = naive_convert(conversation());
    auto selected = naive_select(fixed, history);
    benchmark::DoNotOptimize(selected);
  }
}
BENCHMARK(BM_History_Naive)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The estimate of the model calls of one turn ------------------------------------------
// 60 model calls, each after one more 40,000-character tool result: the budget check of each
// call estimates the whole list.

constexpr int kCalls = 60;

// 40,000 characters stay under the 50,000 of naive_cap. Only the id differs from one call to the
// next.
Json call_result(int i) {
  return Json{{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i)},
              {"content", std::string(40000, 'x')}};
}

void BM_TurnEstimates_Cached(benchmark::State& state) {
  // The selected history is prepared once, outside the timing; each iteration starts again from it
  // with a fresh list.
  const auto start = select_history(fixed_messages(), history_to_model_messages(conversation()), Env());
  for (auto _ : state) {
    ModelMessages messages = fixed_messages();
    messages.append(start);
    std::uint64_t sum = 0;
    for (int i = 0; i < kCalls; ++i) {
      messages.push_back(call_result(i));
      // The total is asked for after every added message, as the budget check before each model
      // call does. Summing the totals gives DoNotOptimize a value that depends on all of them.
      sum += messages.total_estimate();
    }
    benchmark::DoNotOptimize(sum);
  }
  // An item is one model call, so the rate compares directly with the naive version.
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_TurnEstimates_Cached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurnEstimates_Naive(benchmark::State& state) {
  const auto start = select_history(fixed_messages(), history_to_model_messages(conversation()), Env()).to_vector();
  for (auto _ : state) {
    std::vector<Json> messages = fixed_messages().to_vector();
    messages.insert(messages.end(), start.begin(), start.end());
    std::uint64_t sum = 0;
    for (int i = 0; i < kCalls; ++i) {
      messages.push_back(call_result(i));
      // Every message is written out again at every call. Call i sees i + 1 tool results, so one
      // iteration estimates 1 + 2 + ... + 60 = 1,830 of them, some 73 million characters, besides
      // the starting messages each time.
      for (const auto& m : messages) sum += naive_estimate(m);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_TurnEstimates_Naive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace telva::agent

// The data lives in memory only, so the library's own main is enough: there are no folders to
// remove at the end.
BENCHMARK_MAIN();
