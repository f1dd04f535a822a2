// The indexing job over a temporary folder, with the office worker run by the test
// environment's Python and the fake platform's embeddings.
#include "index/rag_job.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/text.hpp"
#include "index/platform_context.hpp"
#include "index/progress.hpp"
#include "platform/records.hpp"
#include "support/fake_ports.hpp"
#include "support/shell_harness.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using testing::Action;
using testing::Match;
using testing::write_file;

std::filesystem::path venv_python() {
  return std::filesystem::path(TELVA_SOURCE_DIR) / "build" / "venv" / "bin" / "python";
}

TEST(Passages, NextPassage) {
  const Json result = Json::array({
      Json{{"unit", "page"}, {"label", "page 1"}, {"text", "a"}},
      Json{{"unit", 3}, {"text", "b"}},
      Json{{"unit", "x"}, {"label", "l"}, {"text", ""}},
      Json{{"label", "l"}},
      Json{{"text", 5}},
      Json("texte"),
      Json(nullptr),
  });
  EXPECT_EQ(next_passage(result, 0), (Passage{"page", "page 1", "a"}));
  EXPECT_EQ(next_passage(result, 1), (Passage{"", "", "b"}));
  for (std::size_t i = 2; i < result.size(); ++i) {
    auto p = next_passage(result, i);
    ASSERT_FALSE(p) << i;
    EXPECT_EQ(p.error(), "passage d'indexation vide ou illisible");
  }
}

TEST(Passages, LongOnesBecomeWindows) {
  // A text of n characters where every character tells its position (accented letters count
  // as one character each).
  auto text_of = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? "é" : "x";
    return s;
  };
  auto window = [&](std::size_t from, std::size_t to) {  // characters from..to-1
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += (i % 2 == 0) ? "é" : "x";
    return s;
  };
  const std::vector<Passage> input = {{"page", "p1", text_of(6000)},
                                      {"page", "p2", text_of(6001)},
                                      {"lines", "p3", text_of(11601)},
                                      {"page", "p4", "court"}};
  const auto out = split_long_passages(input);
  const std::vector<Passage> expected = {
      {"page", "p1", text_of(6000)},
      {"page", "p2 (1/2)", window(0, 6000)},
      {"page", "p2 (2/2)", window(5600, 6001)},
      {"lines", "p3 (1/3)", window(0, 6000)},
      {"lines", "p3 (2/3)", window(5600, 11600)},
      {"lines", "p3 (3/3)", window(11200, 11601)},
      {"page", "p4", "court"},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(split_long_passages({{"", "p", text_of(11600)}}).size(), 2u);
  EXPECT_EQ(split_long_passages({{"", "p", text_of(11601)}}).size(), 3u);
}

// The windows of long passages, from their definition over characters: characters
// 5600 × (j − 1) up to 6000 further, until a window reaches the end.
std::vector<Passage> windows_by_definition(const std::vector<Passage>& passages) {
  std::vector<Passage> out;
  for (const Passage& p : passages) {
    std::u32string chars;
    for (std::size_t i = 0; i < p.text.size();) chars.push_back(text::next_code_point(p.text, i));
    if (chars.size() <= 6000) {
      out.push_back(p);
      continue;
    }
    std::size_t m = 1;
    while (5600 * (m - 1) + 6000 < chars.size()) ++m;
    for (std::size_t j = 1; j <= m; ++j) {
      std::string window;
      const std::size_t first = 5600 * (j - 1);
      for (std::size_t k = first; k < std::min(chars.size(), first + 6000); ++k) {
        text::append_utf8(window, chars[k]);
      }
      out.push_back({p.unit, p.label + " (" + std::to_string(j) + "/" + std::to_string(m) + ")",
                     window});
    }
  }
  return out;
}

TEST(Passages, WindowsOfEveryLengthAndCharacterWidth) {
  // One to four bytes per character, and a mixture where the windows' edges fall inside
  // runs of wide characters.
  const std::vector<std::string> alphabets = {"a", "é", "€", "😀", "ab€é😀x"};
  const std::size_t lengths[] = {1, 5999, 6000, 6001, 11600, 11601, 16801, 250'000};
  for (const std::string& alphabet : alphabets) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < alphabet.size();) {
      const std::size_t start = i;
      text::next_code_point(alphabet, i);
      chars.push_back(alphabet.substr(start, i - start));
    }
    std::vector<Passage> input;
    for (std::size_t n : lengths) {
      std::string t;
      for (std::size_t i = 0; i < n; ++i) t += chars[i % chars.size()];
      input.push_back({"lines", "lignes " + std::to_string(n), t});
    }
    const auto out = split_long_passages(input);
    const auto expected = windows_by_definition(input);
    ASSERT_EQ(out.size(), expected.size()) << alphabet;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << alphabet << i;
  }
}

