// The folder picker, and what the system's default application is asked to open.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/open_commands.hpp"
#include "shell/projects.hpp"
#include "shell/projects_fixture.hpp"
#include "shell/settings.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell::test {
namespace {

namespace fs = std::filesystem;

// The address is trimmed, the no-break space included, its path is replaced by /tutoriels, and a
// scheme written "https" loses its port. Numbers 1 to 6 add a fragment, so 3 gives "#tuto-3",
// while 0, 7 and 255 open the page without one.
TEST(TutorialsUrl, Cases) {
  const struct {
    const char* base;
    std::optional<std::uint8_t> tuto;
    const char* expected;
  } cases[] = {
      {"https://plateforme.example.org:8446", std::nullopt,
       "https://plateforme.example.org/tutoriels"},
      {"https://plateforme.example.org:8446/api/", 3,
       "https://plateforme.example.org/tutoriels#tuto-3"},
      {" \u00a0https://plateforme.example.org///\n", 1, "https://plateforme.example.org/tutoriels#tuto-1"},
      {"http://127.0.0.1:8080", 6, "http://127.0.0.1:8080/tutoriels#tuto-6"},
      // Schemes are case-insensitive: the page's address is written in lower case. Only a
      // scheme written exactly "https" loses its port.
      {"HTTPS://plateforme.example.org:8446", 0, "https://plateforme.example.org:8446/tutoriels"},
      {"Https://plateforme.example.org:8446/api", 5,
       "https://plateforme.example.org:8446/tutoriels#tuto-5"},
      {"HTTPS://[::1]:8446", std::nullopt, "https://[::1]:8446/tutoriels"},
      {"Http://127.0.0.1:8080", 2, "http://127.0.0.1:8080/tutoriels#tuto-2"},
      {"https://[::1]", 7, "https://[::1]/tutoriels"},
      {"https://[::1]:8446", 255, "https://[::1]/tutoriels"},
      {"plateforme.example.org:8446", 2, "adresse du serveur invalide : plateforme.example.org:8446"},
      {"https:///tutoriels", std::nullopt, "adresse du serveur invalide : https:///tutoriels"},
      {"https://:8446", std::nullopt, "adresse du serveur invalide : https://:8446"},
      {"   ", std::nullopt, "adresse du serveur invalide : "},
      // Only web addresses reach the browser.
      {"file:///etc", std::nullopt, "adresse du serveur invalide : file:///etc"},
      {"smb://serveur/partage", std::nullopt, "adresse du serveur invalide : smb://serveur/partage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = tutorials_url(c.base, c.tuto);
    // Success and refusal share one expected column: the address on success, the error text
    // otherwise.
    EXPECT_EQ(url ? *url : url.error(), c.expected);
  }
}

TEST_F(ProjectsTest, OpenTutorialsUsesTheServerAddress) {
  // None of the guards: works signed out and not enrolled.
  set_failing({Cond::token, Cond::platform, Cond::vault});
  ASSERT_EQ(h_.call("open_tutorials", R"({"tuto":4})").body, "null");
  // The expected address is computed from the built-in server, so the test does not depend on what
  // that address is.
  auto builtin = tutorials_url(settings::kDefaultServerUrl, 4);
  ASSERT_TRUE(builtin);
  h_.env.set("AUTH_PROXY_URL", "https://poste.example.org:8446/");
  ASSERT_EQ(h_.call("open_tutorials").body, "null");
  // The byte \xff makes the value invalid UTF-8. It is then ignored and the built-in server is
  // used, as the third recorded address below shows, instead of an error.
  h_.env.set("AUTH_PROXY_URL", "https://ailleurs.example.org\xff");
  ASSERT_EQ(h_.call("open_tutorials").body, "null");
  EXPECT_EQ(h_.fakes.opener->urls(),
            (std::vector<std::string>{*builtin, "https://poste.example.org/tutoriels",
                                      *tutorials_url(settings::kDefaultServerUrl, std::nullopt)}));

  // A scheme in capitals opens the page too, on the address's port.
  h_.env.set("AUTH_PROXY_URL", "HTTPS://Poste.example.org:8446");
  ASSERT_EQ(h_.call("open_tutorials").body, "null");
  EXPECT_EQ(h_.fakes.opener->urls().back(), "https://Poste.example.org:8446/tutoriels");

  // An address refused by the URL rule gives an error before the opener is called, so it adds
  // nothing to the recorded addresses.
  h_.env.set("AUTH_PROXY_URL", "javascript:alert(1)");
  EXPECT_EQ(h_.call("open_tutorials").body, "adresse du serveur invalide : javascript:alert(1)");
  h_.env.set("AUTH_PROXY_URL", "https://poste.example.org");
  h_.fakes.opener->fail_with("aucun navigateur");
  EXPECT_EQ(h_.call("open_tutorials").body, "ouverture du navigateur impossible : aucun navigateur");
  // Three addresses from the first part, the one in capitals and the one the opener failed on make
  // five; the refused javascript address is not among them.
  EXPECT_EQ(h_.fakes.opener->urls().size(), 5u);
}

// The project's folder is looked at when the command runs. An empty text counts as no folder,
// while a path that is gone, is a file or is relative is reported as missing together with its
// text.
TEST_F(ProjectsTest, OpenProjectFolderNeedsAnExistingFolder) {
  const fs::path folder = h_.dir / "projet";
  fs::create_directories(folder);
  const fs::path file = h_.dir / "fichier";
  telva::testing::write_file(file, "x");
  set_failing({Cond::token, Cond::platform, Cond::vault});
  const struct {
    const char* name;
    std::optional<std::string> folder;  // none: no current project
    std::string expected;
  } cases[] = {
      {"no project", std::nullopt, std::string(msg::kNoFolder)},
      {"discussion", "", std::string(msg::kNoFolder)},
      {"deleted", (h_.dir / "parti").string(),
       std::string(msg::kFolderMissing) + (h_.dir / "parti").string()},
      {"replaced by a file", file.string(), std::string(msg::kFolderMissing) + file.string()},
      {"relative", "projet", std::string(msg::kFolderMissing) + "projet"},
      {"existing", folder.string(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) {
      // The third member is the folder; the record is set directly in the state, so the platform
      // is not involved.
      open_project({"p", "P", *c.folder, "read_only", 0, 0, "m", "server", std::nullopt});
    } else {
      state().project.set(nullptr);
    }
    EXPECT_EQ(h_.call("open_project_folder").body, c.expected);
  }
  // Of the six cases only the existing folder reached the opener.
  EXPECT_EQ(h_.fakes.opener->paths(), std::vector<std::string>{folder.string()});
  h_.fakes.opener->fail_with("xdg absent");
  EXPECT_EQ(h_.call("open_project_folder").body, "ouverture du dossier impossible : xdg absent");
}

// The extension of the last path component decides, without regard to ASCII case. A trailing "/"
// or "/." is ignored, so "x.pdf/" passes, but "a.pdf/.." does not name the PDF any more. In
// "a.pdf.exe" the last extension counts, and full-width letters are not folded to ASCII.
TEST(OpenableFromSource, ExtensionTable) {
  for (const char* path :
       {"a.md", "a.pdf", "a.doc", "a.odt", "a.rtf", "a.xls", "a.ods", "a.csv", "a.tsv", "a.ppt",
        "a.odp", "a.txt", "a.xml", "a.htm", "a.key", "a.docx", "a.xlsx", "a.xlsm", "a.pptx",
        "a.json", "a.html", "a.pages", "a.numbers", "Rapport.PDF", "Budget.Numbers",
        "sous/dossier/note.tar.md", "/abs/x.Docx", "x.pdf/", "x.pdf/."}) {
    EXPECT_TRUE(openable_from_source(path)) << path;
  }
  for (const char* path : {"archive.zip", "image.png", "script.sh", ".pdf", "rapport.", "sans",
                           "a.pdf/..", "/", "", "a.pdf.exe", "a.p df", "a.ＰＤＦ"}) {
    EXPECT_FALSE(openable_from_source(path)) << path;
  }
}

// The order of the checks shows in the answers: first the file type, from the text alone, then
// whether the resolved path lies in the project's folder, and last whether it is an existing
// regular file.
TEST_F(ProjectsTest, OpenProjectFileStaysInsideTheFolder) {
  const fs::path folder = h_.dir / "projet";
  // A directory with an openable extension passes the type check and must still be refused, as a
  // missing file.
  fs::create_directories(folder / "sous" / "dossier.pdf");
  telva::testing::write_file(folder / "sous" / "Rapport.PDF", "%PDF");
  telva::testing::write_file(h_.dir / "dehors.pdf", "%PDF");
  // The link lies inside the folder but leads out of it, so a check on the text of the path alone
  // would accept it.
  fs::create_symlink(h_.dir / "dehors.pdf", folder / "lien.pdf");
  // The opener is given the resolved path, so the expected one is made canonical as well; the
  // temporary folder may itself be reached through a link.
  const std::string report = fs::canonical(folder / "sous" / "Rapport.PDF").string();
  const std::string outside = "Chemin hors du dossier de travail autorisé";
  set_failing({Cond::token, Cond::platform, Cond::vault});
  open_project({"p", "P", folder.string(), "read_only", 0, 0, "m", "server", std::nullopt});
  const struct {
    std::string path;
    std::string expected;  // "null" when opened
  } cases[] = {
      {"sous/Rapport.PDF", "null"},
      {(folder / "sous" / "Rapport.PDF").string(), "null"},
      {"./sous/../sous/Rapport.PDF", "null"},
      // The type is checked before the disk is looked at.
      {"archive.zip", std::string(msg::kFileTypeRefused) + "archive.zip"},
      {"../../etc/shadow", std::string(msg::kFileTypeRefused) + "../../etc/shadow"},
      {".pdf", std::string(msg::kFileTypeRefused) + ".pdf"},
      {"../dehors.pdf", outside},
      {(h_.dir / "dehors.pdf").string(), outside},
      {"lien.pdf", outside},
      {"absent.pdf", std::string(msg::kFileMissing) + "absent.pdf"},
      {"sous/dossier.pdf", std::string(msg::kFileMissing) + "sous/dossier.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h_.call("open_project_file", Json{{"path", c.path}}.dump()).body, c.expected);
  }
  // The relative, the absolute and the dotted spelling all came to the same file, and none of the
  // refused paths reached the opener.
  EXPECT_EQ(h_.fakes.opener->paths(), (std::vector<std::string>{report, report, report}));

  h_.fakes.opener->fail_with("xdg absent");
  EXPECT_EQ(h_.call("open_project_file", R"({"path":"sous/Rapport.PDF"})").body,
            "ouverture du fichier impossible : xdg absent");
  // An empty folder, as a discussion has, and no project at all give the same refusal, although
  // the path has an accepted extension.
  open_project({"p", "P", "", "discussion", 0, 0, "m", "server", std::nullopt});
  EXPECT_EQ(h_.call("open_project_file", R"({"path":"a.pdf"})").body, msg::kNoFolder);
  state().project.set(nullptr);
  EXPECT_EQ(h_.call("open_project_file", R"({"path":"a.pdf"})").body, msg::kNoFolder);
}

// The path is shown as picked, with "/." and trailing slashes kept, and the name comes from its
// last real component. The root and ".." have none, so they get the default name.
TEST(PickedFolder, NameAndPath) {
  const struct {
    std::string path;
    const char* shown;
    const char* name;
  } cases[] = {
      {"/home/marie/Mes rapports", "/home/marie/Mes rapports", "Mes rapports"},
      {"/home/marie/Projets/", "/home/marie/Projets/", "Projets"},
      {"/home/marie/Projets/.", "/home/marie/Projets/.", "Projets"},
      {"/home/marie/./Été", "/home/marie/./Été", "Été"},
      {"/", "/", "Nouveau projet"},
      {"/home/marie/..", "/home/marie/..", "Nouveau projet"},
      {"/home/caf\xe9", "/home/caf\uFFFD", "Nouveau projet"},
      {"/home/caf\xe9/docs", "/home/caf\uFFFD/docs", "docs"},
  };
  // The byte \xe9 alone is not UTF-8 and is shown as U+FFFD. It costs the name only when it is in
  // the last component: "/home/caf\xe9/docs" still suggests "docs".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto picked = picked_folder(c.path);
    EXPECT_EQ(picked.path, c.shown);
    EXPECT_EQ(picked.suggested_name, c.name);
  }
}

TEST_F(ProjectsTest, PickProjectFolderAnswersThePickersChoice) {
  auto& picker = *h_.fakes.folder_picker;
  // Nothing chosen is a successful answer of null, not an error.
  picker.script(std::nullopt);
  EXPECT_EQ(h_.call("pick_project_folder").body, "null");
  picker.script("/srv/Mes documents");
  EXPECT_EQ(h_.call("pick_project_folder").body,
            R"({"path":"/srv/Mes documents","suggested_name":"Mes documents"})");
  picker.script("/");
  EXPECT_EQ(h_.call("pick_project_folder").body, R"({"path":"/","suggested_name":"Nouveau projet"})");
  // The picker goes away without answering, which has to end the command with an error instead of
  // leaving it waiting.
  picker.script_drop();
  EXPECT_EQ(h_.call("pick_project_folder").body, msg::kChannelClosed);
  // A choice that is not a plain local path is refused, and the refusal names what was chosen.
  picker.script("file:///srv/x");
  auto not_local = h_.call("pick_project_folder");
  EXPECT_FALSE(not_local.ok);
  EXPECT_NE(not_local.body.find("file:///srv/x"), std::string::npos) << not_local.body;
  EXPECT_EQ(picker.calls(), 5);
  // The picker's answer is only a suggestion for the page; the working folder is set when a
  // project is created or opened.
  EXPECT_EQ(state().working_dir()->get(), std::nullopt) << "choosing creates nothing";
}

}  // namespace
}  // namespace telva::shell::test
