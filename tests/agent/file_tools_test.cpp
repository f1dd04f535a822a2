/*
 * Checks the model's file tools on a real project folder with a secret beside it, by comparing the
 * exact outcome each tool returns and then the state of the disk. A call takes a context, whose
 * pinned folder sets the boundary, and a JSON object of arguments. Paths go through
 * resolve_in_session_dir, except HTML reading, which follows the stricter work-folder road and
 * words its refusal differently. Later tests cover the helpers for paths, extensions and
 * timestamps. A write_file call with a context is the tool under test; one with a path and a text
 * is the test helper that prepares the disk.
 */
#include "agent/file_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/outcome_print.hpp"
#include "support/project_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The file tools' refusal. HTML reading answers "Chemin hors du dossier de travail autorisé"
// instead, so the two are not interchangeable in the expectations.
const std::string kOutside = "chemin en dehors du répertoire de session";

class FileToolsTest : public ::testing::Test {
 protected:
  // Without this pin the tools would answer that the project has no folder. A test that rebuilds
  // the folder has to pin it again.
  void SetUp() override {
    ctx_.folder = folder_.pinned();
  }

  ToolOutcome run(std::string_view tool, const Json& args) {
    auto out = run_file_tool(tool, ctx_, args);
    EXPECT_TRUE(out.has_value()) << tool;
    return out.value_or(ToolOutcome::error("?"));
  }
  // Target first, then the link's name below the project. The target is stored as written and need
  // not exist.
  void link(const std::string& target, const std::string& name) { folder_.link(target, name); }

  // Declared before the references that bind to its members, as members are initialised in order
  // of declaration.
  testing::ProjectBesideSecret folder_;
  const std::string& root_ = folder_.root;
  const std::string& proj_ = folder_.proj;
  AgentContext ctx_;
};

TEST(FileToolsNoFolder, EveryToolAnswersTheFolderRequirementButTheEarlySteps) {
  AgentContext ctx;
  // Called with no arguments at all, so the missing folder must be reported ahead of the missing
  // path.
  for (const char* tool : {"list_directory", "read_text_file", "read_multiple_files", "write_file",
                           "create_directory", "move_file", "search_files", "get_file_info"}) {
    auto out = run_file_tool(tool, ctx, Json::object());
    ASSERT_TRUE(out) << tool;
    EXPECT_EQ(*out, ToolOutcome::error("Outil « " + std::string(tool) +
                                       " » indisponible : ce projet n'a pas de dossier associé."));
  }
  // The refusal of binary formats and the HTML reading come first.
  auto pdf = read_text_file(ctx, Json{{"path", "rapport.pdf"}});
  EXPECT_EQ(pdf, ToolOutcome::error("Lecture texte refusée pour « rapport.pdf » : ce fichier est "
                                    "binaire (pdf). Le contenu ZIP/binaire ne doit pas être envoyé "
                                    "au modèle. Utilise un outil spécialisé pour ce format."));
  // An HTML page takes the office road, so its answer names the missing office folder and not the
  // tool.
  EXPECT_EQ(read_text_file(ctx, Json{{"path", "page.html"}}),
            ToolOutcome::error(
                "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible."));
  // An unknown name gives an empty result and not an error outcome, so a caller can tell a tool
  // that isn't handled here from one that failed. The capital in the second name shows that names
  // are compared exactly.
  EXPECT_FALSE(run_file_tool("edit_file", ctx, Json::object()));
  EXPECT_FALSE(run_file_tool("List_directory", ctx, Json::object()));
}