TEST(Passages, CuttingStopsOnCancel) {
  const std::vector<Passage> input = {{"lines", "l", std::string(1'000'000, 'x')}};
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto cut = split_long_passages(input, cancel);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Traitement annulé.");
  cancel->store(false);
  auto whole = split_long_passages(input, cancel);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, windows_by_definition(input));
}

TEST(ProgressEvents, TextIsWhatThePayloadValueDumpsTo) {
  class TextEvents : public EventEmitter {
   public:
    void emit(std::string_view, const Json&) override { ADD_FAILURE() << "sent as a value"; }
    void emit_text(std::string_view event, std::string_view payload) override {
      seen.emplace_back(std::string(event), std::string(payload));
    }
    std::vector<std::pair<std::string, std::string>> seen;
  };
  // Start texts and worker lines of every shape: escapes, every character width, broken
  // UTF-8 from a worker's line; a project id that needs escapes itself.
  const std::vector<std::string> details = {
      "",
      "Indexation 1/1 : a.md",
      "Indexation 12/345 : dossier/été \"v2\" \\ copie.md",
      "Indexation 2/3 : rapport.pdf — lecture, page 1/40",
      std::string("nul \0 fin", 9),
      "\x01\x1f\x7f\t\n\r\b\f",
      "a\xff" "b\xc3 \xED\xA0\x80",
      "😀 \xE2\x80\xA8 </script>",
  };
  const auto events = std::make_shared<TextEvents>();
  for (const char* project : {"p-events", "é\"\\\n"}) {
    for (const bool entry : {false, true}) {
      if (entry) set_indexing_progress(project, "ailleurs.md", 7, 19);
      for (const std::string& detail : details) {
        emit_index_progress({events, project}, detail);
        ASSERT_FALSE(events->seen.empty());
        EXPECT_EQ(events->seen.back().first, "index-progress");
        EXPECT_EQ(events->seen.back().second,
                  json::dump(Json{{"detail", detail},
                                  {"done", entry ? 7 : 0},
                                  {"session_id", project},
                                  {"total", entry ? 19 : 0}}));
      }
      clear_indexing_progress(project);
    }
  }
  EXPECT_EQ(events->seen.size(), 4 * details.size());
}

// Records the events and, on cue, raises the cancel flag.
class CancellingEvents : public EventEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    if (cancel_on && payload.value("detail", "").starts_with(*cancel_on)) cancel->store(true);
  }
  std::vector<std::string> details() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.payload.value("detail", ""));
    return out;
  }
  std::vector<testing::FakeEvents::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::optional<std::string> cancel_on;
  CancelFlag cancel;

 private:
  mutable std::mutex mu_;
  std::vector<testing::FakeEvents::Event> events_;
};

class IndexingJobTest : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(venv_python())) << "scripts/setup makes " << venv_python();
    set_device_env(env_, fake());
    env_.set("PYTHON", venv_python().string());
    std::filesystem::create_directories(folder());
    auto built = agent::build_agent_context(folder().string(), "unrestricted", app(), project_,
                                            "", {.env = env_});
    ASSERT_TRUE(built) << built.error();
    ctx_ = std::move(*built);
    token_ = fake().token_for("marie");
    events_ = std::make_shared<CancellingEvents>();
    events_->cancel = cancel_;
    sleeper_.cancel = cancel_;
  }

  std::filesystem::path folder() const { return tmp_ / "dossier"; }
  std::filesystem::path app() const { return tmp_ / "app"; }

  void file(const std::string& rel, const std::string& content, std::int64_t mtime = 1000) {
    write_file(folder() / rel, content);
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / rel).c_str(), t, 0), 0);
  }

  Result<IndexReport> run() {
    IndexingServices services{.embeddings = {.sleeper = sleeper_}};
    services.interpreter.env = &env_;
    return run_indexing_job(ctx_, token_, cancel_, {events_, project_}, services);
  }

  FilesTable rows() {
    auto db = open_index_db(app(), project_);
    auto t = read_files_table(*db);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : FilesTable{};
  }
  std::vector<std::string> labels_of(const std::string& path) {
    auto db = open_index_db(app(), project_);
    auto st = db->prepare("SELECT label FROM chunks WHERE file_path = ?1 ORDER BY id");
    EXPECT_TRUE(st->bind(1, path));
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
  }
  std::size_t embedding_requests() { return fake().requests_to("/v1/embeddings").size(); }

  // Records the waits; on cue, raises the cancel flag when asked to wait (a retry inside the
  // embeddings call).
  class CancellingSleeper : public Sleeper {
   public:
    void sleep(std::chrono::milliseconds d) override {
      waits.push_back(d);
      if (cancel_on_wait && cancel) cancel->store(true);
    }
    std::vector<std::chrono::milliseconds> waits;
    bool cancel_on_wait = false;
    CancelFlag cancel;
  };

  testing::TempDir tmp_;
  std::string project_ = "projet-job";
  Env env_;
  CancellingSleeper sleeper_;
  agent::AgentContext ctx_;
  std::string token_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CancellingEvents> events_;
};

