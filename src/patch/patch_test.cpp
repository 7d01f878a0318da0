// The diff writer and the patch reader on small, exact cases.

#include "patch/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "patch/patch_internal.h"

namespace tidewell::patch {
namespace {

using ::testing::HasSubstr;

// Pins down the exact output of Unified, the fields and error messages that Parse yields, the path
// chosen by Target, and how Apply and findBlock place hunks. diffOf and applyOne wrap the calls
// that are expected to succeed: they record a test failure and return a substitute text, so a
// table goes on to its next case. Several tests chain the two, feeding the writer's output to the
// reader, while others use handwritten patches to reach forms that the writer does not produce.
std::string diffOf(std::string_view a, std::string_view b, int context = 3) {
  tidewell::Result<std::string> d = Unified("a", "b", a, b, context);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : std::string();
}

// n numbered lines "<prefix><i>\n", i from 1.
std::string numbered(int n, std::string_view prefix = "line ") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

std::string applyOne(std::string_view diff, std::string_view old) {
  tidewell::Result<std::vector<FilePatch>> fps = Parse(diff);
  EXPECT_TRUE(fps.ok()) << fps.error().Message();
  // Without a parsed list there is no front() to apply, and EXPECT_TRUE does not leave the
  // function, so it returns here.
  if (!fps.ok()) return "<parse failed>";
  EXPECT_EQ(fps->size(), 1u);
  tidewell::Result<std::string> out = fps->front().Apply(old);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "<apply failed>";
}

TEST(UnifiedTest, ExactTexts) {
  struct Case {
    std::string a, b;
    int context;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nc\n", 2, "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"", "x\n", 3, "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n"},
      {"x\n", "", 3, "--- a\n+++ b\n@@ -1 +0,0 @@\n-x\n"},
      {"x", "x\n", 3, "--- a\n+++ b\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+x\n"},
      {"a\nb\n", "a\nb", 3,
       "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      // A pure insertion with no context names the line it follows.
      {"a\nb\n", "a\nx\nb\n", 0, "--- a\n+++ b\n@@ -1,0 +2 @@\n+x\n"},
      {"a\nb\n", "b\n", 0, "--- a\n+++ b\n@@ -1 +0,0 @@\n-a\n"},
      // Deletions come before insertions within a changed block.
      {"a\nb\nc\n", "a\nx\ny\nc\n", 1, "--- a\n+++ b\n@@ -1,3 +1,4 @@\n a\n-b\n+x\n+y\n c\n"},
      {"same\n", "same\n", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(diffOf(c.a, c.b, c.context), c.want);
  }
}

// Two changes separated by 2 x context equal lines share a hunk; one more line splits them.
TEST(UnifiedTest, ChangesCloserThanTwiceTheContextShareAHunk) {
  std::string four = "x\n1\n2\n3\n4\ny\n";
  std::string four2 = "X\n1\n2\n3\n4\nY\n";
  EXPECT_EQ(diffOf(four, four2, 2),
            "--- a\n+++ b\n@@ -1,6 +1,6 @@\n-x\n+X\n 1\n 2\n 3\n 4\n-y\n+Y\n");
  std::string five = "x\n1\n2\n3\n4\n5\ny\n";
  std::string five2 = "X\n1\n2\n3\n4\n5\nY\n";
  EXPECT_EQ(diffOf(five, five2, 2),
            "--- a\n+++ b\n@@ -1,3 +1,3 @@\n-x\n+X\n 1\n 2\n@@ -5,3 +5,3 @@\n 4\n 5\n-y\n+Y\n");
}

TEST(UnifiedTest, TooDifferent) {
  // Against a single different line this takes 50001 deletions and one insertion.
  std::string big = numbered(50001);
  tidewell::Result<std::string> tooLong = Unified("a", "b", big, "x\n", 3);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(tooLong.error().Is(ErrTooDifferent));
  EXPECT_EQ(tooLong.error().Message(),
            "files are too different to diff efficiently; use exec diff -u");
  // 2501 lines replaced by 2501 others: 5002 steps.
  tidewell::Result<std::string> tooFar =
      Unified("a", "b", numbered(2501, "old "), numbered(2501, "new "), 3);
  ASSERT_FALSE(tooFar.ok());
  EXPECT_TRUE(tooFar.error().Is(ErrTooDifferent));
  // 2500 and 2500: exactly the limit.
  EXPECT_TRUE(Unified("a", "b", numbered(2500, "old "), numbered(2500, "new "), 3).ok());
  // 50000 lines with a few changes are fine.
  std::string fifty = numbered(50000);
  std::string changed = fifty;
  changed.replace(changed.find("line 777\n"), 8, "LINE 777");
  EXPECT_TRUE(Unified("a", "b", fifty, changed, 3).ok());
}

TEST(ParseTest, GitPatchWithTwoFiles) {
  // The git lines before "---" must be passed over, the text after the closing @@ ignored, and the
  // timestamp after the tab cut from the path. The second file also checks that a "/dev/null" old
  // path marks a creation.
  const std::string diff =
      "diff --git a/src/x.c b/src/x.c\n"
      "index 83db48f..bf269f4 100644\n"
      "--- a/src/x.c\n"
      "+++ b/src/x.c\n"
      "@@ -1,2 +1,2 @@ int main()\n"
      " a\n"
      "-b\n"
      "+c\n"
      "diff --git a/new.txt b/new.txt\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.txt\t2024-01-01 10:00:00\n"
      "@@ -0,0 +1 @@\n"
      "+n\n"
      "\\ No newline at end of file\n";
  tidewell::Result<std::vector<FilePatch>> fps = Parse(diff);
  ASSERT_TRUE(fps.ok()) << fps.error().Message();
  ASSERT_EQ(fps->size(), 2u);
  const FilePatch& x = (*fps)[0];
  EXPECT_EQ(x.oldPath, "a/src/x.c");
  EXPECT_EQ(x.newPath, "b/src/x.c");
  ASSERT_EQ(x.hunks.size(), 1u);
  // Parsed lines keep their leading marker and lose their newline.
  EXPECT_EQ(x.hunks[0].lines, (std::vector<std::string>{" a", "-b", "+c"}));
  EXPECT_EQ(x.Target(-1), "src/x.c");
  // Stripping more components than the path has leaves the file name, never an empty target.
  EXPECT_EQ(x.Target(5), "x.c");
  const FilePatch& n = (*fps)[1];
  EXPECT_TRUE(n.isNew);
  EXPECT_FALSE(n.isDelete);
  EXPECT_EQ(n.newPath, "b/new.txt");
  EXPECT_EQ(n.Target(-1), "new.txt");
  // The backslash line follows a "+" line, so it speaks for the new side alone; Apply then leaves
  // out the final newline.
  EXPECT_TRUE(n.hunks[0].newNoEOL);
  EXPECT_FALSE(n.hunks[0].oldNoEOL);
  EXPECT_EQ(*n.Apply(""), "n");
}

TEST(ParseTest, CountsDefaultAndBlankContextLines) {
  // The omitted old count means 1. The empty line in the hunk stands for a blank context line
  // whose space was lost: it counts on both sides, and "+x" on the new side, which gives 1 and 2.
  tidewell::Result<std::vector<FilePatch>> fps = Parse("--- f\n+++ f\n@@ -3 +3,2 @@\n\n+x\n");
  ASSERT_TRUE(fps.ok()) << fps.error().Message();
  const Hunk& h = (*fps)[0].hunks[0];
  EXPECT_EQ(h.oldStart, 3);
  EXPECT_EQ(h.oldLines, 1);
  EXPECT_EQ(h.newStart, 3);
  EXPECT_EQ(h.newLines, 2);
  EXPECT_EQ(h.lines, (std::vector<std::string>{" ", "+x"}));
}

TEST(ParseTest, CrlfPatchParsesLikeLf) {
  const std::string lf = "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n";
  // Here the header lines end in CRLF as well, so the carriage returns belong to the patch's
  // transport and not to the text: they must vanish from paths and hunk lines, and the patch must
  // apply to a file with LF ends.
  const std::string crlf = text::ReplaceAll(lf, "\n", "\r\n");
  tidewell::Result<std::vector<FilePatch>> a = Parse(lf);
  tidewell::Result<std::vector<FilePatch>> b = Parse(crlf);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)[0].hunks[0].lines, (*b)[0].hunks[0].lines);
  EXPECT_EQ((*b)[0].newPath, "b/f");
  EXPECT_EQ(*(*b)[0].Apply("a\nb\n"), "a\nc\n");
}

// A diff of files with CRLF line ends (LF header lines) keeps the carriage returns, so it
// applies to those files and keeps their line ends.
TEST(ParseTest, DiffOfCrlfFilesAppliesToThem) {
  const std::string a = "one\r\ntwo\r\nthree\r\n";
  const std::string b = "one\r\n2\r\nthree\r\n";
  EXPECT_EQ(applyOne(diffOf(a, b), a), b);
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string diff, want;
  };
  // Line numbers count from 1 within the patch. A bad line is reported where it stands, but a
  // truncated hunk at its header: " a" counts on both sides, "-b" on the old and "+c" on the new,
  // so -2 +2 were found where -3 +3 were promised.
  const Case cases[] = {
      {"@@ -1 +1 @@\n-a\n+b\n", "line 1: hunk without file header (--- / +++)"},
      {"--- a\n+++ b\n@@ -1 +1\n-a\n+b\n", "line 3: malformed hunk header \"@@ -1 +1\""},
      {"--- a\n+++ b\n@@ -x +1 @@\n", "line 3: malformed hunk header \"@@ -x +1 @@\""},
      {"--- a\n+++ b\n@@ -1 +1 @@\n*a\n", "line 4: unexpected line in hunk: \"*a\""},
      {"--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+c\n",
       "line 3: hunk is truncated (expected -3 +3 lines, got -2 +2)"},
      {"just text\n", "no file headers found (expected unified diff with ---/+++ lines)"},
      {"--- a\n+++ b/x\nnothing\n", "b/x: no hunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diff);
    tidewell::Result<std::vector<FilePatch>> r = Parse(c.diff);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A function name after the closing @@ is fine.
  EXPECT_TRUE(Parse("--- a\n+++ b\n@@ -1 +1 @@ static int f(void)\n-a\n+b\n").ok());
}

TEST(TargetTest, Strip) {
  struct Case {
    std::string oldPath, newPath;
    int strip;
    std::string want;
  };
  // A strip of -1 removes a leading "a/" or "b/" if there is one, so "src/x.c" stays whole, while
  // 0 removes nothing. The leading slash of "/etc/hosts" counts as one component. For a deletion
  // the old path is used, as the new one is "/dev/null".
  const Case cases[] = {
      {"a/src/x.c", "b/src/x.c", -1, "src/x.c"},    {"a/src/x.c", "b/src/x.c", 0, "b/src/x.c"},
      {"a/src/x.c", "b/src/x.c", 2, "x.c"},         {"a/src/x.c", "b/src/x.c", 5, "x.c"},
      {"src/x.c", "src/x.c", -1, "src/x.c"},        {"/etc/hosts", "/etc/hosts", 0, "/etc/hosts"},
      {"/etc/hosts", "/etc/hosts", 1, "etc/hosts"}, {"a/gone.txt", "/dev/null", -1, "gone.txt"},
  };
  for (const Case& c : cases) {
    FilePatch fp{.oldPath = c.oldPath,
                 .newPath = c.newPath,
                 .hunks = {},
                 .isNew = c.oldPath == "/dev/null",
                 .isDelete = c.newPath == "/dev/null"};
    EXPECT_EQ(fp.Target(c.strip), c.want) << c.oldPath << " " << c.strip;
  }
}

TEST(ApplyTest, MovedHunksAreFoundAndShiftTheNextOnes) {
  // The file gained four lines at the top: the hunks' headers are four lines off.
  std::string old = numbered(30);
  std::string moved = "n1\nn2\nn3\nn4\n" + old;
  std::string diff =
      "--- f\n+++ f\n"
      "@@ -10,3 +10,3 @@\n line 10\n-line 11\n+eleven\n line 12\n"
      "@@ -20,3 +20,3 @@\n line 20\n-line 21\n+twenty-one\n line 22\n";
  std::string want = moved;
  want.replace(want.find("line 11\n"), 7, "eleven");
  want.replace(want.find("line 21\n"), 7, "twenty-one");
  EXPECT_EQ(applyOne(diff, moved), want);
}

TEST(ApplyTest, EqualDistanceAppliesBelow) {
  std::vector<std::string_view> lines = {"x", "a", "x", "b", "x"};
  EXPECT_EQ(findBlock(lines, {"x"}, 2, 0), 2);
  std::vector<std::string_view> around = {"x", "1", "2", "3", "x"};
  // Positions count from 0. Both matches are two away from the hint; the order 2, 3, 1, 4, 0
  // reaches 4 first.
  EXPECT_EQ(findBlock(around, {"x"}, 2, 0), 4);
  EXPECT_EQ(findBlock(around, {"x"}, 2, 1), 4);
  EXPECT_EQ(findBlock(around, {"y"}, 2, 0), -1);
  EXPECT_EQ(findBlock(around, {"x"}, 9, 0), 4);  // past the end: searched downwards
  // With nothing to match, the hint is just brought into range: 9 falls to the line count 5, and
  // in the next call 1 rises to minPos 3.
  EXPECT_EQ(findBlock(around, {}, 9, 0), 5);
  EXPECT_EQ(findBlock(around, {}, 1, 3), 3);
}

TEST(ApplyTest, NoNewlineMarkers) {
  // The new side ends without a newline.
  EXPECT_EQ(applyOne(diffOf("a\nb\n", "a\nc"), "a\nb\n"), "a\nc");
  // A hunk that does not reach the end keeps the file's final state.
  std::string old = "1\n2\n3\n4\n5\n6\n7\n8\n9";
  std::string changed = "1\nTWO\n3\n4\n5\n6\n7\n8\n9";
  EXPECT_EQ(applyOne(diffOf(old, changed, 1), old), changed);
  EXPECT_EQ(applyOne(diffOf("x", "x\n"), "x"), "x\n");
}

TEST(ApplyTest, Failures) {
  tidewell::Result<std::vector<FilePatch>> fps =
      Parse("--- f\n+++ f\n@@ -10,3 +10,3 @@\n a\n-b\n+c\n d\n");
  ASSERT_TRUE(fps.ok());
  tidewell::Result<std::string> r = (*fps)[0].Apply("x\ny\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hunk 1 (@@ -10,3) does not apply: context not found");
  // White space is never ignored.
  EXPECT_FALSE((*fps)[0].Apply("a\nb \nd\n").ok());

  tidewell::Result<std::vector<FilePatch>> create =
      Parse("--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+n\n");
  ASSERT_TRUE(create.ok());
  EXPECT_EQ((*create)[0].Apply("old\n").error().Message(),
            "patch creates the file but it already exists");

  tidewell::Result<std::vector<FilePatch>> del =
      Parse("--- a/n\n+++ /dev/null\n@@ -1 +0,0 @@\n-n\n");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*(*del)[0].Apply("n\n"), "");
  // The hunk itself applies and removes "n", but "more" is left over, so the deletion is refused
  // and the remaining content is not lost.
  EXPECT_EQ((*del)[0].Apply("n\nmore\n").error().Message(),
            "patch deletes the file but content remains after applying it");
}

}  // namespace
}  // namespace tidewell::patch
