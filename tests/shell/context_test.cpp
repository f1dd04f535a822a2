/*
 * Checks the fixed data the shell starts from, namely the window settings, the embedded page and
 * the icon pixels that generate_context delivers, along with two text checks, one for version
 * numbers and one for the addresses that may be opened. The context tests first assert that
 * generation succeeded, because the result holds an error instead of a context when it fails. The
 * text checks are plain tables of input and expected verdict.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include "shell/asset_table.hpp"
#include "shell/opener_scope.hpp"
#include "shell/settings.hpp"

namespace telva::shell {
namespace {

TEST(ShellContext, HoldsTheWindowAndTheEmbeddedPage) {
  auto context = generate_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "TELVA");
  EXPECT_EQ(context->version, settings::kVersion);
  EXPECT_EQ(context->app_id, settings::kAppId);
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "telva-studio");
  EXPECT_EQ(context->window.width, 800);
  EXPECT_EQ(context->window.height, 600);
  ASSERT_NE(context->assets, nullptr);
  // The window stores its page without a leading slash, while the asset lookup takes a path that
  // starts with one.
  EXPECT_TRUE(context->assets->lookup("/" + context->window.page));
}

// The default window icon: 32 × 32 RGBA pixels, row by row. The artwork is a rounded square,
// so its corners are transparent and its middle is opaque.
TEST(ShellContext, HoldsTheDefaultWindowIconAsRgbaPixels) {
  auto context = generate_context();
  ASSERT_TRUE(context) << context.error();
  const auto& icon = context->window_icon;
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  // A pixel takes four bytes with alpha last, and a row has 32 pixels: (2, 16) is pixel 16 * 32 +
  // 2 = 514, so its alpha is byte 2059.
  const auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>(y * 32 + x) * 4 + 3]; };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  // Points two pixels in from the left, top and right edges show that the square nearly fills the
  // icon and that only its corners are cut away.
  for (const auto& [x, y] : {std::pair{16, 16}, {2, 16}, {16, 2}, {29, 16}}) {
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
  }
  // Both colours of the artwork are there: white and the dark background.
  bool white = false;
  bool dark = false;
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    // Pixels that are not fully opaque are skipped, so blended edges cannot pass for one of the
    // two colours.
    if (icon[i + 3] != 255) continue;
    white = white || (icon[i] == 255 && icon[i + 1] == 255 && icon[i + 2] == 255);
    dark = dark || (icon[i] < 64 && icon[i + 1] < 128 && icon[i + 2] < 128);
  }
  EXPECT_TRUE(white);
  EXPECT_TRUE(dark);
}

TEST(ShellContext, SemanticVersions) {
  // Leading zeros are refused in the three numbers and in an all-digit pre-release part such as
  // 01, but 0a is accepted because it contains a letter. An empty part, as in a..b or after a
  // trailing - or +, is refused too.
  const std::pair<const char*, bool> cases[] = {
      {"0.0.62", true},        {"1.2.3", true},          {"10.20.30", true},
      {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true},  {"1.0.0-rc.1+sha.0abc", true},
      {"1.0.0-0a", true},      {"", false},              {"1.2", false},
      {"1.2.3.4", false},      {"01.2.3", false},        {"1.02.3", false},
      {"1.2.3-", false},       {"1.2.3-01", false},      {"1.2.3+", false},
      {"1.2.3-a..b", false},   {"v1.2.3", false},        {"1.2.x", false},
      {"1.2.3-é", false},      {"1..3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_semantic_version(text), valid) << text;
}

TEST(OpenerScope, WebMailAndTelephoneOnly) {
  // A match starts at the first character, so a leading space fails. A control character such as a
  // newline or 0x7f fails even behind an accepted prefix.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a/b?c=d", true},
      {"http://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+33123456789", true},
      {"https://", true},  // the pattern's star matches nothing too
      {"ftp://example.org/f", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},  // patterns are matched as written
      {" https://example.org", false},
      {"https://example.org/\nx", false},
      {"https://example.org/\x7f", false},
      {"mailto", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(in_opener_scope(url), ok) << url;
}

}  // namespace
}  // namespace telva::shell