TEST_F(IndexingJobTest, FirstRunThenUnchangedThenChanges) {
  file("a.md", "# Titre\nPremière ligne du contrat.\n");
  file("notes/b.txt", "Préavis de trois mois.\n");
  file("vide.txt", "  \n\n");
  file("long.txt", std::string(6500, 'x'));  // one line: two windows
  file("ignore.bin", "binaire");
  file(".cache/c.md", "caché");

  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(serialize_index_report(*first),
            R"({"discovered":4,"empty":1,"indexed":4,"skipped":0,"excluded":0,"removed":0,)"
            R"("failed":[],"total_files":3,"total_chunks":4,"cancelled":false})");
  EXPECT_EQ(labels_of("long.txt"), (std::vector<std::string>{"lignes 1-1 (1/2)", "lignes 1-1 (2/2)"}));
  const FilesTable after_first = rows();
  EXPECT_EQ(after_first.at("vide.txt"), (FileState{1000, "empty", 0, std::nullopt, false}));
  EXPECT_EQ(after_first.at("a.md"), (FileState{1000, "indexed", 1, std::nullopt, false}));
  EXPECT_EQ(embedding_requests(), 3u);  // none for the empty file
  EXPECT_FALSE(indexing_progress_of(project_));  // the entry leaves with the job

  // Every file gets its start text, with the registry's counts at that moment.
  std::vector<std::string> starts;
  for (const auto& e : events_->events()) {
    EXPECT_EQ(e.name, "index-progress");
    EXPECT_EQ(e.payload["session_id"], project_);
    EXPECT_EQ(e.payload["total"], 4);
    const std::string detail = e.payload["detail"];
    if (detail.find(" — ") == std::string::npos) {
      EXPECT_EQ(e.payload["done"], starts.size());
      starts.push_back(detail.substr(0, detail.find(" : ")));
    }
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"Indexation 1/4", "Indexation 2/4", "Indexation 3/4",
                                              "Indexation 4/4"}));

  // Unchanged: walked and counted only.
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->skipped, 4u);
  EXPECT_EQ(second->indexed, 0u);
  EXPECT_EQ(embedding_requests(), 3u);
  EXPECT_EQ(rows(), after_first);

  // One file changed, one removed (with passages), one removed that had none.
  file("a.md", "# Titre\nNouvelle version.\nEncore.\n", 2000);
  std::filesystem::remove(folder() / "notes/b.txt");
  std::filesystem::remove(folder() / "vide.txt");
  auto third = run();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->removed, 1u);
  EXPECT_EQ(third->indexed, 1u);
  EXPECT_EQ(third->skipped, 1u);
  EXPECT_EQ(third->discovered, 2u);
  EXPECT_EQ(third->total_files, 2u);
  const FilesTable after_third = rows();
  EXPECT_FALSE(after_third.contains("notes/b.txt"));
  EXPECT_FALSE(after_third.contains("vide.txt"));
  EXPECT_EQ(after_third.at("a.md").file_mtime, 2000);
}

TEST_F(IndexingJobTest, ExcludedUnchangedAndNewFiles) {
  file("a.md", "un");
  file("b.md", "deux");
  file("c.md", "trois");
  {
    auto db = open_index_db(app(), project_);
    ASSERT_TRUE(set_file_excluded(*db, "a.md", true));
    ASSERT_TRUE(write_file_chunks(*db, "b.md", 1000, std::vector<EmbeddedPassage>{{"lines", "l", "deux", {1}}}));
  }
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->discovered, 3u);
  EXPECT_EQ(report->excluded, 1u);
  EXPECT_EQ(report->skipped, 1u);
  EXPECT_EQ(report->indexed, 1u);
  std::vector<std::string> starts;
  for (const auto& d : events_->details()) {
    if (d.find(" — ") == std::string::npos) starts.push_back(d);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].starts_with("Indexation 1/2 : ")) << starts[0];
  EXPECT_TRUE(starts[1].starts_with("Indexation 2/2 : ")) << starts[1];
  EXPECT_TRUE(rows().at("a.md").excluded);
  EXPECT_TRUE(labels_of("a.md").empty());
}

