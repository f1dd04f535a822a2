/*
 * Runs the project index commands by name through the shell harness and checks their replies, some
 * as exact text and some as parsed JSON. A test puts files with fixed modification times in the
 * project folder, may write index rows directly, then opens the project and calls the commands,
 * which combine the two. Rows written through the fixture are seen by the commands only when the
 * opened project has the id "p1". The running job sits in the shell state, while its progress is
 * recorded separately under the project id.
 */
#include "index/rag_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "index/progress.hpp"
#include "platform/records.hpp"
#include "support/shell_harness.hpp"

namespace telva::index {
namespace {

using testing::write_file;

class IndexCommands : public ::testing::Test {
 protected:
  // Replaces the current project, so a test may call it again to switch. An empty folder stands
  // for a project without one.
  void open_project(std::string id, std::string folder) {
    platform::SessionInfo p;
    p.id = std::move(id);
    p.name = "Projet";
    p.working_dir = std::move(folder);
    p.kind = "unrestricted";
    h_.state->project.set(std::make_shared<const platform::SessionInfo>(std::move(p)));
  }

  std::filesystem::path folder() const { return h_.dir / "dossier"; }
  std::filesystem::path app() const { return h_.state->app_dir(); }

  // A file of the folder with a known modification time.
  void file(const std::string& rel, std::int64_t mtime, const std::string& content = "texte") {
    // The times are set after the write, because writing would move them again. The default
    // content is 5 bytes, the size expected in the listings.
    write_file(folder() / rel, content);
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / rel).c_str(), t, 0), 0);
  }

  sql::Database index() {
    auto db = open_index_db(app(), "p1");
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  // Parses the reply of a command that must succeed. After a failure it returns null, which would
  // equal an expected nullptr, but the failed check above has already been recorded.
  Json ok(const std::string& command, const std::string& args = "{}") {
    auto r = h_.call(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  std::string error(const std::string& command, const std::string& args = "{}") {
    auto r = h_.call(command, args);
    EXPECT_FALSE(r.ok) << command << ": " << r.body;
    return r.body;
  }

  testing::ShellHarness h_;
};

EmbeddedPassage passage(std::string text) { return {"page", "page 1", std::move(text), {1, 0}}; }

TEST_F(IndexCommands, WithoutProjectOrFolder) {
  for (const char* c : {"list_project_files", "project_index_status"}) {
    EXPECT_EQ(error(c), "Choisis d'abord une session de travail.") << c;
  }
  EXPECT_EQ(error("set_project_file_excluded", R"({"path":"a.md","excluded":true})"),
            "Choisis d'abord une session de travail.");
  // The two job commands need no project: with no job running they answer null, not an error.
  EXPECT_EQ(ok("cancel_indexing"), nullptr);
  EXPECT_EQ(ok("indexing_status"), nullptr);

  open_project("p1", "");
  EXPECT_EQ(ok("list_project_files"), Json::array());
  // Compared as text, so the order of the members is fixed too.
  EXPECT_EQ(h_.call("project_index_status").body,
            R"({"discovered":0,"empty":0,"indexed":0,"skipped":0,"excluded":0,"removed":0,)"
            R"("failed":[],"total_files":0,"total_chunks":0,"cancelled":false})");
  EXPECT_EQ(error("set_project_file_excluded", R"({"path":"a.md","excluded":true})"),
            "Ce projet n'a pas de dossier associé.");
  EXPECT_FALSE(std::filesystem::exists(app() / "rag"));  // nothing opened

  // A missing argument is answered by the argument reading, the body does not run.
  open_project("p1", folder().string());
  // Looks for the name of the absent argument, which the command's own error messages do not
  // contain.
  EXPECT_NE(error("set_project_file_excluded", R"({"path":"a.md"})").find("excluded"),
            std::string::npos);
}

TEST_F(IndexCommands, ListShowsEachFileState) {
  file("indexe.md", 100);
  file("modifie.md", 200);
  file("vide.txt", 300);
  file("echec.pdf", 400);
  file("echec-modifie.pdf", 500);
  file("exclu.docx", 600);
  file("nouveau.csv", 700);
  file("ignore.bin", 800);
  {
    auto db = index();
    // Each row meets a file time set above. Equal times give "indexed" for indexe.md, "empty" for
    // vide.txt with no passages, and "failed" for echec.pdf. A differing time gives "outdated" for
    // modifie.md (150 against 200), which keeps its chunk count, and "pending" for
    // echec-modifie.pdf (1 against 500), which keeps its old error. Exclusion overrides the
    // failure of exclu.docx and hides its error. disparu.md has a row but no file, so it is not
    // listed.
    ASSERT_TRUE(write_file_chunks(db, "indexe.md", 100, std::vector{passage("a"), passage("b")}));
    ASSERT_TRUE(write_file_chunks(db, "modifie.md", 150, std::vector{passage("a")}));
    ASSERT_TRUE(write_file_chunks(db, "vide.txt", 300, {}));
    ASSERT_TRUE(mark_file_failed(db, "echec.pdf", 400, "illisible"));
    ASSERT_TRUE(mark_file_failed(db, "echec-modifie.pdf", 1, "délai dépassé"));
    ASSERT_TRUE(mark_file_failed(db, "exclu.docx", 600, "vieux"));
    ASSERT_TRUE(set_file_excluded(db, "exclu.docx", true));
    ASSERT_TRUE(write_file_chunks(db, "disparu.md", 1, std::vector{passage("c")}));
  }
  open_project("p1", folder().string());
  auto r = h_.call("list_project_files");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body,
            R"([{"path":"echec-modifie.pdf","size":5,"mtime":500,"status":"pending","chunks":0,"error":"délai dépassé"},)"
            R"({"path":"echec.pdf","size":5,"mtime":400,"status":"failed","chunks":0,"error":"illisible"},)"
            R"({"path":"exclu.docx","size":5,"mtime":600,"status":"excluded","chunks":0,"error":null},)"
            R"({"path":"indexe.md","size":5,"mtime":100,"status":"indexed","chunks":2,"error":null},)"
            R"({"path":"modifie.md","size":5,"mtime":200,"status":"outdated","chunks":1,"error":null},)"
            R"({"path":"nouveau.csv","size":5,"mtime":700,"status":"pending","chunks":0,"error":null},)"
            R"({"path":"vide.txt","size":5,"mtime":300,"status":"empty","chunks":0,"error":null}])");

  // 2 chunks of indexe.md, 1 of modifie.md and 1 of disparu.md make 4, and these are the three
  // files counted; empty, failed and excluded ones are not.
  EXPECT_EQ(ok("project_index_status")["total_chunks"], 4);  // the vanished file still counts
  EXPECT_EQ(ok("project_index_status")["total_files"], 3);
}

TEST_F(IndexCommands, ListIsSortedByLowerCasePath) {
  file("B.txt", 1);
  file("a.txt", 1);
  file("C.md", 1);
  file("sous/Z.md", 1);
  file("Sous-dossier.md", 1);
  open_project("p1", folder().string());
  std::vector<std::string> paths;
  for (const auto& e : ok("list_project_files")) paths.push_back(e["path"]);
  // "-" (0x2D) sorts before "/" (0x2F).
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "B.txt", "C.md", "Sous-dossier.md",
                                             "sous/Z.md"}));

  // Equal lower-case forms keep the walk's order. The mapping has the final sigma: "ΟΔΟΣ/"
  // lowers to "οδος/" (ς), the same as the second Greek path and not the first.
  const std::vector<WalkedFile> walked = {{"aB.md"},     {"οδοσ/a.md"}, {"ΟΔΟΣ/a.md"},
                                          {"Ab.md"},     {"οδος/a.md"}, {"ab.md"}};
  // Called directly, with no index rows, to control the walk's order. The three forms of "ab.md"
  // stay as walked, and "οδοσ/a.md" comes last although it was walked before the other Greek
  // paths, because ς (U+03C2) sorts before σ (U+03C3).
  std::vector<std::string> sorted;
  for (const auto& e : project_file_entries(walked, {})) sorted.push_back(e.path);
  EXPECT_EQ(sorted, (std::vector<std::string>{"aB.md", "Ab.md", "ab.md", "ΟΔΟΣ/a.md",
                                              "οδος/a.md", "οδοσ/a.md"}));
}