TEST_F(FileToolsTest, SessionResolutionIsLexicalFirst) {
  write_file(proj_ + "/a.txt", "a");
  stdfs::create_directories(proj_ + "/sous-dossier");
  struct Case {
    std::string path;
    std::optional<std::string> resolved;  // below proj_; none: refused as outside
  };
  // Dots are worked out on the text before the boundary is checked. In
  // "sous-dossier/../../proj/a.txt" the steps go down to sous-dossier, up to proj, up to its
  // parent, then back into proj, so the path ends inside and is accepted. "../secret.txt" ends one
  // level above and is refused. An empty path and "." both mean the folder itself.
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"sous-dossier/../a.txt", "/a.txt"},
      {proj_ + "/sous-dossier/../a.txt", "/a.txt"},
      {"sous-dossier/../../proj/a.txt", "/a.txt"},  // back in before it is checked
      {"../secret.txt", std::nullopt},
      {"/etc/hosts", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_in_session_dir(folder_.pinned(), c.path);
    if (c.resolved) {
      // Ends the test on a refusal, because the next lines read the value.
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(got->path, proj_ + *c.resolved) << c.path;
      EXPECT_EQ(got->folder, proj_);
    } else {
      EXPECT_EQ(got, Result<SessionPath>(fail(kOutside))) << c.path;
    }
  }
  // An I/O error names the path as the tool was given it.
  link(root_ + "/outside/missing", "vers-rien");
  EXPECT_EQ(resolve_in_session_dir(folder_.pinned(), "vers-rien"),
            Result<SessionPath>(
                fail("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/vers-rien")));
}

TEST_F(FileToolsTest, WritesThroughLinksNeverLandOutside) {
  // Three ways out: a link to an outside folder, one to a file that doesn't exist yet, which a
  // careless open would create, and one to an existing secret.
  link("../outside", "dehors");
  link(root_ + "/outside/cible.txt", "vers-rien");
  link(root_ + "/outside/secret.txt", "secret-lien");
  // The last two calls aim at the same secret, since overwriting and appending may open the file
  // differently.
  const Json calls[] = {
      Json{{"path", "dehors/x.txt"}, {"content", "x"}},
      Json{{"path", "vers-rien"}, {"content", "x"}},
      Json{{"path", "secret-lien"}, {"content", "écrasé"}},
      Json{{"path", "secret-lien"}, {"content", "ajout"}, {"append", true}},
  };
  for (const auto& args : calls) {
    // Only the failure is checked, as the wording depends on the case: a link to nothing gives a
    // system error, the others a refusal.
    EXPECT_TRUE(write_file(ctx_, args).is_error) << args.dump();
  }
  EXPECT_TRUE(create_directory(ctx_, Json{{"path", "dehors/d"}}).is_error);
  // A rename would touch only the link and not the secret, yet a link that leads outside is
  // refused as a source too.
  EXPECT_TRUE(move_file(ctx_, Json{{"source", "secret-lien"}, {"destination", "pris.txt"}}).is_error);
  EXPECT_TRUE(read_text_file(ctx_, Json{{"path", "secret-lien"}}).is_error);
  EXPECT_TRUE(get_file_info(ctx_, Json{{"path", "secret-lien"}}).is_error);
  // An error outcome alone would not prove that nothing happened first, so the outside folder is
  // inspected: the secret is unchanged and none of the three names was created.
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/x.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/cible.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/d"));
}

TEST_F(FileToolsTest, ListDirectorySortsByBytesAndShowsEntryTypes) {
  for (const char* name : {"b", "B", "a.txt", "a"}) write_file(proj_ + "/l/" + name, "");
  stdfs::create_directories(proj_ + "/l/dossier");
  stdfs::create_symlink("dossier", proj_ + "/l/lien");
  write_file(proj_ + "/l/.cache", "");
  write_file(proj_ + "/l/\xff", "");
  // Order by byte value: "." is 0x2E, "B" 0x42, "a" 0x61 and 0xFF comes last, so capitals precede
  // small letters and "a" precedes "a.txt". The link counts as a file although it leads to a
  // folder, because its own type is shown and not its target's. The name made of the byte 0xFF
  // isn't valid UTF-8 and is shown as U+FFFD.
  EXPECT_EQ(list_directory(ctx_, Json{{"path", "l"}}),
            ToolOutcome::success("[FILE] .cache\n[FILE] B\n[FILE] a\n[FILE] a.txt\n[FILE] b\n"
                                 "[DIR] dossier\n[FILE] lien\n[FILE] \xef\xbf\xbd"));
  stdfs::create_directories(proj_ + "/vide");
  // An empty folder is a success with empty text and not an error.
  EXPECT_EQ(list_directory(ctx_, Json{{"path", "vide"}}), ToolOutcome::success(""));
  // Without a path (or with a path that is not a string) the folder itself is listed.
  EXPECT_EQ(list_directory(ctx_, Json{{"path", 3}}),
            ToolOutcome::success("[DIR] l\n[DIR] vide"));
  EXPECT_EQ(list_directory(ctx_, Json{{"path", "absent"}}),
            ToolOutcome::error("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/absent"));
  write_file(proj_ + "/f.txt", "");
  EXPECT_EQ(list_directory(ctx_, Json{{"path", "f.txt"}}),
            ToolOutcome::error("Not a directory (os error 20) : " + proj_ + "/f.txt"));
}