TEST_F(IndexingJobTest, AFailingFileDoesNotStopTheRun) {
  file("a.md", "contenu a");
  file("b.md", "contenu b");
  file("casse.pdf", "ceci n'est pas un PDF");
  // The first embeddings request fails (whichever file comes first in the walk).
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reply(503, Json::object()));
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->failed.size(), 2u);
  EXPECT_EQ(report->indexed, 1u);
  const FilesTable failed_rows = rows();
  std::size_t with_503 = 0;
  for (const std::string& f : report->failed) {
    const std::string path = f.substr(0, f.find(" : "));
    EXPECT_EQ(failed_rows.at(path).status, "failed");
    EXPECT_EQ(f, path + " : " + *failed_rows.at(path).error);
    if (f.find("Le service d'embeddings n'a pas répondu (erreur 503)") != std::string::npos) {
      ++with_503;
    }
  }
  EXPECT_EQ(with_503, 1u);
  EXPECT_EQ(failed_rows.at("casse.pdf").status, "failed");

  // The next run takes the failed files again: the embeddings now answer.
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->skipped, 1u);
  EXPECT_EQ(again->indexed, 1u);
  EXPECT_EQ(again->failed.size(), 1u);  // the PDF still fails
  EXPECT_TRUE(again->failed[0].starts_with("casse.pdf : "));
}

TEST_F(IndexingJobTest, CancelBeforeAFileAndDuringTheWorker) {
  for (int i = 0; i < 4; ++i) file("f" + std::to_string(i) + ".md", "texte " + std::to_string(i));
  // Raised at the start of the second file: its worker run stops, it is neither counted nor
  // recorded, and no other file is processed.
  events_->cancel_on = "Indexation 2/4 : ";
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->indexed, 1u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(report->total_files, 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(indexing_progress_of(project_));

  // Raised before the run: nothing is processed.
  auto none = run();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->cancelled);
  EXPECT_EQ(none->indexed + none->skipped, 0u);
  EXPECT_EQ(none->discovered, 4u);
}

