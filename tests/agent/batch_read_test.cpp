/*
 * Runs read_files_batch against a temporary folder and a scripted office worker, then compares the
 * joined text with the one expected. Paths go in as a JSON list; office formats reach
 * ScriptedOffice, whose answer callback returns text, fails or throws, and each file comes back as
 * one section. Progress collects the events meanwhile, and an answer may block on it, which lets a
 * test force the order in which readings end. Both helpers guard their records with a mutex,
 * because readings run side by side. The answer callback itself is read without a lock, so a test
 * sets it before it starts the batch.
 */
#include "agent/batch_read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/outcome_print.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

using testing::write_file;

// An office worker whose answers the test writes; it records every call and how many ran at
// the same time.
class ScriptedOffice final : public OfficeWorker {
 public:
  // Holds owned strings, because read receives the URL and token as views and the test looks at
  // them after the call has returned.
  struct Call {
    Json arguments;
    std::string base_url;
    std::string token;
  };
  // Readings may call this at the same moment, outside mu_, so a replacement must cope with
  // concurrent calls and must not be assigned while a batch runs.
  std::function<Result<std::string>(const std::string& path)> answer =
      [](const std::string& path) -> Result<std::string> { return "texte de " + path; };

  // Const as the interface demands, which is why the records and the mutex are mutable. It counts
  // itself in, produces the answer unlocked, then counts itself out.
  Result<std::string> read(const OfficeClient&, const Json& arguments, std::string_view base_url,
                           std::string_view token) const override {
    {
      // This lock ends with the block, before the answer runs. Held any longer, it would let one
      // reading through at a time: max_running_ would stay at 1, and an answer waiting for another
      // file's event would block that file for good.
      std::lock_guard lock(mu_);
      calls_.push_back({arguments, std::string(base_url), std::string(token)});
      // The increment comes first, so the peak includes this call: with two readings under way,
      // the third sets max(2, 3) = 3.
      max_running_ = std::max(max_running_, ++running_);
    }
    auto result = answer(arguments.value("path", ""));
    std::lock_guard lock(mu_);
    --running_;
    return result;
  }
  Result<std::string> write(const OfficeClient&, const Json&) const override {
    return fail("non");
  }
  // Returns a copy made under the lock, so the caller can loop over it without holding mu_.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  mutable int running_ = 0;
  mutable int max_running_ = 0;
};

// The progress events as the collecting thread emits them; a reader can wait for one.
class Progress {
 public:
  // The returned function keeps a pointer to this object, so the Progress must outlive the batch
  // that uses it. Stage and detail are joined as "stage|detail", the form that wait_for and the
  // expected lists use.
  ProgressEmitter emitter() {
    return [this](std::string_view stage, std::string_view detail) {
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(stage) + "|" + std::string(detail));
      }
      // Wakes every waiter, as several answers may be waiting for different events; each checks
      // its own condition again.
      cv_.notify_all();
    };
  }
  // Searches the whole history, so an event that came before the call counts and returns at once.
  // There is no time limit: the text must match an emitted event to the letter, or the caller
  // blocks for ever.
  void wait_for(const std::string& event) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class BatchReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests build absolute paths from folder_, so it is put in canonical form first; a temporary
    // directory reached through a link would otherwise give another spelling.
    folder_ = std::filesystem::canonical(tmp_.path()).string();
    ctx_.folder = *files::pin_folder(folder_);
    // Reads the folder pinned just above, so the two steps can't change places.
    ctx_.office = OfficeClient{*ctx_.folder, "/app"};
    ctx_.base_url = "https://plateforme";
  }

  // Runs the usual call with the fixture's context, token and recorders. The default bound of 4
  // leaves room for the three files that wait for each other in the event order test.
  ToolOutcome batch(const Json& paths, std::size_t office_at_once = 4) {
    return read_files_batch(ctx_, "jeton", Json{{"paths", paths}}, progress_.emitter(),
                            {.office = office_, .office_at_once = office_at_once});
  }

  testing::TempDir tmp_;
  std::string folder_;
  AgentContext ctx_;
  ScriptedOffice office_;
  Progress progress_;
};