TEST_F(FileToolsTest, ReadTextFileEarlyStepsAndReading) {
  // "gz" is not among the refused extensions, and the content isn't inspected for its format, so
  // this file is read as text.
  write_file(proj_ + "/archive.tar.gz", "pas vraiment gz");
  // This tool replaces the invalid byte with U+FFFD and succeeds, whereas the batch reading
  // reports the same content as an error.
  write_file(proj_ + "/latin1.txt", "caf\xe9");
  write_file(proj_ + "/a.txt", "bonjour");
  write_file(proj_ + "/page.html", "<p>Un</p><p>Deux</p>");
  // No such file exists, which shows that the refusal rests on the name alone. The message keeps
  // the name as given but puts the extension in small letters.
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "Notes.DOCX"}}),
            ToolOutcome::error("Lecture texte refusée pour « Notes.DOCX » : ce fichier est binaire "
                               "(docx). Le contenu ZIP/binaire ne doit pas être envoyé au modèle. "
                               "Utilise un outil spécialisé pour ce format."));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "archive.tar.gz"}}),
            ToolOutcome::success("pas vraiment gz"));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "latin1.txt"}}),
            ToolOutcome::success("caf\xef\xbf\xbd"));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", proj_ + "/a.txt"}}),
            ToolOutcome::success("bonjour"));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "page.html"}}),
            ToolOutcome::success("\nUn\n\nDeux"));
  // Absolute paths are refused on the HTML road even inside the folder, while a.txt just above is
  // read through its absolute path.
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", proj_ + "/page.html"}}),
            ToolOutcome::error("Chemin hors du dossier de travail autorisé"));
  EXPECT_EQ(read_text_file(ctx_, Json::object()), ToolOutcome::error("paramètre « path » manquant"));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "../secret.txt"}}), ToolOutcome::error(kOutside));
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "absent.txt"}}),
            ToolOutcome::error("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/absent.txt"));
  // The folder itself passes the boundary check and fails only at the reading, with the system's
  // error 21.
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "."}}),
            ToolOutcome::error("Is a directory (os error 21) : " + proj_));
  // Opening a pipe that has no writer normally blocks, so a tool that opened it like a regular
  // file would hang here instead of answering.
  ASSERT_EQ(::mkfifo((proj_ + "/tube").c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(ctx_, Json{{"path", "tube"}}),
            ToolOutcome::error("ce n'est pas un fichier ordinaire : " + proj_ + "/tube"));
}

TEST_F(FileToolsTest, ReadMultipleFilesKeepsEverySection) {
  write_file(proj_ + "/a.txt", "A");
  // The number 3 is not dropped: it counts as an empty path, which means the folder itself, hence
  // the blank title and "Is a directory". One bad entry doesn't stop the others, and the outcome
  // stays a success.
  EXPECT_EQ(read_multiple_files(ctx_, Json{{"paths", Json::array({"a.txt", 3, "../x"})}}),
            ToolOutcome::success("=== a.txt ===\nA\n\n===  ===\nErreur : Is a directory (os error "
                                 "21) : " + proj_ + "\n\n=== ../x ===\nErreur : " + kOutside));
  EXPECT_EQ(read_multiple_files(ctx_, Json{{"paths", Json::array()}}), ToolOutcome::success(""));
  // A value that isn't a list is treated like an empty one.
  EXPECT_EQ(read_multiple_files(ctx_, Json{{"paths", "a.txt"}}), ToolOutcome::success(""));
}

