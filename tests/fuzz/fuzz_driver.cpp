/*
 * Runs a property check over seed inputs and then over mutations of them, and turns the first
 * failure into a shrunk, saved and escaped report. run gathers the seeds, tries each unchanged,
 * then mutates randomly picked ones with a generator seeded from the environment and the target's
 * name. Before each check it stores the input in one process-wide record. From that record a
 * watchdog thread and the sanitizer's death callback can print and save the input when the process
 * hangs or dies, so the input must be stored before the start time is set.
 */
#include "fuzz_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/text.hpp"

// Weak, so its address is null when no sanitizer is linked in; install_death_report tests for that
// before calling.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace telva::fuzz {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Advances x and returns a mixed copy, which turns one seed, even 0, into four unlike state words
// for Rng.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Accepts plain decimal digits only: unset, empty, "-5" or "3s" give nullopt and so the caller's
// default, while "0" is a real value.
std::optional<std::uint64_t> env_number(std::string_view name) {
  const auto v = Env::process().get(name);
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A finished input slower than this fails; the watchdog aborts at five times as much, 15 s with
// the default of 3000 ms.
std::chrono::milliseconds input_limit() {
  return std::chrono::milliseconds(env_number("TELVA_FUZZ_INPUT_MS").value_or(3000));
}

// --- What is running, for the crash and hang reports ----------------------------------------

// The input being checked, kept where a dying process can still print it.
struct Current {
  // Guards the writes to the strings. report_current_input reads them without it, so that it
  // cannot block on a lock held by a stopped thread.
  std::mutex mu;
  std::string target;
  std::string input;
  std::atomic<std::int64_t> started_ns{0};  // 0: nothing running
  // A fixed array, filled before the first input, lets the report open the file without building a
  // string; empty means nothing is saved.
  char crash_path[512] = {};
};
Current& current() {
  static Current c;
  return c;
}

// write may take only part of the data, so this loops over the rest; on an error it gives up, as
// the report has no other way out.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Prints the input being run and saves it beside the test's files. Called when the process dies
// (sanitizer report) or hangs; no allocation.
void report_current_input() {
  Current& c = current();
  static const char kHead[] = "\n[fuzz] input being run when the process stopped (target ";
  write_all(2, kHead, sizeof kHead - 1);
  write_all(2, c.target.data(), c.target.size());
  write_all(2, "):\n\"", 4);
  char buf[4];
  // Only the first 4096 bytes go to stderr; the file gets the whole input. A line feed prints as
  // \x0a: 0x0a >> 4 is 0 and 0x0a & 15 is 10, the digit a.
  const std::size_t shown = std::min<std::size_t>(c.input.size(), 4096);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(c.input[i]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      write_all(2, reinterpret_cast<const char*>(&b), 1);
    } else {
      static const char digits[] = "0123456789abcdef";
      buf[0] = '\\';
      buf[1] = 'x';
      buf[2] = digits[b >> 4];
      buf[3] = digits[b & 15];
      write_all(2, buf, 4);
    }
  }
  write_all(2, "\"\n", 2);
  if (c.crash_path[0] != '\0') {
    const int fd = ::open(c.crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, c.input.data(), c.input.size());
      ::close(fd);
      static const char kSaved[] = "[fuzz] saved to ";
      write_all(2, kSaved, sizeof kSaved - 1);
      write_all(2, c.crash_path, std::strlen(c.crash_path));
      write_all(2, "\n", 1);
    }
  }
}