// Each bad argument must fail the call as a whole, with an error outcome and not with a section
// per file.
TEST_F(BatchReadTest, ArgumentChecksComeFirstAndReadNothing) {
  Json too_many = Json::array();
  // Makes 26 names, f0 to f25, the smallest list above the limit of 25.
  for (int k = 0; k < 26; ++k) too_many.push_back("f" + std::to_string(k) + ".docx");
  struct Case {
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "paths doit être un tableau"},
      {Json{{"paths", "a.docx"}}, "paths doit être un tableau"},
      {Json{{"paths", Json::array()}}, "paths ne peut pas être vide"},
      {Json{{"paths", too_many}}, "maximum de 25 fichiers par lot"},
      {Json{{"paths", Json::array({"a.txt", 5})}}, "chaque chemin doit être une chaîne"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_files_batch(ctx_, "jeton", c.arguments, progress_.emitter(), {.office = office_}),
              ToolOutcome::error(c.error))
        << c.arguments.dump();
  }
  EXPECT_TRUE(office_.calls().empty());
  // The list with "a.txt" and 5 begins with a valid text path, which the office worker would not
  // be asked for; the absence of events is what shows that it was not started before the 5 was
  // found.
  EXPECT_TRUE(progress_.events().empty());
}

TEST_F(BatchReadTest, EventsFollowArrivalWhileSectionsFollowTheRequest) {
  // The third file finishes first, then the first, then the second.
  office_.answer = [&](const std::string& path) -> Result<std::string> {
    // Chains the endings: a waits for the event of c, and b for that of a, so the order is c, a, b
    // whatever the scheduler does. It needs all three readings under way together; with room for
    // only one, a would wait for a file that can't start.
    if (path == "a.docx") progress_.wait_for("tool|Lecture 3/3 terminée : c.docx");
    if (path == "b.docx") progress_.wait_for("tool|Lecture 1/3 terminée : a.docx");
    if (path == "b.docx") return fail("document protégé");
    return "texte de " + path;
  };
  EXPECT_EQ(batch(Json::array({"a.docx", "b.docx", "c.docx"})),
            ToolOutcome::success("===== a.docx =====\ntexte de a.docx\n\n"
                                 "===== b.docx =====\n[ERREUR] document protégé\n\n"
                                 "===== c.docx =====\ntexte de c.docx"));
  // The number in an event is the file's place in the request and not a running count: c.docx ends
  // first and still says 3/3. The failed b.docx is announced as finished like the others.
  EXPECT_EQ(progress_.events(), (std::vector<std::string>{
                                    "tool|Lecture 3/3 terminée : c.docx",
                                    "tool|Lecture 1/3 terminée : a.docx",
                                    "tool|Lecture 2/3 terminée : b.docx"}));
  for (const auto& call : office_.calls()) {
    EXPECT_EQ(call.base_url, "https://plateforme");
    EXPECT_EQ(call.token, "jeton");
    // The worker gets an object with a single key, the path, and not the list of the whole batch.
    EXPECT_EQ(call.arguments.size(), 1u);
  }
}

TEST_F(BatchReadTest, ExtractsAreCutAt1800Characters) {
  std::string long_text;
  // "é" takes two bytes in UTF-8, so this is 2000 characters in 4000 bytes. A cut counted in bytes
  // would keep 900 characters instead of 1800.
  for (int k = 0; k < 2000; ++k) long_text += "é";
  std::string exact;
  // Exactly at the limit: the text must come back whole, without the truncation mark.
  for (int k = 0; k < 1800; ++k) exact += "é";
  write_file(folder_ + "/long.txt", long_text);
  write_file(folder_ + "/exact.md", exact);
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so this file gets an error section and
  // its neighbours are still read.
  write_file(folder_ + "/latin1.csv", "caf\xe9");
  // Gives gros.xlsx the same long text, to show that office extracts are cut like text files. No
  // such file is on disk; the worker is asked all the same.
  office_.answer = [&](const std::string&) -> Result<std::string> { return long_text; };
  std::string cut;
  for (int k = 0; k < 1800; ++k) cut += "é";
  cut += "\n[contenu tronqué]";
  EXPECT_EQ(batch(Json::array({"long.txt", "exact.md", "latin1.csv", "gros.xlsx"})),
            ToolOutcome::success("===== long.txt =====\n" + cut + "\n\n===== exact.md =====\n" +
                                 exact +
                                 "\n\n===== latin1.csv =====\n[ERREUR] lecture impossible : "
                                 "stream did not contain valid UTF-8\n\n===== gros.xlsx =====\n" +
                                 cut));
}

