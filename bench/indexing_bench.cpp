// The indexing job over a folder of plain-text files, against an embeddings server in this
// process that answers at once (/0) or after 20 ms (/20, a slow platform), with the
// office worker run through the build's Python environment (build/venv, made by scripts/setup).
//
//   BM_IndexFolder      a fresh index of BENCH_FILES files (default 200) of about 50 KB, ten
//                       passages each; items_per_second is passages per second
//   BM_IndexThroughWorker  the same for BENCH_WORKER_FILES files (default 40) that the
//                       office worker cuts (bytes that are neither UTF-8 nor Windows-1252)
//   BM_IndexOfficeFolder  a fresh index of BENCH_OFFICE_FILES small office documents (default
//                       40: as many .docx, .xlsx, .pptx and .pdf files, made at start with the
//                       build's Python libraries), each cut by the office worker;
//                       items_per_second is files per second. One document is read first,
//                       untimed, as the application's first office request would have been.
//   BM_UnchangedRerun   a second run over 20,000 unchanged files (walk, read of the index,
//                       unchanged test, one progress event per file written as the message
//                       the page receives)
//   BM_SplitLongPassage the windows of a one-line passage of 2,000,000 characters
//
//   cmake -S . -B build-bench -G Ninja -DTELVA_BENCH=ON -DTELVA_TESTS=OFF -DTELVA_DESKTOP=OFF
//         -DCMAKE_BUILD_TYPE=Release; cmake --build build-bench -j4 --target indexing_bench
//   taskset -c 0,1 build-bench/bench/indexing_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <httplib.h>

#include "agent/agent_context.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "files/office.hpp"
#include "index/rag.hpp"
#include "index/rag_job.hpp"
#include "index_bench_support.hpp"

namespace telva::index {
namespace {

namespace stdfs = std::filesystem;
using bench::embeddings_reply;
using bench::env_size;
using bench::kProject;
using bench::make_temp_dir;

constexpr std::size_t kDimension = 1024;
constexpr std::size_t kLinesPerFile = 600;  // ten passages of 60 lines
constexpr std::size_t kRerunFiles = 20'000;
constexpr std::int64_t kMtime = 1'700'000'000;

void set_mtime(const stdfs::path& p) {
  const timespec t[2] = {{kMtime, 0}, {kMtime, 0}};
  if (::utimensat(AT_FDCWD, p.c_str(), t, 0) != 0) std::abort();
}

// --- The embeddings server ---------------------------------------------------------------------

// The number of texts in {"input":[...],"model":...}: the strings of the input array.
std::size_t input_count(const std::string& body) {
  const auto start = body.find("\"input\":[");
  if (start == std::string::npos) return 0;
  std::size_t count = 0;
  bool in_string = false;
  for (std::size_t i = start + 9; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      ++count;
    } else if (c == ']') {
      break;
    }
  }
  return count;
}

class EmbeddingsServer {
 public:
  EmbeddingsServer() {
    std::mt19937 rng(11);
    for (std::size_t k = 0; k <= 16; ++k) replies_.push_back(embeddings_reply(k, kDimension, rng));
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = input_count(req.body);
      if (const int ms = delay_ms.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      if (n == 0 || n >= replies_.size()) {
        res.status = 400;
        return;
      }
      res.set_content(replies_[n], "application/json");
    });
    // A reply's head and body leave in separate writes: without this, the body of a small
    // reply waits for the acknowledgement of the head, which the client delays by up to
    // 40 ms, and that wait, not the client, would be measured.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~EmbeddingsServer() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> delay_ms{0};