TEST_F(FileToolsTest, WriteFileCreatesParentsAppendsAndOverwrites) {
  // Neither notes nor 2024 exists yet; the tool creates both on the way.
  EXPECT_EQ(write_file(ctx_, Json{{"path", "notes/2024/a.md"}, {"content", "un"}}),
            ToolOutcome::success("Fichier écrit."));
  EXPECT_EQ(read_file(proj_ + "/notes/2024/a.md"), "un");
  EXPECT_EQ(write_file(ctx_, Json{{"path", "notes/2024/a.md"}, {"content", " deux"}, {"append", true}}),
            ToolOutcome::success("Contenu ajouté à la fin du fichier."));
  EXPECT_EQ(read_file(proj_ + "/notes/2024/a.md"), "un deux");
  // Only the boolean true asks for an append. The string "true" doesn't count, so the content "un
  // deux" is replaced.
  EXPECT_EQ(write_file(ctx_, Json{{"path", "notes/2024/a.md"}, {"content", "trois"}, {"append", "true"}}),
            ToolOutcome::success("Fichier écrit."));
  EXPECT_EQ(read_file(proj_ + "/notes/2024/a.md"), "trois");
  // Missing content counts as empty text: the call succeeds and empties the file.
  EXPECT_EQ(write_file(ctx_, Json{{"path", "notes/2024/a.md"}}), ToolOutcome::success("Fichier écrit."));
  EXPECT_EQ(read_file(proj_ + "/notes/2024/a.md"), "");
  // Appending to a file that doesn't exist creates it.
  EXPECT_EQ(write_file(ctx_, Json{{"path", "neuf.txt"}, {"content", "x"}, {"append", true}}),
            ToolOutcome::success("Contenu ajouté à la fin du fichier."));
  EXPECT_EQ(read_file(proj_ + "/neuf.txt"), "x");

  EXPECT_EQ(write_file(ctx_, Json{{"content", "x"}}), ToolOutcome::error("paramètre « path » manquant"));
  EXPECT_EQ(write_file(ctx_, Json{{"path", "../x.txt"}}), ToolOutcome::error(kOutside));
  // neuf.txt is a regular file by now and can't serve as a parent folder; the error names the full
  // path that was asked for.
  EXPECT_EQ(write_file(ctx_, Json{{"path", "neuf.txt/y.txt"}}),
            ToolOutcome::error("Not a directory (os error 20) : " + proj_ + "/neuf.txt/y.txt"));
  EXPECT_EQ(write_file(ctx_, Json{{"path", "notes"}, {"content", "x"}}),
            ToolOutcome::error("Is a directory (os error 21) : " + proj_ + "/notes"));
}

// On a full disk the tool answers the system's error and the file keeps its old content.
TEST_F(FileToolsTest, WriteFileOnAFullDiskAnswersTheErrorAndKeepsTheFile) {
  write_file(proj_ + "/notes.md", "ancien");
  // Declared outside the block, so that the outcome is still there once the limit has been lifted.
  ToolOutcome out;
  {
    // A limit on file size makes the write fail without filling a disk: 4096 bytes are asked for
    // and 1024 allowed, which gives error 27. The inner block ends the limit before the checks
    // run.
    testing::FileSizeLimit limit(1024);
    out = write_file(ctx_, Json{{"path", "notes.md"}, {"content", std::string(4096, 'n')}});
  }
  EXPECT_EQ(out, ToolOutcome::error("File too large (os error 27) : " + proj_ + "/notes.md"));
  // This holds only if the tool doesn't empty or overwrite the file before the new content is
  // complete.
  EXPECT_EQ(read_file(proj_ + "/notes.md"), "ancien");
}

