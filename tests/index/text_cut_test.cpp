// Plain-text files cut in this process against the office worker's own cut of the same files:
// the passages must be the same, byte for byte, or the file must be left to the worker.
#include "index/rag_text.hpp"

#include <gtest/gtest.h>

#include "files/office.hpp"
#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

using testing::TempDir;
using testing::write_file;

// Built from the source folder set at compile time, so the test finds the interpreter whatever
// folder it is started from.
std::filesystem::path venv_python() {
  return std::filesystem::path(TELVA_SOURCE_DIR) / "build" / "venv" / "bin" / "python";
}

// One file to write and cut. The name matters as much as the bytes, as its suffix takes part in
// deciding who cuts the file.
struct Case {
  std::string name;     // the file's name
  std::string content;  // its bytes
  bool in_process;      // cut here (else left to the worker)
};

// Used for one line of 10 characters, 11 bytes in UTF-8, taken 1500 times. Since "é" has two
// bytes, a cut that counts bytes as characters, or falls inside an "é", differs from the worker's.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// 130 numbered lines ending with `end`.
std::string numbered_lines(std::string_view end) {
  std::string out;
  // If `end` is not taken as a line end, the 130 lines run together into one, so a disagreement
  // with the worker shows in labels and texts.
  for (int i = 1; i <= 130; ++i) out += "ligne " + std::to_string(i) + std::string(end);
  return out;
}

// Names must differ, as all the files go into one folder.
std::vector<Case> cases() {
  // "Pr\xE9" is a literal of its own because the "a" of "avis" would be read as one more hex
  // digit. Strings holding a NUL are given their length, 12 for "avant\0apres\n", or they would
  // stop at the NUL.
  std::vector<Case> c = {
      {"vide.txt", "", true},
      {"bom-seul.txt", "\xEF\xBB\xBF", true},
      {"bom.md", "\xEF\xBB\xBFTitre\nsuite\n", true},
      {"deux-bom.md", "\xEF\xBB\xBF\xEF\xBB\xBFTitre", true},
      {"accents.txt", "Préavis de trois mois, échéance\xE2\x80\xAF: « été »\n", true},
      {"windows-1252.txt", "Pr\xE9" "avis \x80 \x85 \x93guillemets\x94 \x9F\n", true},
      {"surrogate.txt", "a\xED\xA0\x80z\n", true},    // not UTF-8: Windows-1252
      {"overlong.txt", "a\xC0\x80z\n", true},         // not UTF-8: Windows-1252
      {"ni-l-un-ni-l-autre.txt", "a\x81\xFF\n", false},  // replacement characters
      {"nul.txt", std::string("avant\0apres\n", 12), true},
      {"fin-sans-saut.txt", "a\nb", true},
      {"cr-final.txt", "a\rb\r", true},
      {"crcrlf.txt", "a\r\r\nb\n\n", true},
      {"blanc-final.txt", "a\n\n\n", true},
      {"seul-saut.txt", "\n", true},
      {"tres-longue-ligne.txt", repeat("abcdéfghij", 1500), true},
      {"MAJUSCULES.TXT", "Nom en majuscules\n", true},
      {"sous-titres.srt", "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n", true},
      {"donnees.json", "{\"a\": [1, 2]}\n", true},
      {"faux.txt", "%PDF-1.4 pas vraiment", false},
      {"archive.csv", std::string("PK\x03\x04 rien", 9), false},
      {"ole.log", "\xD0\xCF\x11\xE0 rien", false},
      {"..md", "sans suffixe pour le worker\n", false},
      {"notes.pdf", "un PDF qui n'en est pas un\n", false},
  };
  // Every line end Python's splitlines knows, UTF-8 and as a Windows-1252 byte.
  for (std::string_view end : {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e",
                               "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\x1f", "\x85"}) {
    // Holds the bytes in decimal, to give each file a distinct, printable name: "\r\n" makes
    // "fins-13-10-.txt".
    std::string hex;
    for (unsigned char b : end) hex += std::to_string(b) + "-";
    // Two entries do not end a line in Python: "\x1f", and the lone byte "\x85", which is an
    // ellipsis in Windows-1252.
    c.push_back({"fins-" + hex + ".txt", numbered_lines(end), true});
  }
  // Groups of 60 lines that are blank for Python (whitespace it knows, NBSP, U+3000, U+001F)
  // or not (U+200B, U+180E).
  for (std::string_view blank : {"   ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\x1f", "\xE2\x80\x8B",
                                 "\xE1\xA0\x8E", ""}) {
    std::string text = "début\n";
    // 200 such lines in a row are enough for whole groups of 60 to fall between "début" and "fin".
    for (int i = 0; i < 200; ++i) text += std::string(blank) + "\n";
    text += "fin\n";
    std::string hex;
    for (unsigned char b : blank) hex += std::to_string(b) + "-";
    c.push_back({"blancs-" + hex + ".md", text, true});
  }
  return c;
}

// The worker's answer is the reference; no expected passage is written here. Each file is cut both
// ways from the same path and the same pinned folder.
TEST(PlainTextCut, SamePassagesAsTheWorker) {
  ASSERT_TRUE(std::filesystem::exists(venv_python())) << "scripts/setup makes " << venv_python();
  TempDir dir;
  Env env;
  env.set("PYTHON", venv_python().string());
  files::WorkerOptions options;
  options.interpreter.env = &env;
  std::size_t cut_here = 0;
  const files::ProjectFolder folder =
      files::pinned_now(std::filesystem::canonical(dir.path()).string());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "dossier" / c.name;
    write_file(path, c.content);
    const auto here = plain_text_passages(folder, path);
    // Checked for the files left to the worker too: cutting one of them here is a failure, even if
    // the passages would agree.
    ASSERT_EQ(here.has_value(), c.in_process);
    if (!here) continue;
    ++cut_here;
    auto worker = files::execute_worker(
        Json{{"operation", "index_chunks"},
             {"path", path.string()},
             {"folder", files::worker_folder(folder)}},
        dir.path() / "app", options);
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(worker->is_array());
    // Must stop the test on a difference, since the loop below uses one index for both lists.
    ASSERT_EQ(here->size(), worker->size());
    for (std::size_t i = 0; i < here->size(); ++i) {
      const Json& w = (*worker)[i];
      EXPECT_EQ((*here)[i].unit, w.at("unit").get<std::string>()) << i;
      EXPECT_EQ((*here)[i].label, w.at("label").get<std::string>()) << i;
      EXPECT_EQ((*here)[i].text, w.at("text").get<std::string>()) << i;
    }
  }
  // Keeps the test from passing with hardly anything compared; the table holds 39 files to be cut
  // here.
  EXPECT_GT(cut_here, 30u);
}

TEST(PlainTextCut, NamesThatAreCutAsPlainText) {
  // Only the last suffix counts, in any case, and something other than dots must come before it:
  // "a..md" passes, "..md" does not. A suffix on a folder, as in "dir.md/a", says nothing about
  // the file.
  const std::pair<std::string, bool> names[] = {
      {"a.txt", true},      {"a.TXT", true},   {"a.Markdown", true}, {".hidden.md", true},
      {"a..md", true},      {".md", false},    {"..md", false},      {"a.md.bak", false},
      {"a.pdf", false},     {"a", false},      {"a.tx\xC3\xA9", false}, {"dir.md/a", false},
  };
  for (const auto& [name, text] : names) EXPECT_EQ(has_text_suffix(name), text) << name;
}

}  // namespace
}  // namespace telva::index