 private:
  std::vector<std::string> replies_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

EmbeddingsServer& server() {
  static EmbeddingsServer s;
  return s;
}

// --- Folders -----------------------------------------------------------------------------------

// Lines of about 80 characters of French words, accented letters included.
std::string text_file(std::mt19937& rng) {
  const std::vector<std::string>& words = bench::vocabulary();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string out;
  for (std::size_t line = 0; line < kLinesPerFile; ++line) {
    std::string l;
    while (l.size() < 80) {
      if (!l.empty()) l += ' ';
      l += words[pick(rng)];
    }
    out += l;
    out += '\n';
  }
  return out;
}

struct Setup {
  stdfs::path root;
  stdfs::path folder;
  stdfs::path app_dir;
  Env env;
  agent::AgentContext context;
  IndexingServices services;
};

stdfs::path venv_python() {
  return stdfs::path(TELVA_SOURCE_DIR) / "build" / "venv" / "bin" / "python";
}

void make_context(Setup& s) {
  s.env.set("AUTH_PROXY_URL", server().base_url());
  s.env.set("PYTHON", venv_python().string());
  auto built = agent::build_agent_context(s.folder.string(), "unrestricted", s.app_dir, kProject,
                                          "", {.env = s.env});
  if (!built) {
    std::fprintf(stderr, "set-up: %s\n", built.error().c_str());
    std::abort();
  }
  s.context = std::move(*built);
  s.services.interpreter.env = &s.env;
}

// A folder of `files` text files; `odd_byte` adds a byte that only a decoder with replacement
// characters reads (the office worker's last resort).
void make_text_folder(Setup& s, const char* name, std::size_t files, bool odd_byte) {
  s.root = make_temp_dir(name);
  s.folder = s.root / "dossier";
  s.app_dir = s.root / "app";
  stdfs::create_directories(s.folder);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < files; ++i) {
    const stdfs::path p = s.folder / ("note-" + std::to_string(i) + ".txt");
    std::ofstream(p, std::ios::binary) << text_file(rng) << (odd_byte ? "\x81\n" : "");
    set_mtime(p);
  }
  make_context(s);
}

Setup& text_folder() {
  static Setup s;
  static const bool made =
      (make_text_folder(s, "indexing-bench", env_size("BENCH_FILES", 200), false), true);
  (void)made;
  return s;
}

Setup& worker_folder() {
  static Setup s;
  static const bool made =
      (make_text_folder(s, "indexing-worker-bench", env_size("BENCH_WORKER_FILES", 40), true),
       true);
  (void)made;
  return s;
}

// Small documents of the four kinds, a few passages each, written by the libraries the office
// worker reads them with.
constexpr const char* kMakeOfficeDocuments = R"(
import sys
import docx, openpyxl, pptx
from reportlab.pdfgen import canvas
folder, count = sys.argv[1], int(sys.argv[2])
words = "contrat facture échéance montant société client livraison garantie".split()
def line(i, k):
    return " ".join(words[(i + k + j) % len(words)] for j in range(12))
for i in range(count):
    kind, n = i % 4, i // 4
    if kind == 0:
        d = docx.Document()
        for k in range(30):
            d.add_paragraph(line(i, k))
        d.save(f"{folder}/note-{n}.docx")
    elif kind == 1:
        wb = openpyxl.Workbook()
        ws = wb.active
        for k in range(40):
            ws.append([k, line(i, k), k * 1.5])
        wb.save(f"{folder}/tableau-{n}.xlsx")
    elif kind == 2:
        p = pptx.Presentation()
        for k in range(3):
            slide = p.slides.add_slide(p.slide_layouts[1])
            slide.shapes.title.text = f"Diapositive {k + 1}"
            slide.placeholders[1].text = line(i, k)
        p.save(f"{folder}/diapos-{n}.pptx")
    else:
        c = canvas.Canvas(f"{folder}/rapport-{n}.pdf")
        for k in range(3):
            for row in range(30):
                c.drawString(72, 760 - 20 * row, line(i, k + row))
            c.showPage()
        c.save()
)";

void make_office_folder(Setup& s, std::size_t files) {
  s.root = make_temp_dir("indexing-office-bench");
  s.folder = s.root / "dossier";
  s.app_dir = s.root / "app";
  stdfs::create_directories(s.folder);
  process::SpawnOptions make;
  make.program = venv_python();
  make.arguments = {"-c", kMakeOfficeDocuments, s.folder.string(), std::to_string(files)};
  make.env = {"PATH=/usr/bin:/bin"};
  auto made = process::run_captured(make);
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "office documents: %s\n", made ? made->err.c_str() : made.error().c_str());
    std::abort();
  }
  for (const auto& entry : stdfs::directory_iterator(s.folder)) set_mtime(entry.path());
  make_context(s);
  files::WorkerOptions first;
  first.interpreter.env = &s.env;
  const std::string folder = stdfs::canonical(s.folder).string();
  const Json request{{"operation", "read"},
                     {"path", folder + "/note-0.docx"},
                     {"folder", files::worker_folder(files::pinned_now(folder))}};
  auto read = files::execute_worker(request, s.app_dir, first);
  if (!read) {
    std::fprintf(stderr, "first office read: %s\n", read.error().c_str());
    std::abort();
  }
}