TEST_F(FileToolsTest, CreateDirectoryAndMoveFile) {
  EXPECT_EQ(create_directory(ctx_, Json{{"path", "a/b/c"}}), ToolOutcome::success("Dossier créé."));
  EXPECT_TRUE(stdfs::is_directory(proj_ + "/a/b/c"));
  // Creating a folder that already exists succeeds, so the model can repeat the call. A regular
  // file under that name is an error, as the next case shows.
  EXPECT_EQ(create_directory(ctx_, Json{{"path", "a/b"}}), ToolOutcome::success("Dossier créé."));
  write_file(proj_ + "/f.txt", "f");
  EXPECT_EQ(create_directory(ctx_, Json{{"path", "f.txt"}}),
            ToolOutcome::error("File exists (os error 17) : " + proj_ + "/f.txt"));
  EXPECT_EQ(create_directory(ctx_, Json::object()), ToolOutcome::error("paramètre « path » manquant"));

  EXPECT_EQ(move_file(ctx_, Json{{"source", "f.txt"}, {"destination", "a/g.txt"}}),
            ToolOutcome::success("Fichier déplacé."));
  EXPECT_EQ(read_file(proj_ + "/a/g.txt"), "f");
  // A folder moves with its contents: c is found under b2 afterwards.
  EXPECT_EQ(move_file(ctx_, Json{{"source", "a/b"}, {"destination", "b2"}}),
            ToolOutcome::success("Fichier déplacé."));
  EXPECT_TRUE(stdfs::is_directory(proj_ + "/b2/c"));
  // No parent is created; the failure names the source.
  EXPECT_EQ(move_file(ctx_, Json{{"source", "a/g.txt"}, {"destination", "x/y/g.txt"}}),
            ToolOutcome::error("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/a/g.txt"));
  // The source is checked whole before the destination is looked at.
  EXPECT_EQ(move_file(ctx_, Json{{"source", "../x"}}), ToolOutcome::error(kOutside));
  EXPECT_EQ(move_file(ctx_, Json{{"destination", "x"}}),
            ToolOutcome::error("paramètre « source » manquant"));
  EXPECT_EQ(move_file(ctx_, Json{{"source", "a/g.txt"}}),
            ToolOutcome::error("paramètre « destination » manquant"));
  EXPECT_EQ(move_file(ctx_, Json{{"source", "a/g.txt"}, {"destination", "../g.txt"}}),
            ToolOutcome::error(kOutside));
  // The calls that failed above must have left the source where it was.
  EXPECT_TRUE(stdfs::exists(proj_ + "/a/g.txt"));
}

