/*
 * Pins the text conversion down with exact expected strings, so a change in spacing, numbering or
 * step order shows up as a failing comparison. Small literal inputs cover reference decoding, page
 * layout, link numbering, broken markup and fragments. A last test converts the HTML pages
 * installed on the machine and checks only general properties of the result. The tests share no
 * state and can run in any order.
 */
#include "tools/html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"

namespace tidewell::tools {
namespace {

TEST(DecodeEntitiesTest, NamedNumericAndLegacyReferences) {
  struct Case {
    std::string in, want;
  };
  // A reference ends where its digits or its legacy name end: "&#0068" at the end of the input is
  // still "D", and "&notit;" gives the sign for "&not" followed by the plain text "it;".
  const Case cases[] = {
      {"a &amp; b &lt;tag&gt;", "a & b <tag>"},
      {"&eacute;&Eacute;&hellip;&nbsp;", "\u00e9\u00c9\u2026\u00a0"},
      {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},  // two code points
      {"&#65;&#x42;&#X43;&#0068", "ABCD"},
      {"&#128512;", "\U0001F600"},
      {"&#x80;&#150;", "\u20ac\u2013"},                            // C1 codes as Windows-1252
      {"&#0;&#xD800;&#x110000;", "\ufffd\ufffd\ufffd"},            // invalid code points
      {"&ampfoo &notit; &copy2026", "&foo \u00acit; \u00a92026"},  // legacy names without ";"
      {"&unknown; & &; &#; &#x;", "&unknown; & &; &#; &#x;"},
      {"&amp;lt;", "&lt;"},  // decoded once only
  };
  for (const Case& c : cases) EXPECT_EQ(decodeEntities(c.in), c.want) << c.in;
}

TEST(HtmlToTextTest, TitleScriptsCommentsAndBlocks) {
  // Decoding has to come after tag removal: "&lt;two&gt;" ends up as the visible text "<two>",
  // which would vanish as a tag if decoded earlier. The end tag "</script >" counts despite its
  // space, and the contents of noscript and svg are dropped like those of a script.
  HtmlPage p = htmlToText(
      "<html><head><title> A &amp; <b>B</b> </title><style>p{}</style></head><body>"
      "<!-- <p>hidden</p> --><script>alert('x')</script ><noscript>nojs</noscript>"
      "<h1>Head</h1><p>one &lt;two&gt;</p><SCRIPT type=x>bad()</Script><div>three</div>"
      "<p>a</p>\n\n\n\n<p>b</p><svg><text>s</text></svg>tail</body></html>",
      "");
  EXPECT_EQ(p.title, "A & B");
  EXPECT_EQ(p.text, "Head\n\none <two>\n\nthree\n\na\n\nb\ntail");
}

TEST(HtmlToTextTest, ListsTablesAndSpaces) {
  HtmlPage p = htmlToText(
      "<ul><li>first</li><li>second\t\t item</li></ul>"
      "<table><tr><th>Pkg</th><th>Fixed</th></tr><tr><td>openssh</td><td>1:9.2p1-2+deb12u3</td>"
      "</tr></table><p>x&nbsp;&nbsp; y</p>",
      "");
  // Cells are joined by " | " with none left at the end of a row, and rows are set apart by a
  // blank line. The two no-break spaces and the plain one before "y" collapse into a single space.
  EXPECT_EQ(p.text, "- first\n- second item\n\nPkg | Fixed\n\nopenssh | 1:9.2p1-2+deb12u3\n\nx y");
}

TEST(HtmlToTextTest, LinksNumberedResolvedAndShared) {
  // Fragment, mailto and javascript targets keep their text but get no number, whatever the case
  // of the scheme. "../doc/a.html" resolves from /doc/ to the same URL as the first link, so it
  // reuses number 1.
  HtmlPage p = htmlToText(
      "<p><a href=\"/doc/a.html\">A</a> <a href='b.html?x=1&amp;y=2'><b>B</b></a> "
      "<a href=\"#top\">Top</a> <a href=\"mailto:x@example.org\">Mail</a> "
      "<a HREF=\"JavaScript:void(0)\">JS</a> <a href=https://other.example/c>C</a> "
      "<a href=\"../doc/a.html\">again</a> <a href=\"/empty\"><img src=x></a></p>",
      "https://example.org/doc/index.html");
  EXPECT_EQ(p.text, "A [1] B [2] Top Mail JS C [3] again [1]");
  // The link around the image has no text, so no "[4]" appears above, yet its target still takes
  // the fourth place here.
  EXPECT_EQ(p.links, (std::vector<std::string>{
                         "https://example.org/doc/a.html", "https://example.org/doc/b.html?x=1&y=2",
                         "https://other.example/c", "https://example.org/empty"}));
}

TEST(HtmlToTextTest, TargetsStayAsGivenWithoutABaseURL) {
  HtmlPage p = htmlToText("<a href=\"rel/x\">x</a>", "not a url");
  EXPECT_EQ(p.links, std::vector<std::string>{"rel/x"});
}

TEST(HtmlToTextTest, InvalidUTF8AndUnclosedMarkupDoNotBreakIt) {
  // The lone byte E9 is not valid UTF-8 and becomes one U+FFFD. Without an end tag the script's
  // content is kept as text, and only the tag itself goes.
  HtmlPage p = htmlToText("<p>caf\xe9</p><script>never closed <a href=x>y", "");
  EXPECT_EQ(p.text, "caf\ufffd\nnever closed y");
  EXPECT_TRUE(p.links.empty());  // an anchor without its end tag is only text
}

// Each step reads the text the step before left: markup that a removal joins is read joined,
// and tag names fold as the patterns' case folding does ("\u017f" is an s, "\u212a" a k).
TEST(HtmlToTextTest, MarkupJoinedByAnEarlierStepIsReadJoined) {
  struct Case {
    std::string in, want;
  };
  // The rows depend on step order. In "<<td>p>c", removing "<td>" leaves "<p>c", which is then
  // read as a paragraph. In "&am<b>p;m", removing "<b>" forms "&amp;", which is decoded
  // afterwards. In the last row the comment goes before links are collected, while the unclosed
  // "<!--" stays as text.
  const Case cases[] = {
      {"a<td <li>x>b", "ab"},
      {"<<td>p>c", "c"},
      {"</<td>td>d", "| d"},
      {"</td  <td>>e", "| e"},
      {"f<p<td>>g", "f\ng"},
      {"<\u017fcript>hidden</script>h", "h"},
      {"i<bloc\u212aquote>j", "i\nj"},
      {"<a <a href=y>l</a>", "l [1]"},
      {"&am<b>p;m", "&m"},
      {"<!-- <a href=z>n</a> -->o<!--", "o<!--"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(htmlToText(c.in, "https://example.org/").text, c.want) << c.in;
  // Inside the quotes neither ">" nor "</a>" ends the tag, and both reach the resolved URL
  // unescaped.
  HtmlPage quoted = htmlToText("<a href=\"x></a>\">k</a>", "https://example.org/");
  EXPECT_EQ(quoted.text, "k [1]");
  EXPECT_EQ(quoted.links, std::vector<std::string>{"https://example.org/x></a>"});
}

TEST(CleanHtmlTest, TagsEntitiesAndSpaces) {
  // The no-break space comes out as a plain one, so references must be decoded before spaces are
  // collapsed.
  EXPECT_EQ(cleanHTML("  <b>OpenSSH</b>&nbsp;&amp;\t <i>regreSSHion</i> "),
            "OpenSSH & regreSSHion");
}

// Every HTML page of the installed documentation converts, whatever its markup.
TEST(HtmlToTextTest, InstalledDocumentationPagesConvert) {
  size_t pages = 0;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the walk just
  // ends, possibly with no pages counted.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".html") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    HtmlPage p = htmlToText(body.str(), "file:///usr/share/doc/");
    EXPECT_TRUE(text::IsValidUTF8(p.text)) << it->path();
    // At most one blank line may separate two blocks.
    EXPECT_EQ(p.text.find("\n\n\n"), std::string::npos) << it->path();
    // A coarse, case-sensitive test that also matches "<pre"; pages without it may convert to
    // empty text.
    if (body.str().find("<p") != std::string::npos) {
      EXPECT_FALSE(p.text.empty()) << it->path();
    }
    ++pages;
  }
  // Reports a skip instead of a pass when nothing was checked.
  if (pages == 0) GTEST_SKIP() << "no HTML documentation installed";
}

}  // namespace
}  // namespace tidewell::tools
