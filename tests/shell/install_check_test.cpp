/*
 * Checks the installation check from the bottom up. A name rule decides what counts as an
 * application bundle, a search applies it from an executable's path towards the root, and the full
 * check turns a supplied or real program path into a result. The bundle paths in the tables are
 * text that the tests never create on disk.
 */
#include "shell/install_check.hpp"

#include <gtest/gtest.h>

namespace telva::shell {
namespace {

namespace stdfs = std::filesystem;

// The text after the last dot must be exactly "app", and that dot may not be the first character:
// in "..app" it stands at index 1, which passes, in ".app" at index 0, which does not.
TEST(InstallCheck, AppExtensionRules) {
  const struct {
    const char* name;
    bool app;
  } cases[] = {
      {"TELVA.app", true},   {"my.tool.app", true}, {"..app", true},  // two dots: "app" follows the last
      {".app", false},       // its only dot is the first character
      {"..", false},         {"TELVA.APP", false},  {"TELVA.App", false},
      {"TELVA.app.zip", false}, {"TELVA.appx", false}, {"TELVAapp", false},
      {"TELVA.", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_app_extension(c.name), c.app);
  }
}

// The innermost match wins, so a bundle nested in another gives the inner one, and a trailing
// slash is dropped from the answer.
TEST(InstallCheck, BundleIsTheNearestAppAncestor) {
  const struct {
    const char* executable;
    const char* bundle;  // nullptr: none
  } cases[] = {
      {"/Applications/TELVA.app/Contents/MacOS/telva", "/Applications/TELVA.app"},
      {"/Users/marie/Downloads/TELVA.app/Contents/MacOS/telva", "/Users/marie/Downloads/TELVA.app"},
      {"/Outer.app/Inner.app/Contents/MacOS/telva", "/Outer.app/Inner.app"},
      {"/Applications/TELVA.app", "/Applications/TELVA.app"},  // the path itself counts
      {"/Applications/TELVA.app/", "/Applications/TELVA.app"},
      {"rel/TELVA.app/Contents/MacOS/telva", "rel/TELVA.app"},
      {"/opt/telva/telva-desk", nullptr},
      {"/home/marie/.app/telva", nullptr},
      {"/home/marie/TELVA.APP/telva", nullptr},
      {"telva-desk", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto bundle = find_bundle(c.executable);
    if (c.bundle) {
      ASSERT_TRUE(bundle);
      EXPECT_EQ(*bundle, stdfs::path(c.bundle));
    } else {
      // The message is evaluated only when the expectation fails, that is when there is a bundle
      // to dereference.
      EXPECT_FALSE(bundle) << *bundle;
    }
  }
}

TEST(InstallCheck, EndsWithoutAWordOutsideABundle) {
  const struct {
    const char* name;
    std::optional<stdfs::path> executable;
    InstallCheck want;
  } cases[] = {
      {"program path unknown", std::nullopt, InstallCheck::no_program},
      {"installation folder", "/opt/telva/telva-desk", InstallCheck::not_in_bundle},
      {"a bundle on this system", "/home/marie/TELVA.app/Contents/MacOS/telva",
       InstallCheck::not_applicable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallCheckOptions options;
    // Captures the case by reference, which holds because the options do not outlive this turn of
    // the loop.
    options.executable = [&] { return c.executable; };
    EXPECT_EQ(ensure_installed_in_applications(options), c.want);
  }
  // The test program itself runs from a build folder, as the application runs from its
  // installation folder.
  EXPECT_EQ(ensure_installed_in_applications(), InstallCheck::not_in_bundle);
}

}  // namespace
}  // namespace telva::shell
