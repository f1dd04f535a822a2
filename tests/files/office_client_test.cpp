/*
 * Checks how a client pinned to a project folder turns read and write arguments into the request
 * an office worker receives. Most tests point PYTHON at a script that returns its own standard
 * input as the result, so parsing the reply gives back the request exactly as sent. Refusals are
 * checked by their error text and by the absence of the mark that script leaves when it runs. The
 * last test goes through the assistant's access object with the real interpreter, and so sets
 * PYTHON in the process-wide store instead of the fixture's.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/office_access.hpp"
#include "files/office.hpp"
#include "files_support.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::venv_python;
using testing::write_file;
using testing::write_script;

// A project folder, and a stand-in worker that answers the request it received as its result
// text and leaves a mark that it ran.
class OfficeRequests : public ::testing::Test {
 protected:
  OfficeRequests() {
    stdfs::create_directories(dir_ / "project/docs");
    write_file(dir_ / "project/docs/a.docx", "x");
    // This file really exists, so a refusal to read it cannot be put down to a missing file.
    write_file(dir_ / "outside/secret.xlsx", "x");
    // canonical() needs the folder to exist, hence the creation above. It also resolves links in
    // the temporary directory's own path, so strings built from folder_ can be compared with
    // resolved paths.
    folder_ = stdfs::canonical(dir_ / "project").string();
    client_ = OfficeClient{*pin_folder(folder_), dir_ / "app"};
    // dump() puts the mark's path in quotes and escapes it, which lets it stand as a Python string
    // literal in the script. The request goes into "result" as text, not as an object, so a reply
    // needs a second parse, done by sent().
    write_script(dir_ / "echo-worker",
                 "#!" + venv_python().string() + "\n"
                 "import json, sys\n"
                 "open(" + Json((dir_ / "ran").string()).dump() + ", 'a').write('x')\n"
                 "print(json.dumps({'ok': True, 'result': sys.stdin.read()}))\n");
    env_.set("PYTHON", (dir_ / "echo-worker").string());
    // The choice holds a pointer to env_, so a test that later sets PYTHON in env_ changes the
    // interpreter without touching choice_.
    choice_.env = &env_;
    choice_.developer_python = "";
  }

  // The mark stays once made, so one check after a loop covers every case in it.
  bool worker_ran() const { return stdfs::exists(dir_ / "ran"); }
  // The folder as the worker is told it: the one pinned when the project opened.
  Json folder_member() const {
    struct stat st {};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return a Json.
    EXPECT_EQ(::stat(folder_.c_str(), &st), 0);
    return Json{{"path", folder_}, {"device", st.st_dev}, {"inode", st.st_ino}};
  }
  // Unwraps the echoed request. A refusal or worker failure is passed on as the error, so the
  // caller's ASSERT can print it.
  Result<Json> sent(const Result<std::string>& reply) {
    if (!reply) return fail(reply.error());
    return json::parse_value(*reply);
  }

  TempDir dir_;
  std::string folder_;
  OfficeClient client_;
  Env env_{{}};
  InterpreterChoice choice_;
};

TEST_F(OfficeRequests, ReadSendsTheResolvedPathAndTheCredentialsOnly) {
  const std::string expected_path = folder_ + "/docs/a.docx";
  // Three spellings of one file, relative, with redundant "./" and "//", and absolute, must all
  // give folder_ + "/docs/a.docx".
  for (const std::string& path : {std::string("docs/a.docx"), std::string("./docs//a.docx"),
                                  folder_ + "/docs/a.docx"}) {
    SCOPED_TRACE(path);
    auto request = sent(client_.read(Json{{"path", path}, {"sheet", "Feuil1"}},
                                     "https://plateforme:8446", "jeton", choice_));
    ASSERT_TRUE(request) << request.error();
    // The whole object is compared, so an extra member fails the test: "sheet", given in the
    // arguments, must not appear in the request.
    EXPECT_EQ(*request, (Json{{"auth_token", "jeton"},
                              {"folder", folder_member()},
                              {"gateway_url", "https://plateforme:8446"},
                              {"operation", "read"},
                              {"path", expected_path}}));
  }
}

TEST_F(OfficeRequests, ReadRefusesBadPathsBeforeAnyWorkerStarts) {
  // "link/secret.xlsx" looks as if it lies inside the project but leads to outside/secret.xlsx, so
  // comparing the path's text alone would let it through.
  stdfs::create_directory_symlink(dir_ / "outside", dir_ / "project/link");
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"climbs out", Json{{"path", "../x.xlsx"}}, "Chemin hors du dossier de travail autorisé"},
      {"absolute elsewhere", Json{{"path", (dir_ / "outside/secret.xlsx").string()}},
       "Chemin hors du dossier de travail autorisé"},
      {"through a link", Json{{"path", "link/secret.xlsx"}},
       "Chemin hors du dossier de travail autorisé"},
      {"blank", Json{{"path", "   "}}, "path doit être une chaîne non vide"},
      {"missing", Json::object(), "path doit être une chaîne non vide"},
      {"not a text", Json{{"path", 3}}, "path doit être une chaîne non vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client_.read(c.args, "https://p", "t", choice_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(worker_ran());
}

TEST_F(OfficeRequests, WriteRefusalsComeFirst) {
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  // Each row is meant to fail for one reason. The rows with a bad source or image have a valid
  // "path", "m.pdf", so their error has to come from the member under test.
  const Case cases[] = {
      {"read is not a write", Json{{"operation", "read"}, {"path", "x.docx"}},
       "operation bureautique inconnue"},
      {"no operation", Json{{"path", "x.docx"}}, "operation bureautique inconnue"},
      {"operation not a text", Json{{"operation", 1}, {"path", "x.docx"}},
       "operation bureautique inconnue"},
      {"not an object", Json::array(), "operation bureautique inconnue"},
      {"blank path", Json{{"operation", "write_docx"}, {"path", " "}},
       "path doit être une chaîne non vide"},
      {"outside", Json{{"operation", "write_docx"}, {"path", "../x.docx"}},
       "Chemin hors du dossier de travail autorisé"},
      {"a source that is not a text",
       Json{{"operation", "merge_pdf"}, {"path", "m.pdf"}, {"sources", {"docs/a.pdf", 3}}},
       "sources doit être une liste de chaînes de caractères"},
      {"a source outside",
       Json{{"operation", "merge_pdf"}, {"path", "m.pdf"}, {"sources", {"docs/a.pdf", "../s.pdf"}}},
       "Chemin hors du dossier de travail autorisé"},
      {"an image outside",
       Json{{"operation", "insert_pdf_image"}, {"path", "m.pdf"}, {"image", "../i.png"}},
       "Chemin hors du dossier de travail autorisé"},
      {"a page image outside",
       Json{{"operation", "write_pdf"}, {"path", "m.pdf"}, {"pages", {{{"image", "../i.png"}}}}},
       "Chemin hors du dossier de travail autorisé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This call also runs the worker and returns its reply, which is why the mark can tell whether
    // a refusal came first.
    auto r = build_write_request(client_, c.args, choice_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(worker_ran());
}

TEST_F(OfficeRequests, WriteResolvesEveryPathAndKeepsTheRest) {
  // Apart from docs/a.docx, the files named here do not exist, so resolving a path must not depend
  // on its file being there. The caller's own "folder" is a decoy: the pinned folder has to
  // replace it.
  const Json args{{"operation", "write_pdf"},
                  {"path", "new/dir/out.pdf"},
                  {"sources", {"docs/a.docx", folder_ + "/b.pdf"}},
                  {"image", "docs/logo.png"},
                  {"pages", {"texte", {{"image", "docs/p.png"}, {"width", 10}}, {{"width", 3}}}},
                  {"position", "haut"},
                  {"folder", {{"path", "/"}, {"device", 1}, {"inode", 2}}}};
  auto request = sent(build_write_request(client_, args, choice_));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request,
            (Json{{"operation", "write_pdf"},
                  {"path", folder_ + "/new/dir/out.pdf"},
                  {"sources", {folder_ + "/docs/a.docx", folder_ + "/b.pdf"}},
                  {"image", folder_ + "/docs/logo.png"},
                  {"pages",
                   {"texte", {{"image", folder_ + "/docs/p.png"}, {"width", 10}}, {{"width", 3}}}},
                  {"position", "haut"},
                  {"folder", folder_member()}}));
  // The echo script creates no folders, so new/dir was made on the client's side.
  EXPECT_TRUE(stdfs::is_directory(dir_ / "project/new/dir"));

  // Members of another shape go to the worker unchanged; it is the one to refuse them.
  auto loose = sent(build_write_request(
      client_, Json{{"operation", "merge_pdf"}, {"path", "m.pdf"}, {"sources", "docs/a.pdf"},
                    {"image", 4}, {"pages", "x"}},
      choice_));
  ASSERT_TRUE(loose) << loose.error();
  // A list holding a non-text item is refused, but a bare string is not a list, so it stays
  // "docs/a.pdf" without folder_ in front.
  EXPECT_EQ((*loose)["sources"], "docs/a.pdf");
  EXPECT_EQ((*loose)["image"], 4);
  EXPECT_EQ((*loose)["pages"], "x");
}

TEST_F(OfficeRequests, ParentFoldersAreMadeEvenWhenTheWorkerFails) {
  // The script reads all its input before answering, so the request can be written in full before
  // the script exits.
  write_script(dir_ / "failing-worker",
               "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"ok\":false,\"error\":\"refusé\"}'\n");
  env_.set("PYTHON", (dir_ / "failing-worker").string());
  auto r = build_write_request(
      client_, Json{{"operation", "write_docx"}, {"path", "new/dir/out.docx"}}, choice_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusé");
  // The folders are not removed again after the failure.
  EXPECT_TRUE(stdfs::is_directory(dir_ / "project/new/dir"));
}

TEST_F(OfficeRequests, TheAssistantsWorkerWritesThenReadsWithTheRealProgram) {
  // The assistant's access uses the application's environment store.
  Env& process = Env::process();
  // Other code in this test process shares the store, so the former value is kept, including the
  // case where there was none.
  const auto former = process.get("PYTHON");
  process.set("PYTHON", venv_python().string());
  const agent::OfficeWorker& office = agent::office_worker();
  auto written = office.write(client_, Json{{"operation", "write_docx"},
                                            {"path", "rapports/été.docx"},
                                            {"paragraphs", {"Ligne un", "Ligne deux"}}});
  auto read = office.read(client_, Json{{"path", "rapports/été.docx"}}, "https://p", "t");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // leave PYTHON changed for later tests.
  if (former) {
    process.set("PYTHON", *former);
  } else {
    process.unset("PYTHON");
  }
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "Écrit : " + folder_ + "/rapports/été.docx (2 paragraphe(s))");
  ASSERT_TRUE(read) << read.error();
  // The paragraphs come back joined by a newline. They are searched for within the text, so the
  // reply may hold more around them.
  EXPECT_NE(read->find("Ligne un\nLigne deux"), std::string::npos) << *read;
}

}  // namespace
}  // namespace telva::files