TEST_F(IndexCommands, ExcludingAndIncluding) {
  file("a.pdf", 10);
  file("b.md", 10);
  file("node_modules/c.md", 10);
  {
    auto db = index();
    ASSERT_TRUE(write_file_chunks(db, "a.pdf", 10, std::vector{passage("x"), passage("y")}));
    ASSERT_TRUE(write_file_chunks(db, "b.md", 10, std::vector{passage("z")}));
  }
  open_project("p1", folder().string());
  // The path must match a listed one exactly: another case, a "./" prefix or a file under
  // node_modules, though present on disk, is refused, and the 3 chunks stay.
  for (const char* path : {"A.pdf", "./a.pdf", "node_modules/c.md", "absent.md", ""}) {
    EXPECT_EQ(error("set_project_file_excluded",
                    Json{{"path", path}, {"excluded", true}}.dump()),
              std::string("Fichier inconnu dans le dossier du projet : ") + path);
  }
  EXPECT_EQ(ok("project_index_status")["total_chunks"], 3);

  EXPECT_EQ(ok("set_project_file_excluded", R"({"path":"a.pdf","excluded":true})"), nullptr);
  // Excluding a.pdf deletes its 2 chunks and leaves the one of b.md.
  EXPECT_EQ(ok("project_index_status")["total_chunks"], 1);
  auto listed = ok("list_project_files");
  EXPECT_EQ(listed[0]["status"], "excluded");
  EXPECT_EQ(listed[0]["chunks"], 0);

  EXPECT_EQ(ok("set_project_file_excluded", R"({"path":"a.pdf","excluded":false})"), nullptr);
  auto db = index();
  auto rows = read_files_table(db);
  // Including the file again does not bring its chunks back: the row remains, reset to zeros and
  // "pending".
  EXPECT_EQ(rows->at("a.pdf"), (FileState{0, "pending", 0, std::nullopt, false}));
  EXPECT_EQ(ok("list_project_files")[0]["status"], "pending");
}

