/*
 * Checks the path from an HTML file to plain text. strip_elements removes whole elements such as
 * scripts, html_to_text turns the rest into lines of text, and read_html_text reads a file from
 * the agent's folder and wraps the text or the failure in a ToolOutcome. The first two are tested
 * with tables of strings, the last with real files in a temporary folder.
 */
#include "agent/html_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/outcome_print.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

TEST(HtmlToText, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Block tags turn into line breaks, inline tags and table cells into nothing. White space is
  // tidied afterwards: a run of empty lines shrinks to one, the end is trimmed, and one leading
  // break may stay, so "<p>Un</p><p>Deux</p>" starts with a break but does not end with one.
  const Case cases[] = {
      {"<p>Un</p><p>Deux</p>", "\nUn\n\nDeux"},
      {"Un<br>Deux<BR/>Trois", "Un\nDeux\nTrois"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>", "\nab\n\nc"},
      {"<span>a</span><a href=x>b</a><!-- c --><b>d</b>", "abd"},
      {"  a  \n\n\n\n  b  \r\n", "a\n\nb"},
      {"\n\n\na", "\na"},
      // One pass of references: the result of a decoding is never decoded again.
      {"&amp;amp; &#233; &eacute; &lt;b&gt; &quot;&apos;&#39;", "&amp; é &eacute; <b> \"''"},
      {"a&nbsp;b", "a b"},
      {"&#x41;&#X42;&#+67;&#x+44;", "ABCD"},
      {"&#xD800;&#1114112;&#4294967296;&#x;&#;&#-1;&#12a;", "&#xD800;&#1114112;&#4294967296;&#x;&#;&#-1;&#12a;"},
      {"&#0000000065;&#000000065;", "&#0000000065;A"},  // 11 and 10 characters
      {"&LT;&Amp;&;&", "&LT;&Amp;&;&"},
      {"&a&amp;", "&a&"},
      {"R&D; a & b", "R&D; a & b"},
      // Text between a less-than and a greater-than sign is a tag.
      {"3 < 5 et 6 > 2", "3  2"},
      {"a > b", "a > b"},
      {"a <b", "a"},
      {"<SCRIPT type=x>code</Script>texte", "texte"},
      {"avant<script>rien ne ferme", "avant"},
      {"<style>a{}</style >reste<p>x", ""},
      {"<style>a{}</style >reste</style>fin", "fin"},
      {"<scripts>garde</scripts>", "garde"},
      {"<script\tsrc=x></script>a<script/>b</script>c", "ac"},
      {"x<script", "x"},  // the open tag swallows the rest in the tag pass
      {"<h1>T</h1><ul><li>un</li><li>deux</li></ul>", "\nT\n\nun\n\ndeux"},
      {"<blockquote>c</blockquote><blockquotex>d", "\nc\nd"},
      {"é\u00a0\u2003\n\u2003x", "é\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(StripElements, Table) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // Names match in either case, but the name must end there: "<scripts>" and "<scripté>" are other
  // elements and stay whole.
  const Case cases[] = {
      {"a<script>x</script>b", "ab"},
      {"a<SCRIPT>x</sCrIpT>b<script>y</script>c", "abc"},
      {"a<scripts>x</scripts>b", "a<scripts>x</scripts>b"},
      {"a<script", "a<script"},                    // at the very end: not an element
      {"a<script src=x", "a<script src=x"},        // no ">": kept from the "<" on
      {"a<script>never closed", "a"},              // the rest goes
      {"a<script>x</script >b</script>c", "ac"},   // the closing tag must be exact
      {"a<script\u2003>x</script>b", "ab"},        // Unicode white space after the name
      {"a<script\u00e9>x</script>b", "a<script\u00e9>x</script>b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_elements(c.text, "script"), c.stripped) << c.text;
}

class ReadHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() requires an existing path and resolves symbolic links, so the folder is pinned
    // under its real name.
    folder_ = std::filesystem::canonical(tmp_.path()).string();
    ctx_.folder = *files::pin_folder(folder_);
  }
  // Declared first and therefore destroyed last, after the context that holds the pinned folder.
  testing::TempDir tmp_;
  std::string folder_;
  AgentContext ctx_;
};

TEST_F(ReadHtmlTest, ReadsTextOrSaysThereIsNone) {
  testing::write_file(folder_ + "/page.html", "<html><head><title>T</title></head><body>x</body>");
  EXPECT_EQ(read_html_text(ctx_, "page.html"), ToolOutcome::success("\nT\n\nx"));
  // Only white space is left once the script is removed; the outcome is still a success, but it
  // explains the lack of text instead of being empty.
  testing::write_file(folder_ + "/app.htm", "<script>document.write('x')</script>\n  \n");
  EXPECT_EQ(read_html_text(ctx_, "app.htm"),
            ToolOutcome::success("[Aucun texte extractible dans « app.htm » après retrait du "
                                 "script/CSS embarqué : ce fichier ne contient peut-être que du "
                                 "contenu généré dynamiquement.]"));
  // The byte E9 is é in Latin-1 but an unfinished sequence in UTF-8: the read fails instead of
  // replacing the character.
  testing::write_file(folder_ + "/latin.html", "caf\xe9");
  EXPECT_EQ(read_html_text(ctx_, "latin.html"),
            ToolOutcome::error("lecture impossible : stream did not contain valid UTF-8"));
  EXPECT_EQ(read_html_text(ctx_, "absent.html"),
            ToolOutcome::error("lecture impossible : Fichier ou dossier introuvable (os error 2)"));
  // An absolute path is refused even though it names a file inside the folder that was read above
  // by its relative name.
  EXPECT_EQ(read_html_text(ctx_, folder_ + "/page.html"),
            ToolOutcome::error("Chemin hors du dossier de travail autorisé"));
  EXPECT_EQ(read_html_text(AgentContext{}, "page.html"),
            ToolOutcome::error(std::string(files::kNoFolderOfficeText)));
}

}  // namespace
}  // namespace telva::agent