TEST_F(IndexingJobTest, CancelStopsAWorkerInTheMiddleOfAFile) {
  // A worker that reports one page and then waits for an hour, far past the idle limit: a run
  // that waited for it instead of stopping it would end on that limit, as a failure.
  const auto slow = tmp_ / "worker-lent.sh";
  const auto pid_file = tmp_ / "worker-lent.pid";
  write_file(slow, "#!/bin/sh\necho $$ > '" + pid_file.string() +
                       "'\necho 'PROGRESS lecture, page 1/40' >&2\nexec sleep 3600\n");
  ASSERT_EQ(::chmod(slow.c_str(), 0700), 0);
  env_.set("PYTHON", slow.string());
  file("long.pdf", "%PDF-1.4", 2000);
  const std::vector<EmbeddedPassage> old = {{"page", "page 1", "ancien texte", {1, 0}}};
  {
    auto db = open_index_db(app(), project_);
    ASSERT_TRUE(write_file_chunks(*db, "long.pdf", 1000, old));
  }
  events_->cancel_on = "Indexation 1/1 : long.pdf — lecture, page 1/40";

  auto report = run();
  ASSERT_TRUE(report) << report.error();
  // The worker was stopped, not waited for: it is gone once the run returns.
  const pid_t worker = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(worker, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->indexed, 0u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(rows().at("long.pdf"), (FileState{1000, "indexed", 1, std::nullopt, false}));
  EXPECT_EQ(labels_of("long.pdf"), (std::vector<std::string>{"page 1"}));
}

TEST_F(IndexingJobTest, CancelDuringTheEmbeddingsOfAFile) {
  // The only file's embeddings request is cut; the cancel comes while the call waits to try
  // again. The passages of the second try are stored, but the file is neither counted nor
  // recorded, and the run reports itself cancelled.
  file("a.md", "contenu a");
  fake().add_rule(Match::path("POST", "/v1/embeddings"), Action::reset(), 1);
  sleeper_.cancel_on_wait = true;
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(sleeper_.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->indexed, 0u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(embedding_requests(), 2u);
}

TEST_F(IndexingJobTest, CancelAfterTheWorkerIsSeenBeforeTheEmbeddings) {
  // A worker that reads its request, answers one long passage and ends on a progress line
  // without its line end: the reader hands such a last line over at the end of the stream,
  // which the worker's own end makes, so the line that raises the cancel flag comes with the
  // worker's end and not before it. The worker's result arrives with the flag set, and the long
  // passage is neither cut nor embedded. (Should the end of the stream be seen a moment before
  // the end of the process, the run is stopped as cancelled while the worker ends: the same
  // report.)
  const auto worker = tmp_ / "worker-fini.sh";
  write_file(worker,
             "#!/bin/sh\n"
             "cat > /dev/null\n"
             "printf '{\"ok\":true,\"result\":[{\"unit\":\"lines\",\"label\":\"l\",\"text\":\"%s\"}]}' "
             "\"$(head -c 20000 /dev/zero | tr '\\0' x)\"\n"
             "printf 'PROGRESS fin' >&2\n");
  ASSERT_EQ(::chmod(worker.c_str(), 0700), 0);
  env_.set("PYTHON", worker.string());
  file("long.pdf", "%PDF-1.4");
  events_->cancel_on = "Indexation 1/1 : long.pdf — fin";
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->indexed, 0u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(embedding_requests(), 0u);
  EXPECT_FALSE(rows().contains("long.pdf"));
}

// Whether a warm parent of the office worker installed in `app_dir` runs, started by this
// process: its command line names the installed program.
bool warm_parent_runs(const std::filesystem::path& app_dir) {
  const std::string program = (app_dir / "office_worker.py").string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    if (cmdline.find(std::string("-u\0-c\0", 6)) != std::string::npos &&
        cmdline.find(program) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The warm parent starts beside the job as soon as a file will need the worker: it is there
// before the first file's turn comes (the job waits at that file's start text until it sees it).
// A job with plain text alone starts none.
TEST_F(IndexingJobTest, TheWarmParentStartsWithTheJobWhenAFileNeedsTheWorker) {
  class WaitingForTheParent : public EventEmitter {
   public:
    WaitingForTheParent(std::filesystem::path app_dir, bool wait)
        : app_dir_(std::move(app_dir)), wait_(wait) {}
    void emit(std::string_view, const Json& payload) override {
      const std::string detail = payload.value("detail", "");
      if (!detail.starts_with("Indexation 1/") || detail.find(" — ") != std::string::npos) return;
      // Bounded only so that a parent that never comes fails the test instead of hanging it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_ ? 60 : 0);
      while (!(seen = warm_parent_runs(app_dir_)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    bool seen = false;

   private:
    std::filesystem::path app_dir_;
    bool wait_;
  };
  const auto index = [&](bool wait) {
    auto waiting = std::make_shared<WaitingForTheParent>(app(), wait);
    IndexingServices services{.embeddings = {.sleeper = sleeper_}};
    services.interpreter.env = &env_;
    auto report = run_indexing_job(ctx_, token_, cancel_, {waiting, project_}, services);
    EXPECT_TRUE(report) << report.error();
    return waiting->seen;
  };

  file("a.md", "texte");
  EXPECT_FALSE(index(false)) << "plain text alone";
  EXPECT_FALSE(warm_parent_runs(app()));

  file("b.pdf", "%PDF-1.4 illisible", 2000);  // the worker fails on it: that does not matter
  file("a.md", "autre texte", 3000);
  EXPECT_TRUE(index(true)) << "a PDF to read";
}

TEST_F(IndexingJobTest, AFileExcludedDuringTheRunIsNotWritten) {
  // Excluded once the run has read the exclusions, at the start of its own turn.
  file("a.md", "contenu a");
  file("b.md", "contenu b");
  class ExcludingEvents : public EventEmitter {
   public:
    explicit ExcludingEvents(std::function<void(const std::string&)> on_start)
        : on_start_(std::move(on_start)) {}
    void emit(std::string_view, const Json& payload) override {
      const std::string detail = payload.value("detail", "");
      if (detail.starts_with("Indexation ")) on_start_(detail.substr(detail.find(" : ") + 3));
    }

   private:
    std::function<void(const std::string&)> on_start_;
  };
  auto excluding = std::make_shared<ExcludingEvents>([&](const std::string& path) {
    if (path != "a.md") return;
    auto db = open_index_db(app(), project_);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_file_excluded(*db, "a.md", true));
  });
  IndexingServices services{.embeddings = {.sleeper = sleeper_}};
  services.interpreter.env = &env_;
  auto report = run_indexing_job(ctx_, token_, cancel_, {excluding, project_}, services);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->indexed, 1u);
  EXPECT_EQ(report->excluded, 1u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_TRUE(labels_of("a.md").empty());
  EXPECT_EQ(rows().at("a.md"), (FileState{0, "pending", 0, std::nullopt, true}));
  EXPECT_EQ(report->total_files, 1u);
  EXPECT_EQ(labels_of("b.md").size(), 1u);
}

// A run again over the same folder after something changed between the runs or during the
// second one: the report, the totals against a count made afterwards, and the rows.
TEST_F(IndexingJobTest, RerunsKeepRowsAndCountsTrue) {
  const std::string sixty_one_lines = [] {
    std::string t;
    for (int i = 0; i < 61; ++i) t += "ligne " + std::to_string(i) + "\n";
    return t;
  }();
  const FileState indexed{1000, "indexed", 1, std::nullopt, false};
  const auto with_other_connection = [&](const std::function<void(sql::Database&)>& change) {
    auto db = open_index_db(app(), project_);
    ASSERT_TRUE(db) << db.error();
    change(*db);
  };
  struct Case {
    std::string name;
    std::function<void()> between;     // after the first run
    std::function<void()> during;      // at the second run's first file
    std::string report;                // the second run's
    FilesTable rows;
  };
  const std::vector<Case> cases = {
      {"rien", [] {}, nullptr,
       R"({"discovered":3,"empty":0,"indexed":0,"skipped":3,"excluded":0,"removed":0,)"
       R"("failed":[],"total_files":3,"total_chunks":3,"cancelled":false})",
       {{"a.md", indexed}, {"b.md", indexed}, {"c/d.txt", indexed}}},
      {"supprimé", [&] { std::filesystem::remove(folder() / "b.md"); }, nullptr,
       R"({"discovered":2,"empty":0,"indexed":0,"skipped":2,"excluded":0,"removed":1,)"
       R"("failed":[],"total_files":2,"total_chunks":2,"cancelled":false})",
       {{"a.md", indexed}, {"c/d.txt", indexed}}},
      {"modifié", [&] { file("a.md", sixty_one_lines, 2000); }, nullptr,
       R"({"discovered":3,"empty":0,"indexed":1,"skipped":2,"excluded":0,"removed":0,)"
       R"("failed":[],"total_files":3,"total_chunks":4,"cancelled":false})",
       {{"a.md", {2000, "indexed", 2, std::nullopt, false}}, {"b.md", indexed}, {"c/d.txt", indexed}}},
      {"exclu",
       [&] { with_other_connection([](sql::Database& db) { ASSERT_TRUE(set_file_excluded(db, "b.md", true)); }); },
       nullptr,
       R"({"discovered":3,"empty":0,"indexed":0,"skipped":2,"excluded":1,"removed":0,)"
       R"("failed":[],"total_files":2,"total_chunks":2,"cancelled":false})",
       {{"a.md", indexed}, {"b.md", {0, "pending", 0, std::nullopt, true}}, {"c/d.txt", indexed}}},
      {"inclus de nouveau",
       [&] {
         with_other_connection([](sql::Database& db) {
           ASSERT_TRUE(set_file_excluded(db, "b.md", true));
           ASSERT_TRUE(set_file_excluded(db, "b.md", false));
         });
       },
       nullptr,
       R"({"discovered":3,"empty":0,"indexed":1,"skipped":2,"excluded":0,"removed":0,)"
       R"("failed":[],"total_files":3,"total_chunks":3,"cancelled":false})",
       {{"a.md", indexed}, {"b.md", indexed}, {"c/d.txt", indexed}}},
      // Passages whose row is gone, as in an index made before the files table: a present file
      // gets its row back from its passages (and is then unchanged), a vanished one goes.
      {"sans ligne",
       [&] {
         with_other_connection([](sql::Database& db) {
           ASSERT_TRUE(db.execute("DELETE FROM files WHERE file_path IN ('a.md', 'b.md')"));
         });
         std::filesystem::remove(folder() / "b.md");
       },
       nullptr,
       R"({"discovered":2,"empty":0,"indexed":0,"skipped":2,"excluded":0,"removed":1,)"
       R"("failed":[],"total_files":2,"total_chunks":2,"cancelled":false})",
       {{"a.md", indexed}, {"c/d.txt", indexed}}},
      // Another connection changes the passages while the run goes over unchanged files.
      {"exclu pendant", nullptr,
       [&] { with_other_connection([](sql::Database& db) { ASSERT_TRUE(set_file_excluded(db, "b.md", true)); }); },
       R"({"discovered":3,"empty":0,"indexed":0,"skipped":3,"excluded":0,"removed":0,)"
       R"("failed":[],"total_files":2,"total_chunks":2,"cancelled":false})",
       {{"a.md", indexed}, {"b.md", {0, "pending", 0, std::nullopt, true}}, {"c/d.txt", indexed}}},
      {"ajouté pendant", nullptr,
       [&] {
         with_other_connection([](sql::Database& db) {
           ASSERT_TRUE(write_file_chunks(db, "z.md", 5, std::vector<EmbeddedPassage>{
                                                            {"lines", "l", "z", {1}}, {"lines", "m", "y", {2}}}));
         });
       },
       R"({"discovered":3,"empty":0,"indexed":0,"skipped":3,"excluded":0,"removed":0,)"
       R"("failed":[],"total_files":4,"total_chunks":5,"cancelled":false})",
       {{"a.md", indexed}, {"b.md", indexed}, {"c/d.txt", indexed},
        {"z.md", {5, "indexed", 2, std::nullopt, false}}}},
  };

  // Calls `during` at the first file's start text.
  class StartHook : public EventEmitter {
   public:
    void emit(std::string_view, const Json& payload) override {
      if (hook && payload.value("detail", "").starts_with("Indexation 1/")) std::exchange(hook, nullptr)();
    }
    std::function<void()> hook;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(app() / "rag");
    file("a.md", "un");
    file("b.md", "deux");
    file("c/d.txt", "trois");
    // A folder made anew is another folder: the set-up takes it as it is now.
    ctx_.folder = files::pinned_now(folder().string());
    ctx_.office->folder = *ctx_.folder;
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->indexed, 3u);

    if (c.between) c.between();
    auto hook = std::make_shared<StartHook>();
    hook->hook = c.during;
    IndexingServices services{.embeddings = {.sleeper = sleeper_}};
    services.interpreter.env = &env_;
    auto second = run_indexing_job(ctx_, token_, cancel_, {hook, project_}, services);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(hook->hook);  // the change during the run was made
    EXPECT_EQ(serialize_index_report(*second), c.report);
    auto db = open_index_db(app(), project_);
    ASSERT_TRUE(db) << db.error();
    auto counted = index_stats(*db);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(second->total_files, counted->total_files);
    EXPECT_EQ(second->total_chunks, counted->total_chunks);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(IndexingJobTest, RowsOfWrongTypesEndTheRunUnlessTheirFileIsGone) {
  // A value of another type ends the run with its description, unless it lies in the row of a
  // path the folder no longer holds: the purge removes that row first.
  file("a.md", "un");
  const auto bad_mtime = [](const char* path) {
    return "INSERT INTO files (file_path, file_mtime) VALUES ('" + std::string(path) + "', 'hier');";
  };
  const auto bad_status = [](const char* path) {
    return "INSERT INTO files (file_path, status) VALUES ('" + std::string(path) + "', x'01');";
  };
  const std::string mtime_error =
      "type de colonne invalide : file_mtime (colonne 1) contient une valeur de type texte, "
      "entier attendu";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) "
       "VALUES (x'00', 1, 'l', '', 't', x'')",
       "type de colonne invalide : file_path (colonne 0) contient une valeur de type blob, "
       "texte attendu"},
      {bad_mtime("parti.md"), ""},
      {bad_mtime("a.md"), mtime_error},
      {bad_status("a.md"),
       "type de colonne invalide : status (colonne 2) contient une valeur de type blob, "
       "texte attendu"},
      {bad_status("parti.md") + bad_mtime("a.md"), mtime_error},
  };
  for (const auto& [insert, error] : cases) {
    SCOPED_TRACE(insert);
    std::filesystem::remove_all(app() / "rag");
    std::filesystem::create_directories(app() / "rag");
    {
      auto db = sql::Database::open(index_path(app(), project_).string());
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, file_path TEXT NOT NULL, "
                           "file_mtime INTEGER NOT NULL, label TEXT NOT NULL, unit TEXT NOT NULL, "
                           "text TEXT NOT NULL, embedding BLOB NOT NULL);"
                           "CREATE TABLE files (file_path TEXT PRIMARY KEY, file_mtime INTEGER NOT "
                           "NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', chunk_count "
                           "INTEGER NOT NULL DEFAULT 0, error TEXT, excluded INTEGER NOT NULL "
                           "DEFAULT 0);"));
      ASSERT_TRUE(db->exec(insert));
    }
    auto report = run();
    if (error.empty()) {
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(report->removed, 0u);  // the row had no passages
      EXPECT_EQ(rows(), (FilesTable{{"a.md", {1000, "indexed", 1, std::nullopt, false}}}));
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error(), error);
    }
  }
}

TEST_F(IndexingJobTest, RunsThatCannotStart) {
  agent::AgentContext no_folder = ctx_;
  no_folder.office.reset();
  auto r = run_indexing_job(no_folder, token_, cancel_, {events_, project_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");

  // Another directory, made while the folder is there (so it is not the folder's inode again).
  std::filesystem::create_directories(tmp_ / "autre");
  std::filesystem::remove_all(folder());
  auto gone = run();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), files::folder_gone_text(folder().string()));

  // Moved in at the same place, it is another folder: the set-up is made for it.
  std::filesystem::rename(tmp_ / "autre", folder());
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), files::folder_replaced_text(folder().string()));
  ctx_.folder = files::pinned_now(folder().string());
  ctx_.office->folder = *ctx_.folder;
  std::filesystem::remove_all(app() / "rag");  // made when the set-up looked at the index
  write_file(app() / "rag", "un fichier à la place du dossier");
  auto unopened = run();
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().starts_with("dossier d'index : ")) << unopened.error();
  EXPECT_TRUE(events_->events().empty());
}

}  // namespace
}  // namespace telva::index