fs::path findings_dir() {
  const char* tmp = std::getenv("TELVA_TEST_TMP");
  fs::path dir = (tmp && *tmp) ? fs::path(tmp) : fs::temp_directory_path();
  dir /= "fuzz-findings";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Aborts the process when one input runs far longer than allowed: a hang.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      // Set under the mutex so that the change cannot fall between the watcher's test of stop_ and
      // its sleep, which would lose the wake-up.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    const auto hang_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(input_limit() * 5).count();
    std::unique_lock lock(mu_);
    // wait_for returns true only once stop_ is set; each 200 ms timeout gives false and leads to
    // one look at the start time. A start of 0 means no check is running.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
      const auto started = current().started_ns.load();
      if (started == 0) continue;
      const auto now = SteadyClock::now().time_since_epoch().count();
      if (now - started > hang_ns) {
        static const char kHang[] = "\n[fuzz] one input has been running too long: a hang\n";
        write_all(2, kHang, sizeof kHang - 1);
        report_current_input();
        std::abort();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, the condition
  // variable and the flag at once.
  std::thread thread_;
};

void install_death_report() {
  static const bool installed = [] {
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(report_current_input);
    return true;
  }();
  (void)installed;
}

std::vector<std::string> load_corpus(const std::string& name) {
  std::vector<std::string> seeds;
  const fs::path dir = fs::path(TELVA_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / name;
  std::error_code ec;
  // A missing corpus directory is not an error: the target may bring its own seeds.
  if (!fs::is_directory(dir, ec)) return seeds;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified and seeds are picked by index, so sorting keeps the picks for a
  // given random seed repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
  }
  return seeds;
}

// Values at the edges of common formats: both sides of integer limits (255 and 256), numbers
// beyond a double's range (1e309), malformed numbers, broken UTF-8 and escapes. Picks are by
// index, so adding an entry changes which inputs a given seed produces.
const std::vector<std::string>& interesting_texts() {
  static const std::vector<std::string> v = {
      "0", "-0", "-1", "1e308", "1e309", "-1e309", "1e-400", "0.0", "2.5", "-2.5e-3",
      "127", "128", "255", "256", "65535", "65536", "2147483647", "2147483648", "4294967295",
      "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "00", "01", "1.", ".5", "1e", "-", "+1", "NaN", "Infinity", "true", "false", "null",
      "\"\"", "\"\\u0000\"", "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"\\uD83D\\uDE00\"",
      "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xFF", "\xFE\xFF",
      "\xEF\xBB\xBF", "\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\xA8", "\r\n", "\r\n\r\n", "\0",
      "%", "%0", "%zz", "%00", "%2e%2e", "..", "/", "\\", "=", "==", "+", "&", ";", "<", ">"};
  return v;
}

}  // namespace

// --- Generator -------------------------------------------------------------------------------

Rng::Rng(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (auto& s : s_) s = splitmix(x);
}

std::uint64_t Rng::next() {
  // The result and t use the old s_[1], so both are taken before the state words are mixed. An
  // all-zero state would stay zero; the constructor's splitmix fill avoids it.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// n must not be 0; the callers add 1 to a size or have ruled out emptiness first.
std::size_t Rng::below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

// --- Mutations -------------------------------------------------------------------------------

namespace {

// The end of the string is a valid position, so inserts can append and an empty string gives 0.
std::size_t pos_in(const std::string& s, Rng& rng) { return rng.below(s.size() + 1); }

const std::string& pick(const std::vector<std::string>& v, Rng& rng) { return v[rng.below(v.size())]; }

std::string token(Rng& rng, const std::vector<std::string>& dictionary) {
  if (!dictionary.empty() && !rng.one_in(3)) return pick(dictionary, rng);
  return pick(interesting_texts(), rng);
}

// Applies one of twelve edits. Those that need existing bytes leave an empty input as it is. The
// total length is not limited here; mutate cuts the result.
void mutate_once(std::string& s, Rng& rng, const std::vector<std::string>& seeds,
                 const std::vector<std::string>& dictionary) {
  static const unsigned char kBytes[] = {0x00, 0x01, 0x09, 0x0a, 0x0d, 0x20, 0x22, 0x27, 0x2c,
                                         0x2f, 0x30, 0x3a, 0x3c, 0x3e, 0x5b, 0x5c, 0x5d, 0x7b,
                                         0x7d, 0x7f, 0x80, 0xbf, 0xc0, 0xe0, 0xf0, 0xff};
  switch (rng.below(12)) {
    case 0:  // flip one bit
      if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
      break;
    case 1:  // set a byte to a random or interesting value
      if (!s.empty()) {
        s[rng.below(s.size())] = rng.one_in(2)
                                     ? static_cast<char>(rng.below(256))
                                     : static_cast<char>(kBytes[rng.below(sizeof kBytes)]);
      }
      break;
    case 2: {  // insert random bytes
      const std::size_t n = 1 + rng.below(4);
      std::string bytes;
      for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng.below(256)));
      s.insert(pos_in(s, rng), bytes);
      break;
    }
    case 3: {  // delete a range
      if (s.empty()) break;
      const std::size_t at = rng.below(s.size());
      // The length stays inside the string: in 10 bytes at position 7, min(3, 16) gives 1 to 3
      // bytes.
      s.erase(at, 1 + rng.below(std::min<std::size_t>(s.size() - at, 16)));
      break;
    }
    case 4: {  // duplicate a range somewhere else
      if (s.empty()) break;
      const std::size_t at = rng.below(s.size());
      const std::string chunk = s.substr(at, 1 + rng.below(std::min<std::size_t>(s.size() - at, 32)));
      s.insert(pos_in(s, rng), chunk);
      break;
    }
    case 5: {  // splice with another seed
      const std::string& other = pick(seeds, rng);
      s = s.substr(0, pos_in(s, rng)) + other.substr(rng.below(other.size() + 1));
      break;
    }
    case 6:  // truncate
      s.resize(pos_in(s, rng));
      break;
    case 7:  // insert a token
      s.insert(pos_in(s, rng), token(rng, dictionary));
      break;
    case 8: {  // replace a range with a token
      const std::size_t at = pos_in(s, rng);
      const std::size_t len = std::min<std::size_t>(s.size() - at, rng.below(8));
      s.replace(at, len, token(rng, dictionary));
      break;
    }
    case 9: {  // repeat a token or a range of the input: deep nesting, long runs
      std::string unit;
      if (!s.empty() && rng.one_in(2)) {
        const std::size_t at = rng.below(s.size());
        unit = s.substr(at, 1 + rng.below(std::min<std::size_t>(s.size() - at, 8)));
      } else {
        unit = token(rng, dictionary);
      }
      // Either 2 to 31 repeats or, for long runs, 200 to 3199; the loop below stops adding once
      // the run has reached 16384 bytes.
      const std::size_t times = rng.one_in(8) ? 200 + rng.below(3000) : 2 + rng.below(30);
      std::string run;
      for (std::size_t i = 0; i < times && run.size() < 16384; ++i) run += unit;
      s.insert(pos_in(s, rng), run);
      break;
    }
    case 10: {  // replace a run of digits with an interesting number
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Only the first digit of a run counts, so "a12b3" gives positions 1 and 4 and a long
        // number is no likelier to be chosen than a short one.
        if (s[i] >= '0' && s[i] <= '9' && (i == 0 || s[i - 1] < '0' || s[i - 1] > '9')) {
          starts.push_back(i);
        }
      }
      if (starts.empty()) break;
      const std::size_t at = starts[rng.below(starts.size())];
      std::size_t end = at;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      s.replace(at, end - at, pick(interesting_texts(), rng));
      break;
    }
    default: {  // swap two ranges' bytes
      if (s.size() < 2) break;
      const std::size_t a = rng.below(s.size()), b = rng.below(s.size());
      std::swap(s[a], s[b]);
      break;
    }
  }
}

}  // namespace