TEST_F(IndexCommands, FolderThatCannotBeResolved) {
  open_project("p1", (h_.dir / "disparu").string());
  EXPECT_EQ(error("list_project_files"), "Fichier ou dossier introuvable (os error 2)");
  EXPECT_EQ(error("set_project_file_excluded", R"({"path":"a.md","excluded":true})"),
            "Fichier ou dossier introuvable (os error 2)");
  // The totals do not need the folder: the index is created, empty.
  EXPECT_EQ(ok("project_index_status")["total_files"], 0);
  EXPECT_TRUE(std::filesystem::exists(app() / "rag" / "p1.sqlite3"));

  // An index that cannot be opened.
  write_file(app() / "rag" / "p2.sqlite3" / "x", "");
  // The write above makes p2.sqlite3 a directory, which SQLite cannot open as a database. The
  // project folder is created so that listing gets past resolving it and fails on the index.
  open_project("p2", folder().string());
  std::filesystem::create_directories(folder());
  EXPECT_TRUE(error("project_index_status").starts_with("ouverture de l'index : "));
  EXPECT_TRUE(error("list_project_files").starts_with("ouverture de l'index : "));
}

TEST_F(IndexCommands, StatusAndCancelOfTheRunningJob) {
  shell::IndexingJob job{.project_id = "p-job"};
  // Taken before the job is stored; the pointer is shared, so the flag raised by the command is
  // visible here.
  const auto flag = job.cancel;
  h_.state->indexing.set(job);
  // Before any progress is recorded, a running job reads as zeros with an empty current file.
  EXPECT_EQ(ok("indexing_status"),
            (Json{{"current", ""}, {"done", 0}, {"session_id", "p-job"}, {"total", 0}}));
  set_indexing_progress("p-job", {"docs/a.pdf", 1, 3});
  EXPECT_EQ(h_.call("indexing_status").body,
            R"({"current":"docs/a.pdf","done":1,"session_id":"p-job","total":3})");

  EXPECT_EQ(ok("cancel_indexing"), nullptr);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(ok("indexing_status"), nullptr);  // at once, though the job may still run
  EXPECT_TRUE(h_.state->indexing.get().has_value());  // the job removes itself
  // The progress is not held in the harness state, so a new fixture would not reset it for later
  // tests.
  clear_indexing_progress("p-job");
}

}  // namespace
}  // namespace telva::index