// --- The command -------------------------------------------------------------------------------

namespace telva::index {
namespace {

class IndexCommand : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    set_device_env(h_.env, fake());
    h_.env.set("PYTHON", venv_python().string());
    h_.state->user.set(shell::UserSession{fake().token_for("marie"), "marie", 0});
    write_file(h_.dir / "dossier" / "a.md", "Un passage.");
    open_project(true);
  }

  void open_project(bool with_folder) {
    platform::SessionInfo p;
    p.id = "p-cmd";
    p.working_dir = with_folder ? (h_.dir / "dossier").string() : "";
    p.kind = "unrestricted";
    h_.state->project.set(std::make_shared<const platform::SessionInfo>(std::move(p)));
  }

  std::vector<Json> finished() {
    std::vector<Json> out;
    for (const auto& e : h_.fakes.events->named("index-finished")) out.push_back(e.payload);
    return out;
  }

  testing::ShellHarness h_;
};

TEST_F(IndexCommand, RunsAndReports) {
  h_.state->agent_context.set(std::make_shared<agent::AgentContext>());
  auto r = h_.call("index_project_files");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body,
            R"({"discovered":1,"empty":0,"indexed":1,"skipped":0,"excluded":0,"removed":0,)"
            R"("failed":[],"total_files":1,"total_chunks":1,"cancelled":false})");
  EXPECT_EQ(finished(), (std::vector<Json>{Json{{"session_id", "p-cmd"}}}));
  EXPECT_FALSE(h_.fakes.events->named("index-progress").empty());
  EXPECT_FALSE(h_.state->indexing.get());
  EXPECT_FALSE(h_.state->agent_context.get());  // rebuilt with the new index at the next turn
  // The run's set-up carries no conversation id.
  auto reqs = fake().requests_to("/v1/embeddings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Conversation-Id"), "");
  EXPECT_EQ(reqs[0].header("X-Session-Id"), "p-cmd");
}