std::string mutate(std::string input, Rng& rng, const std::vector<std::string>& seeds,
                   const std::vector<std::string>& dictionary, std::size_t max_len) {
  // One to four edits, or one to sixteen when one_in(4) says so. The cut to max_len comes after
  // all of them, so the string may be longer in between.
  const std::size_t rounds = 1 + rng.below(rng.one_in(4) ? 16 : 4);
  for (std::size_t i = 0; i < rounds; ++i) mutate_once(input, rng, seeds, dictionary);
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

// --- Shrinking -------------------------------------------------------------------------------

std::string shrink(std::string input, const std::function<bool(std::string_view)>& still_fails,
                   std::size_t max_checks) {
  // Needs an input that fails; each accepted candidate failed too, so the result is a failing
  // input as well. After max_checks calls further candidates are refused and the loops run out on
  // the input as it stands.
  std::size_t checks = 0;
  auto try_candidate = [&](const std::string& candidate) {
    if (checks >= max_checks) return false;
    ++checks;
    return still_fails(candidate);
  };
  // Remove chunks, from half the input down to single bytes.
  for (std::size_t chunk = std::max<std::size_t>(input.size() / 2, 1); chunk >= 1; chunk /= 2) {
    // A size is repeated until a whole pass removes nothing, then halved: 10 bytes try chunks of
    // 5, 2 and 1.
    bool removed = true;
    while (removed) {
      removed = false;
      for (std::size_t at = 0; at < input.size();) {
        std::string candidate = input;
        candidate.erase(at, chunk);
        if (try_candidate(candidate)) {
          // at stays put, since the following bytes have moved into its place.
          input = std::move(candidate);
          removed = true;
        } else {
          at += chunk;
        }
      }
    }
    if (chunk == 1) break;
  }
  // Make the remaining bytes as plain as possible.
  for (std::size_t i = 0; i < input.size(); ++i) {
    for (char plain : {'a', '0', ' '}) {
      if (input[i] == plain) break;
      std::string candidate = input;
      candidate[i] = plain;
      if (try_candidate(candidate)) {
        input = std::move(candidate);
        break;
      }
    }
  }
  return input;
}

std::string escaped(std::string_view input, std::size_t limit) {
  std::string out;
  static const char digits[] = "0123456789abcdef";
  // limit counts input bytes, not output characters: one byte may become four.
  for (std::size_t i = 0; i < input.size() && i < limit; ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  if (input.size() > limit) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

Verdict check_error_text(std::string_view where, std::string_view error) {
  // Each message puts where before the first colon, the part by which run tells kinds of failure
  // apart.
  if (error.empty()) return broken(std::string(where) + ": empty error text");
  if (!text::is_valid_utf8(error)) {
    return broken(std::string(where) + ": error text is not valid UTF-8: " + escaped(error));
  }
  return holds();
}

std::size_t iterations_for(std::size_t cost) {
  const std::uint64_t total = env_number("TELVA_FUZZ_ITERATIONS").value_or(1500);
  // With the default 1500, cost 3 gives 500 iterations and cost 8 gives 187. A cost of 0 counts as
  // 1, and at least one iteration is run.
  return static_cast<std::size_t>(std::max<std::uint64_t>(total / std::max<std::size_t>(cost, 1), 1));
}

// --- The run ---------------------------------------------------------------------------------

RunStats run(const Target& target, const Check& check) {
  install_death_report();
  RunStats stats;
  std::vector<std::string> seeds = load_corpus(target.name);
  seeds.insert(seeds.end(), target.extra_seeds.begin(), target.extra_seeds.end());
  stats.seeds = seeds.size();
  if (seeds.empty()) {
    ADD_FAILURE() << "fuzz target " << target.name << " has no seed";
    return stats;
  }

  Current& cur = current();
  {
    std::lock_guard lock(cur.mu);
    cur.target = target.name;
    const std::string path = (findings_dir() / ("crash-" + target.name + ".bin")).string();
    std::snprintf(cur.crash_path, sizeof cur.crash_path, "%s", path.c_str());
  }
  const auto limit = input_limit();

  // One checked input: the broken property, an escaped exception or a slow run.
  auto execute = [&](std::string_view input) -> Verdict {
    {
      std::lock_guard lock(cur.mu);
      cur.input.assign(input);
    }
    const auto start = SteadyClock::now();
    // Set after the input is stored, so the watchdog does not pair a running clock with the
    // previous input.
    cur.started_ns.store(start.time_since_epoch().count());
    Verdict verdict;
    try {
      verdict = check(input);
    } catch (const std::exception& e) {
      verdict = broken(std::string("exception escaped: ") + e.what());
    } catch (...) {
      verdict = broken("exception escaped (not a std::exception)");
    }
    cur.started_ns.store(0);
    const auto took = SteadyClock::now() - start;
    // Slowness counts only when the check itself held, so a real failure keeps its own message.
    if (!verdict && took > limit) {
      verdict = broken("one input took " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms");
    }
    ++stats.executed;
    return verdict;
  };

  auto report = [&](const std::string& input, const std::string& what) {
    // Shrink while the same kind of failure remains (the first words of the message).
    const std::string kind = what.substr(0, what.find(':'));
    const std::string small = shrink(input, [&](std::string_view candidate) {
      auto v = execute(candidate);
      return v && v->substr(0, v->find(':')) == kind;
    });
    // The shrunk input's own message may differ after the colon, so it is run once more; if it
    // does not fail this time, the first message is kept.
    const auto again = execute(small);
    const std::string message = again.value_or(what);
    const fs::path saved = findings_dir() / (target.name + "-finding.bin");
    {
      std::ofstream out(saved, std::ios::binary | std::ios::trunc);
      out << small;
    }
    stats.failure = message + "\n  input (" + std::to_string(small.size()) + " bytes): \"" +
                    escaped(small) + "\"\n  saved to " + saved.string();
    ADD_FAILURE() << "fuzz target " << target.name << ": " << *stats.failure;
  };

  // Lives until run returns by any path, so inputs tried while shrinking are watched too.
  Watchdog watchdog;
  for (const auto& seed : seeds) {
    if (auto v = execute(seed)) {
      report(seed, *v);
      return stats;
    }
  }
  std::uint64_t name_hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same on every machine
  for (unsigned char c : target.name) name_hash = (name_hash ^ c) * 0x100000001b3ULL;
  // Mixing in the name gives targets different streams under one TELVA_FUZZ_SEED; the default is
  // 1.
  Rng rng(env_number("TELVA_FUZZ_SEED").value_or(1) ^ name_hash);
  const std::size_t iterations = iterations_for(target.cost);
  for (std::size_t i = 0; i < iterations; ++i) {
    // Each input starts again from a seed, not from the previous mutation.
    std::string input = mutate(pick(seeds, rng), rng, seeds, target.dictionary, target.max_len);
    if (auto v = execute(input)) {
      report(input, *v);
      return stats;
    }
  }
  return stats;
}

}  // namespace telva::fuzz