Setup& office_folder() {
  static Setup s;
  static const bool made =
      (make_office_folder(s, env_size("BENCH_OFFICE_FILES", 40)), true);
  (void)made;
  return s;
}

// The page's sink without the page: each event becomes the message text the window would hand
// to the page (one per file at least).
class CountingEvents : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    take(event_message(event, json::dump(payload)));
  }
  void emit_text(std::string_view event, std::string_view payload_json) override {
    take(event_message(event, payload_json));
  }
  std::size_t count = 0;
  std::size_t bytes = 0;

 private:
  void take(const std::string& message) {
    ++count;
    bytes += message.size();
  }
};

void index_folder(benchmark::State& state, Setup& s, bool count_files = false) {
  server().delay_ms = static_cast<int>(state.range(0));
  const auto events = std::make_shared<CountingEvents>();
  std::uint64_t passages = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    stdfs::remove_all(s.app_dir / "rag", ec);
    state.ResumeTiming();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto report = run_indexing_job(s.context, "jeton", cancel, {events, kProject}, s.services);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    if (!report->failed.empty()) {
      state.SkipWithError(report->failed.front().c_str());
      break;
    }
    passages += report->total_chunks;
    files += report->indexed;
  }
  server().delay_ms = 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(count_files ? files : passages));
  if (count_files) state.counters["passages"] = static_cast<double>(passages);
}

void BM_IndexFolder(benchmark::State& state) { index_folder(state, text_folder()); }
BENCHMARK(BM_IndexFolder)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IndexThroughWorker(benchmark::State& state) { index_folder(state, worker_folder()); }
BENCHMARK(BM_IndexThroughWorker)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IndexOfficeFolder(benchmark::State& state) { index_folder(state, office_folder(), true); }
BENCHMARK(BM_IndexOfficeFolder)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void make_rerun_folder(Setup& s) {
  {
    s.root = make_temp_dir("indexing-rerun-bench");
    s.folder = s.root / "dossier";
    s.app_dir = s.root / "app";
    stdfs::create_directories(s.folder);
    for (std::size_t i = 0; i < kRerunFiles; ++i) {
      const stdfs::path p = s.folder / ("f" + std::to_string(i) + ".md");
      std::ofstream(p, std::ios::binary) << "note " << i << '\n';
      set_mtime(p);
    }
    make_context(s);
    // The index of a first run, written in one transaction: ten passages per file.
    auto db = open_index_db(s.app_dir, kProject);
    if (!db || !db->exec("BEGIN")) std::abort();
    const std::string vector = encode_embedding(std::vector<float>(kDimension, 0.01f));
    auto chunk = db->prepare(
        "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) "
        "VALUES (?1, ?2, ?3, 'lines', ?4, ?5)");
    auto row = db->prepare(
        "INSERT INTO files (file_path, file_mtime, status, chunk_count) VALUES (?1, ?2, "
        "'indexed', 10)");
    if (!chunk || !row) std::abort();
    for (std::size_t i = 0; i < kRerunFiles; ++i) {
      const std::string path = "f" + std::to_string(i) + ".md";
      for (int k = 0; k < 10; ++k) {
        if (!chunk->bind_all({path, kMtime, "lignes " + std::to_string(60 * k + 1),
                              std::string(700, 'a'), sql::Blob{vector}}) ||
            !chunk->step() || !chunk->reset()) {
          std::abort();
        }
      }
      if (!row->bind_all({path, kMtime}) || !row->step() || !row->reset()) std::abort();
    }
    if (!db->exec("COMMIT")) std::abort();
  }
}

Setup& rerun_folder() {
  static Setup s;
  static const bool made = (make_rerun_folder(s), true);
  (void)made;
  return s;
}

void BM_UnchangedRerun(benchmark::State& state) {
  Setup& s = rerun_folder();
  const auto events = std::make_shared<CountingEvents>();
  for (auto _ : state) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto report = run_indexing_job(s.context, "jeton", cancel, {events, kProject}, s.services);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    if (report->skipped != kRerunFiles) {
      state.SkipWithError(("skipped " + std::to_string(report->skipped)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRerunFiles));
}
BENCHMARK(BM_UnchangedRerun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitLongPassage(benchmark::State& state) {
  const std::vector<Passage> one = {
      {"lines", "lignes 1-1", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
  for (auto _ : state) benchmark::DoNotOptimize(split_long_passages(one));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SplitLongPassage)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telva::index

int main(int argc, char** argv) { return telva::bench::run_benchmarks(argc, argv); }