// A move renames the entries the model named: a link is moved as a link, and a link that stands
// where the file goes is replaced, never what it points to.
TEST_F(FileToolsTest, MoveFileRenamesLinksThemselves) {
  // One move with the state of the disk before and after it. Links and files are listed apart
  // because each needs a different check.
  struct Case {
    const char* what;
    const char* source;
    const char* destination;
    std::vector<std::pair<const char*, const char*>> links;  // name → target, made first
    std::vector<std::pair<const char*, const char*>> files;  // name → content, made first
    // Afterwards: entries that must be links to the given target, files with the given
    // content, and names that must be gone.
    std::vector<std::pair<const char*, const char*>> links_after;
    std::vector<std::pair<const char*, const char*>> files_after;
    std::vector<const char*> gone;
  };
  const Case cases[] = {
      {"a link to a folder is renamed, not the folder",
       "in", "renomme", {{"in", "sub"}}, {{"sub/doc.txt", "d"}},
       {{"renomme", "sub"}}, {{"sub/doc.txt", "d"}}, {"in"}},
      {"a file moved onto a link replaces the link, not its target",
       "c.txt", "lien_b", {{"lien_b", "b.txt"}}, {{"b.txt", "b"}, {"c.txt", "c"}},
       {}, {{"b.txt", "b"}, {"lien_b", "c"}}, {"c.txt"}},
      {"a link to a file moved into a folder stays a link",
       "vers-a", "d/vers-a", {{"vers-a", "a.txt"}}, {{"a.txt", "a"}, {"d/x", ""}},
       {{"d/vers-a", "a.txt"}}, {{"a.txt", "a"}}, {"vers-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty project, so that no link or file of the previous one can
    // satisfy a check.
    stdfs::remove_all(proj_);
    stdfs::create_directories(proj_);
    ctx_.folder = folder_.pinned();  // a folder made anew is another folder
    for (const auto& [name, content] : c.files) write_file(proj_ + "/" + name, content);
    // The table lists name then target, while link takes the target first, hence the swap.
    for (const auto& [name, target] : c.links) link(target, name);

    EXPECT_EQ(move_file(ctx_, Json{{"source", c.source}, {"destination", c.destination}}),
              ToolOutcome::success("Fichier déplacé."));
    for (const auto& [name, target] : c.links_after) {
      const std::string p = proj_ + "/" + name;
      // Asks about the link itself and not its target. After the move, d/vers-a still says
      // "a.txt", which now means d/a.txt and doesn't exist, so a check that follows links would
      // call it missing.
      EXPECT_TRUE(stdfs::is_symlink(p)) << name;
      // read_symlink throws on anything but a link; the guard lets a failure be reported and the
      // remaining names be checked.
      if (stdfs::is_symlink(p)) {
        EXPECT_EQ(stdfs::read_symlink(p), target) << name;
      }
    }
    for (const auto& [name, content] : c.files_after) {
      const std::string p = proj_ + "/" + name;
      // Reading through a link would give the right content too, so the name must first be shown
      // to be no link: lien_b has to be the moved file itself.
      EXPECT_FALSE(stdfs::is_symlink(p)) << name;
      EXPECT_EQ(read_file(p), content) << name;
    }
    for (const char* name : c.gone) {
      // Doesn't follow links, so a link left behind with a broken target still counts as present.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(proj_ + "/" + name))) << name;
    }
  }
}

TEST_F(FileToolsTest, SearchFilesMatchesLastNamesDepthFirst) {
  write_file(proj_ + "/Rapport.docx", "");
  write_file(proj_ + "/archives/rapport-2023.pdf", "");
  write_file(proj_ + "/rapports/notes.txt", "");
  write_file(proj_ + "/autre.txt", "");
  // Only the last name of each path is compared, without regard to case: the folder rapports
  // matches, but rapports/notes.txt doesn't. Entries come in byte order with "R" before "a" before
  // "r", and the contents of archives are visited before rapports.
  EXPECT_EQ(search_files(ctx_, Json{{"pattern", "RAP"}}),
            ToolOutcome::success("Rapport.docx\narchives/rapport-2023.pdf\nrapports"));
  // An empty pattern matches every entry. The results stay relative to the project folder and not
  // to the folder searched.
  EXPECT_EQ(search_files(ctx_, Json{{"path", "rapports"}, {"pattern", ""}}),
            ToolOutcome::success("rapports/notes.txt"));
  EXPECT_EQ(search_files(ctx_, Json{{"pattern", "zzz"}}), ToolOutcome::success(""));
  // Unicode lower-casing on both sides.
  write_file(proj_ + "/ÉTÉ.txt", "");
  // Lower-casing limited to ASCII would leave "É" as it is and miss this file.
  EXPECT_EQ(search_files(ctx_, Json{{"pattern", "été"}}), ToolOutcome::success("ÉTÉ.txt"));
  // Links are listed, never walked into.
  stdfs::create_symlink(root_ + "/outside", proj_ + "/dehors");
  // The link dehors leads to a folder that holds secret.txt; a search that walked into it would
  // list that file.
  EXPECT_EQ(search_files(ctx_, Json{{"pattern", "secret"}}), ToolOutcome::success(""));
  EXPECT_EQ(search_files(ctx_, Json{{"path", "absent"}}),
            ToolOutcome::error("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/absent"));
}

TEST_F(FileToolsTest, SearchFilesStopsAtItsDepthBound) {
  // A pipe is an entry like any other: listed when it matches, never opened.
  stdfs::create_directories(proj_ + "/a");
  ASSERT_EQ(::mkfifo((proj_ + "/a/b").c_str(), 0600), 0);
  // The folder a doesn't match but is still walked, and the pipe inside it is reported by its
  // path.
  EXPECT_EQ(search_files(ctx_, Json{{"pattern", "b"}}), ToolOutcome::success("a/b"));

  std::string deep = proj_ + "/p";
  // The loop includes its upper end, so it adds two levels more than kSearchMaxDepth. With the 64
  // levels the message speaks of, that makes 66 folders below p, and trouve.txt lies out of reach.
  for (std::uint64_t k = 0; k <= kSearchMaxDepth + 1; ++k) deep += "/d";
  stdfs::create_directories(deep);
  write_file(deep + "/trouve.txt", "");
  // A match near the top, to show that what was found before the bound is still returned.
  write_file(proj_ + "/p/d/trouve-ici.txt", "");
  auto out = search_files(ctx_, Json{{"path", "p"}, {"pattern", "trouve"}});
  ASSERT_FALSE(out.is_error);
  // Reaching the bound is not an error: the hits come first and the note is added as the last
  // line, so the model knows that the list may be incomplete.
  EXPECT_EQ(out.text, "p/d/trouve-ici.txt\n[Recherche incomplète : elle s'arrête après 100000 "
                      "entrées examinées et ne descend pas au-delà de 64 niveaux de dossiers. "
                      "Précise un sous-dossier ou un motif.]");
}

TEST_F(FileToolsTest, GetFileInfo) {
  write_file(proj_ + "/f.txt", "12345");
  // UTIME_OMIT leaves the access time alone and sets only the modification time. The nanoseconds
  // are chosen so that rounding would show: 123987654 must give .123 and not .124.
  const timespec times[2] = {{0, UTIME_OMIT}, {1718454645, 123987654}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (proj_ + "/f.txt").c_str(), times, 0), 0);
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(get_file_info(ctx_, Json{{"path", "f.txt"}}),
            ToolOutcome::success(
                R"({"isDirectory":false,"modified":"2024-06-15T12:30:45.123Z","size":5})"));
  stdfs::create_directories(proj_ + "/d");
  // The size of a folder depends on the file system, so it is taken from stat instead of being
  // written down here.
  struct stat st {};
  ASSERT_EQ(::stat((proj_ + "/d").c_str(), &st), 0);
  auto dir = get_file_info(ctx_, Json{{"path", "d"}});
  ASSERT_FALSE(dir.is_error);
  auto info = Json::parse(dir.text);
  EXPECT_EQ(info["isDirectory"], true);
  EXPECT_EQ(info["size"], static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(get_file_info(ctx_, Json{{"path", "absent"}}),
            ToolOutcome::error("Fichier ou dossier introuvable (os error 2) : " + proj_ + "/absent"));
}

TEST(FormatUtcTimestamp, Table) {
  struct Case {
    std::int64_t s;
    std::int64_t ns;
    std::string text;
  };
  // Times before 1970 become the epoch itself, fraction included: -1 s with 999999999 ns gives
  // .000. Milliseconds are cut and not rounded, so 999999 ns gives .000 and 1000000 ns gives .001.
  // The 2000 rows hold the first and last moments of a leap day in a century year, and the last
  // row is the final second of year 9999.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {-1, 999999999, "1970-01-01T00:00:00.000Z"},
      {-86400 * 365, 0, "1970-01-01T00:00:00.000Z"},
      {951782400, 999999, "2000-02-29T00:00:00.000Z"},
      {951868799, 999999999, "2000-02-29T23:59:59.999Z"},
      {4102444800, 1000000, "2100-01-01T00:00:00.001Z"},
      {253402300799, 0, "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.s, c.ns), c.text) << c.s;
}

TEST(FileExtension, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
  };
  // No extension and an empty one are different answers: "noext" gives none, "x." gives "". A dot
  // that begins the name doesn't count, so .bashrc has none while .hidden.Md has "md". Only the
  // last component is looked at, once a trailing "/" or "/." is set aside, so "a.b/c" has none and
  // "a.txt/." has "txt". An extension that isn't valid UTF-8 counts as none.
  const Case cases[] = {
      {"a.TXT", "txt"},          {"dir/archive.tar.gz", "gz"}, {".bashrc", std::nullopt},
      {"dir/.hidden.Md", "md"},  {"noext", std::nullopt},      {"x.", ""},
      {"a.b/c", std::nullopt},   {"a.txt/.", "txt"},           {"a.txt/..", std::nullopt},
      {"/", std::nullopt},       {"", std::nullopt},           {"x.\xff", std::nullopt},
      {"Été.HTML/", "html"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

TEST_F(FileToolsTest, ResolveInWorkFolderFollowsLinksInsideOnly) {
  write_file(proj_ + "/sub/a.txt", "");
  link("sub", "ici");
  link("../outside", "dehors");
  // The result names the real place in sub and not the link ici that led there; the absolute
  // spelling in the next check gives the same.
  EXPECT_EQ(resolve_in_work_folder(folder_.pinned(), "ici/a.txt"), Result<std::string>(proj_ + "/sub/a.txt"));
  EXPECT_EQ(resolve_in_work_folder(folder_.pinned(), proj_ + "/ici/a.txt"),
            Result<std::string>(proj_ + "/sub/a.txt"));
  // One path for each way out: through a link, by "..", and by an absolute path. All three get the
  // same refusal, which doesn't tell them apart.
  for (const std::string& path :
       {std::string("dehors/secret.txt"), std::string("../x"), root_ + "/outside/secret.txt"}) {
    EXPECT_EQ(resolve_in_work_folder(folder_.pinned(), path),
              Result<std::string>(fail("Chemin hors du dossier de travail autorisé")))
        << path;
  }
}

}  // namespace
}  // namespace telva::agent