TEST_F(IndexCommand, RefusalsAndFailures) {
  h_.state->project.set(nullptr);
  EXPECT_EQ(h_.call("index_project_files").body, "Aucun projet ouvert.");
  EXPECT_TRUE(finished().empty());

  // A job running: refused; once cancelled, a new one starts at once and the old entry goes.
  open_project(true);
  shell::IndexingJob running{.project_id = "autre"};
  h_.state->indexing.set(running);
  EXPECT_EQ(h_.call("index_project_files").body,
            "Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.");
  EXPECT_TRUE(finished().empty());
  EXPECT_EQ(h_.call("cancel_indexing").body, "null");
  EXPECT_TRUE(running.cancel->load());
  EXPECT_TRUE(h_.call("index_project_files").ok);
  EXPECT_FALSE(h_.state->indexing.get());
  EXPECT_EQ(finished().size(), 1u);

  // Failures of the run still end it: the slot is emptied and index-finished sent.
  open_project(false);
  EXPECT_EQ(h_.call("index_project_files").body,
            "Ce projet n'a pas de dossier associé : rien à indexer.");
  open_project(true);
  h_.state->user.set(std::nullopt);
  EXPECT_EQ(h_.call("index_project_files").body, "non authentifié");
  EXPECT_EQ(finished().size(), 3u);
  EXPECT_FALSE(h_.state->indexing.get());
}

}  // namespace
}  // namespace telva::index