TEST_F(BatchReadTest, ReadingByExtensionWithTheOfficeFallback) {
  // The worker refuses this PDF, but its bytes are valid UTF-8, so the plain text reading supplies
  // the section.
  write_file(folder_ + "/scan.pdf", "%PDF-1.4 texte brut");
  // Neither byte can occur in UTF-8, so the fallback fails too; the section then carries the text
  // reading's error and not the worker's refusal.
  write_file(folder_ + "/binaire.pdf", "\xff\xfe");
  write_file(folder_ + "/sansext", "brut");
  // The capitals show that the extension is matched without regard to case. The output keeps the
  // paragraph and drops the script.
  write_file(folder_ + "/page.HTM", "<p>Bonjour</p><script>x</script>");
  write_file(folder_ + "/notes.txt", "notes");
  office_.answer = [](const std::string& path) -> Result<std::string> {
    if (path == "rapport.pptx" || path.ends_with("/lettre.docx")) return "lu par le bureau : " + path;
    return fail("format non pris en charge");
  };
  const std::string abs_docx = folder_ + "/lettre.docx";
  // Absolute paths differ by road: the .docx is handed to the worker unchanged, while the .txt is
  // refused although it lies in the folder.
  const std::string abs_txt = folder_ + "/notes.txt";
  EXPECT_EQ(batch(Json::array({"scan.pdf", "binaire.pdf", "sansext", "page.HTM", "rapport.pptx",
                               abs_docx, abs_txt, "../x.txt"})),
            ToolOutcome::success(
                "===== scan.pdf =====\n%PDF-1.4 texte brut\n\n"
                "===== binaire.pdf =====\n[ERREUR] lecture impossible : stream did not contain "
                "valid UTF-8\n\n"
                "===== sansext =====\nbrut\n\n"
                "===== page.HTM =====\n\nBonjour\n\n"
                "===== rapport.pptx =====\nlu par le bureau : rapport.pptx\n\n"
                "===== " + abs_docx + " =====\nlu par le bureau : " + abs_docx + "\n\n"
                "===== " + abs_txt + " =====\n[ERREUR] Chemin hors du dossier de travail "
                "autorisé\n\n"
                "===== ../x.txt =====\n[ERREUR] Chemin hors du dossier de travail autorisé"));
  // Text and HTML files never go to the office worker.
  for (const auto& call : office_.calls()) {
    const std::string path = call.arguments["path"];
    EXPECT_FALSE(path.ends_with(".txt") || path.ends_with(".HTM")) << path;
  }
}

TEST_F(BatchReadTest, EveryFileKeepsItsSlot) {
  write_file(folder_ + "/a.txt", "a");
  office_.answer = [](const std::string& path) -> Result<std::string> {
    // An exception must not end the batch. Its message is put after "lecture impossible : ",
    // whereas a returned failure, as for b.xls, follows [ERREUR] as it stands.
    if (path == "boum.docx") throw std::runtime_error("plantage du lecteur");
    return fail("Cette fonction n'est pas encore disponible.");
  };
  EXPECT_EQ(batch(Json::array({"boum.docx", "a.txt", "b.xls"})),
            ToolOutcome::success("===== boum.docx =====\n[ERREUR] lecture impossible : plantage "
                                 "du lecteur\n\n===== a.txt =====\na\n\n===== b.xls =====\n"
                                 "[ERREUR] Cette fonction n'est pas encore disponible."));
  EXPECT_EQ(progress_.events().size(), 3u);

  // Without a worker of its own, a batch reads office files with the application's worker.
  EXPECT_EQ(&BatchReadServices{}.office, &office_worker());
}

TEST_F(BatchReadTest, WithoutAFolderEveryFileSaysSo) {
  AgentContext bare;
  const std::string no_folder =
      "[ERREUR] Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.";
  // One path for each way of reading: text, office, HTML and no extension. The emitter is empty
  // here, and the outcome is a success even though every section holds an error.
  EXPECT_EQ(read_files_batch(bare, "jeton", Json{{"paths", Json::array({"a.txt", "b.docx", "c.html", "d"})}},
                             {}, {.office = office_}),
            ToolOutcome::success("===== a.txt =====\n" + no_folder + "\n\n===== b.docx =====\n" +
                                 no_folder + "\n\n===== c.html =====\n" + no_folder +
                                 "\n\n===== d =====\n" + no_folder));
  EXPECT_TRUE(office_.calls().empty());
}

TEST_F(BatchReadTest, OfficeReadingsRunAtMostTheBoundAtOnce) {
  office_.answer = [](const std::string& path) -> Result<std::string> {
    // Keeps each reading open long enough for the others to overlap it, so that a batch going over
    // its bound would show in max_running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return path;
  };
  Json paths = Json::array();
  for (int k = 0; k < 12; ++k) paths.push_back("f" + std::to_string(k) + ".docx");
  auto out = batch(paths, 3);
  ASSERT_FALSE(out.is_error);
  EXPECT_EQ(office_.calls().size(), 12u);
  // An upper bound and not an equality, since the scheduler doesn't promise that three readings
  // ever overlap.
  EXPECT_LE(office_.max_running(), 3);
  // The request order puts f11 last; sorted by name, f9 would be.
  EXPECT_TRUE(out.text.ends_with("===== f11.docx =====\nf11.docx"));
}

}  // namespace
}  // namespace telva::agent
