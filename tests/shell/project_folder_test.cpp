// The folder rule on its own: which folder a project may serve, given its folder text and where
// that text came from, and in which form it is served.
#include "shell/project_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

namespace fs = std::filesystem;

// A decision has three outcomes: a folder in canonical form, success without a folder, or a
// refusal with its text. The source decides which one an unusable folder gives: a sealed record
// opens without it, while one picked here is an error, so "gone" appears twice with different
// results.
TEST(ProjectFolderRule, ServesOnlyAFolderPickedHereOrSealedInItsCanonicalForm) {
  telva::testing::TempDir t;
  // The base is made canonical first because the rule answers canonical paths; a temporary folder
  // behind a link would make the comparisons fail.
  const fs::path base = fs::canonical(t.path());
  const fs::path home = base / "maison";
  const fs::path app = base / "donnees";
  fs::create_directories(home / "projet");
  fs::create_directories(home / ".ssh");
  fs::create_directories(app / "rag");
  fs::create_directories(base / "reel" / "sous");
  // "lien/.." is "reel" on disk, but "base" (which holds the home folder) read as text.
  fs::create_directory_symlink(base / "reel" / "sous", base / "lien");
  fs::create_directory_symlink(home, base / "lien-maison");
  telva::testing::write_file(base / "fichier.txt", "x");
  const FolderPlaces places{home, app};

  const std::string lien_up = (base / "lien").string() + "/..";
  const auto refused = [](const std::string& f, const char* why) {
    return "Dossier de projet refusé : « " + f + " » " + why;
  };
  // The refusal quotes the folder as it was given, not as resolved: the home folder reached
  // through "lien-maison" is named by the link.
  const char* kHome =
      "est ton dossier personnel ou le contient ; choisis un sous-dossier précis pour le projet.";
  const char* kData =
      "contient les données de l'application ou en fait partie (clés, historique, configuration).";
  // The root is refused with this text even when it arrives in clear, so that check comes before
  // the one on the source; ~/.ssh in clear gets the refusal for its source.
  const std::string kRoot =
      "Dossier de projet refusé : « / » est la racine de l'ordinateur ; un projet travaille dans "
      "un dossier précis, jamais sur tout le disque.";

  using S = FolderSource;
  const struct {
    const char* what;
    std::string text;
    S source;
    // Matters only for a folder in clear, where it selects the text: one for a project this
    // computer has seen sealed, another for one it has not. The empty text is accepted in either
    // case.
    bool seen_sealed;
    // An empty value together with an empty refusal means that the decision succeeds and no folder
    // is served.
    std::optional<fs::path> served;  // when accepted
    std::string refusal;             // when refused
  } cases[] = {
      {"no folder", "", S::clear_record, true, std::nullopt, ""},
      {"sealed", (home / "projet").string(), S::sealed_record, false, home / "projet", ""},
      {"sealed, through a link and ..", lien_up, S::sealed_record, false, base / "reel", ""},
      {"picked, through a link and ..", lien_up, S::picked_here, false, base / "reel", ""},
      {"picked, with . and //", (home / "projet").string() + "/.//", S::picked_here, false,
       home / "projet", ""},
      {"in clear, never seen sealed", (home / "projet").string(), S::clear_record, false,
       std::nullopt, std::string(kFolderInClearRefused)},
      {"in clear, ~/.ssh", (home / ".ssh").string(), S::clear_record, false, std::nullopt,
       std::string(kFolderInClearRefused)},
      {"in clear, through a link and ..", lien_up, S::clear_record, false, std::nullopt,
       std::string(kFolderInClearRefused)},
      {"in clear, seen sealed", (home / "projet").string(), S::clear_record, true, std::nullopt,
       std::string(kClearFolderRefused)},
      {"the root, in clear", "/", S::clear_record, false, std::nullopt, kRoot},
      {"the root, sealed", "/", S::sealed_record, false, std::nullopt, kRoot},
      {"the home folder, sealed", home.string(), S::sealed_record, false, std::nullopt,
       refused(home.string(), kHome)},
      {"the home folder through a link, picked", (base / "lien-maison").string(), S::picked_here,
       false, std::nullopt, refused((base / "lien-maison").string(), kHome)},
      {"inside the data, sealed", (app / "rag").string(), S::sealed_record, false, std::nullopt,
       refused((app / "rag").string(), kData)},
      {"sealed, gone", (base / "parti").string(), S::sealed_record, false, std::nullopt, ""},
      {"sealed, relative", "reel", S::sealed_record, false, std::nullopt, ""},
      {"sealed, a file", (base / "fichier.txt").string(), S::sealed_record, false, std::nullopt,
       ""},
      {"picked, gone", (base / "parti").string(), S::picked_here, false, std::nullopt,
       std::string(msg::kFolderMissing) + (base / "parti").string()},
      {"picked, relative", "reel", S::picked_here, false, std::nullopt,
       std::string(msg::kFolderNotAbsolute) + "reel"},
      {"picked, an illegible name", (base / "\xEF\xBF\xBD").string(), S::picked_here, false,
       std::nullopt, std::string(msg::kFolderNameIllegible) + (base / "\xEF\xBF\xBD").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decided = decide_project_folder(
        {.text = c.text, .source = c.source, .seen_sealed = c.seen_sealed}, places);
    if (c.refusal.empty()) {
      ASSERT_TRUE(decided) << decided.error();
      EXPECT_EQ(*decided, c.served);
    } else {
      // The result wraps an optional folder, hence the double dereference; the message is built
      // only when a decision expected to fail has succeeded.
      ASSERT_FALSE(decided) << (*decided ? (*decided)->string() : "none");
      EXPECT_EQ(decided.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace telva::shell
