// apply_patch and diff_files through the registry in a temporary project: all or nothing, the
// archive, unsafe paths, and write failures midway (a full and a read-only file system, mounted
// by the test in a mount namespace of its own).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "tools/file_tools_fixture.h"

namespace tidewell::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the stamp that names an archive directory, so a test can work out the path in advance; it
// matches only while env.now() still formats to the stamp the tool used.
std::string stampOf(const Env& env) { return timeutil::FileStamp(env.now()); }

class PatchToolsTest : public FileToolsTest {
 protected:
  // Holds both the archives of apply_patch and the files diff_files saves, so its absence after a
  // call shows that neither was made.
  std::string patches() const { return (root_ / ".agent/patches").string(); }
};

TEST_F(PatchToolsTest, GitPatchCreatesModifiesAndDeletesWithArchive) {
  usePolicy(PolicyOf("ALLOW_DELETE=true\n"));
  dir_.Write("project/src/app.c", "int a;\nint b;\nint c;\n");
  dir_.Write("project/old.txt", "bye\n");
  // Three ways to mark a file section: with a git header, with /dev/null as the old side (create)
  // and with /dev/null as the new side (delete). The last has no "diff --git" line, so the ---/+++
  // pair alone must start a section. A count left out of a hunk header means 1, as in "+1".
  const std::string patchText =
      "diff --git a/src/app.c b/src/app.c\n"
      "--- a/src/app.c\n+++ b/src/app.c\n@@ -1,3 +1,3 @@\n int a;\n-int b;\n+long b;\n int c;\n"
      "diff --git a/docs/new.md b/docs/new.md\nnew file mode 100644\n"
      "--- /dev/null\n+++ b/docs/new.md\n@@ -0,0 +1 @@\n+hello\n"
      "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n";
  ToolResult r = call("apply_patch", {{"patch", patchText}, {"reason", "port"}});
  ASSERT_TRUE(r.ok) << r.output;
  const std::string app = (root_ / "src/app.c").string();
  const std::string added = (root_ / "docs/new.md").string();
  const std::string gone = (root_ / "old.txt").string();
  EXPECT_EQ(ReadFile(app), "int a;\nlong b;\nint c;\n");
  EXPECT_EQ(ReadFile(added), "hello\n");
  EXPECT_FALSE(fs::exists(gone));
  // The stamp is read after the call, so the clock of env_ must not have moved to another stamp in
  // between.
  const std::string archive = patches() + "/" + stampOf(env_);
  EXPECT_EQ(r.summary, "apply_patch: 3 files patched");
  // The rollback undoes each kind of change in patch order: a modified or deleted file is copied
  // back from the archive, a created one is removed. Originals keep their absolute path below
  // orig, so "/orig" + app needs no separator: the path brings its own leading slash.
  EXPECT_EQ(r.output, "applied:\nmodify " + app + " (1 hunks)\ncreate " + added +
                          " (1 hunks)\ndelete " + gone + " (1 hunks)\narchived patch: " + archive +
                          "/applied.patch\noriginals: " + archive + "/orig\nrollback:\n" +
                          "copy_file src=" + archive + "/orig" + app + " dst=" + app +
                          " overwrite=true\nremove_file path=" + added + "\ncopy_file src=" +
                          archive + "/orig" + gone + " dst=" + gone + " overwrite=true");
  EXPECT_EQ(r.filesChanged, (std::vector<std::string>{app, added, gone}));
  EXPECT_EQ(r.audit,
            (std::vector<audit::Field>{{"patch", archive + "/applied.patch"}, {"reason", "port"}}));
  EXPECT_EQ(ReadFile(archive + "/applied.patch"), patchText);
  EXPECT_EQ(ReadFile(archive + "/orig" + app), "int a;\nint b;\nint c;\n");
  EXPECT_EQ(ReadFile(archive + "/orig" + gone), "bye\n");
  // Masking with perms::all keeps the nine rwx bits and drops setuid, setgid and sticky, so a
  // setgid bit inherited from the parent directory does not fail the comparison.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(archive + "/orig" + app).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(archive + "/applied.patch").permissions() & fs::perms::all, fs::perms(0600));

  // A second patch in the same second gets STAMP-1; plain paths apply with strip 0.
  ToolResult again =
      call("apply_patch",
           {{"patch", "--- src/app.c\n+++ src/app.c\n@@ -2 +2 @@\n-long b;\n+short b;\n"}});
  ASSERT_TRUE(again.ok) << again.output;
  EXPECT_THAT(again.output, HasSubstr("archived patch: " + archive + "-1/applied.patch"));
  // The line this patch removes, "long b;", is there only because the first call wrote it, so the
  // two calls cannot be swapped.
  EXPECT_EQ(ReadFile(app), "int a;\nshort b;\nint c;\n");
}

TEST_F(PatchToolsTest, NothingIsWrittenUnlessEveryHunkApplies) {
  dir_.Write("project/one.txt", "1\n2\n3\n");
  dir_.Write("project/two.txt", "a\nb\nc\n");
  dir_.Write("project/exists.txt", "here\n");
  std::map<std::string, std::string> before = snapshot(root_);
  // want is searched for as a substring of the output; for policy denials it is just the common
  // prefix, which leaves the reason open.
  struct Case {
    json args;
    std::string want;
  };
  // A section that applies on its own. Put in front of one that fails, it exposes a tool that
  // writes file by file: one.txt would then hold "two".
  const std::string first = "--- a/one.txt\n+++ b/one.txt\n@@ -2 +2 @@\n-2\n+two\n";
  // The cases go from hunks and files that do not fit, through unsafe and denied paths, to missing
  // or conflicting arguments. The header "@@ -2 +2 @@" is reported as "-2,1" because the omitted
  // count is 1, and a patch of only white space counts as none given.
  const Case cases[] = {
      {{{"patch", first + "--- a/two.txt\n+++ b/two.txt\n@@ -2 +2 @@\n-x\n+y\n"}},
       "error: " + (root_ / "two.txt").string() +
           ": hunk 1 (@@ -2,1) does not apply: context not found"},
      {{{"patch", first + "--- /dev/null\n+++ b/exists.txt\n@@ -0,0 +1 @@\n+new\n"}},
       "error: " + (root_ / "exists.txt").string() +
           ": patch creates the file but it already exists"},
      {{{"patch", first + "--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-a\n+b\n"}},
       "error: " + (root_ / "missing.txt").string() + " does not exist (check base_dir and strip)"},
      {{{"patch", "--- a/../outside/x\n+++ b/../outside/x\n@@ -1 +1 @@\n-a\n+b\n"}},
       "error: unsafe path in patch: \"../outside/x\""},
      {{{"patch", "--- ..\n+++ ..\n@@ -1 +1 @@\n-a\n+b\n"}}, "error: unsafe path in patch: \"..\""},
      {{{"patch", "--- a/agent.md\n+++ b/agent.md\n@@ -1 +1 @@\n-a\n+b\n"}}, "denied by policy: "},
      {{{"patch", "--- a/init.conf\n+++ b/init.conf\n@@ -1 +1 @@\n-a\n+b\n"}},
       "denied by policy: "},
      {{{"patch", "--- a/escape/x\n+++ b/escape/x\n@@ -1 +1 @@\n-a\n+b\n"}}, "denied by policy: "},
      {{{"patch", "not a patch\n"}},
       "error: no file headers found (expected unified diff with ---/+++ lines)"},
      {{{"patch", " \n"}}, "error: patch or patch_file is required"},
      {{{"patch", first}, {"patch_file", "x.patch"}}, "error: give patch or patch_file, not both"},
  };
  // These files hold the very line the hunks remove, so the content would match and the refusal
  // has to come from the path.
  dir_.Write("project/agent.md", "a\n");
  dir_.Write("project/init.conf", "a\n");
  dir_.Write("outside/x", "a\n");
  // By name escape/x lies inside the project, but the link leads out of it.
  fs::create_symlink(outside_, root_ / "escape");
  // Taken once all files and the link are in place, and over the whole temporary directory rather
  // than root_, so a write that landed outside the project would show as well.
  before = snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = call("apply_patch", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.output, HasSubstr(c.want));
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  EXPECT_FALSE(fs::exists(patches())) << "an archive was made for a patch that did not apply";
}

TEST_F(PatchToolsTest, CheckOnlyAndDryRunWriteNothing) {
  dir_.Write("project/one.txt", "1\n2\n3\n");
  dir_.Write("project/fix.patch", "--- one.txt\n+++ one.txt\n@@ -2 +2 @@\n-2\n+two\n");
  // Both calls must report this same plan: check_only gives it alone, dry run puts its own notice
  // in front.
  const std::string plan =
      "patch applies cleanly:\nmodify " + (root_ / "one.txt").string() + " (1 hunks)";
  ToolResult check = call("apply_patch", {{"patch_file", "fix.patch"}, {"check_only", true}});
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.summary, "apply_patch check: 1 files OK");
  EXPECT_EQ(check.output, plan);
  env_.dryRun = true;
  // The registry is built again after the flag changes, so the next call runs on tools made with
  // dryRun set.
  registry_.emplace(NewRegistry(env_));
  ToolResult dry = call("apply_patch", {{"patch_file", "fix.patch"}});
  EXPECT_EQ(dry.output, "DRY-RUN: not executed. Would " + plan);
  EXPECT_EQ(ReadFile(root_ / "one.txt"), "1\n2\n3\n");
  EXPECT_FALSE(fs::exists(patches()));
}

// Runs body in a child process with a mount namespace of its own (so the test may mount file
// systems that nobody else sees); the child's failures come back as text. Skips when the
// namespace or the mount is not allowed.
void inMountNamespace(const std::function<std::string()>& body) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child works on a copy of the test process, so a gtest failure recorded there would never
  // reach the parent; only the text sent through the pipe does. It leaves through _exit, which
  // runs no destructors or exit handlers of that copy.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    // A new namespace can start with mounts that still propagate to the old one; making everything
    // under / private first keeps the body's mounts from appearing outside.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = "SKIP: no mount namespace";
    } else {
      report = body();
    }
    ssize_t ignored = ::write(out[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Reading before waitpid matters too: a report larger than the pipe's buffer would block the
  // child while the parent waited for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have sent nothing, and an empty report means success, so the exit
  // status is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died: " << report;
  // GTEST_SKIP returns from this helper only; the caller has to look at IsSkipped itself.
  if (report.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "") << report;
}

// A patch over two files whose second write fails leaves both files as they were and lists the
// rollback.
TEST_F(PatchToolsTest, WriteFailureMidwayRestoresTheFilesAlreadyWritten) {
  const fs::path small = root_ / "small";
  // The mount point is made on the ordinary file system before the fork; each case's tmpfs covers
  // it in its own child only, so the next case finds it empty again.
  fs::create_directories(small);
  dir_.Write("project/a.txt", "a1\na2\n");
  // a.txt comes first and can be written; b.txt then grows by 60000 bytes, far more than a 16k
  // tmpfs holds, so the failure falls on the second file.
  const std::string patchText =
      "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n-a1\n+A1\n a2\n"
      "--- a/small/b.txt\n+++ b/small/b.txt\n@@ -1 +1,2 @@\n b1\n+" +
      std::string(60000, 'x') + "\n";
  struct Case {
    std::string name;
    std::string options;  // of the tmpfs
    bool readOnly;
    std::string cause;
  };
  // The read-only case gets 1m, enough for the new b.txt, so lack of space cannot be what stops
  // it.
  const Case cases[] = {
      {"full disk", "size=16k", false, "no space left on device"},
      {"read-only file system", "size=1m", true, "read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inMountNamespace([&]() -> std::string {
      if (::mount("tmpfs", small.c_str(), "tmpfs", 0, c.options.c_str()) != 0) {
        return "SKIP: mounting a tmpfs is not allowed here";
      }
      // Written after the mount, so it lands in the tmpfs, and before the read-only remount, which
      // would refuse it.
      dir_.Write("project/small/b.txt", "b1\n");
      if (c.readOnly &&
          ::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return "SKIP: remounting read-only is not allowed here";
      }
      ToolResult r = call("apply_patch", {{"patch", patchText}});
      std::string a = (root_ / "a.txt").string();
      std::string b = (small / "b.txt").string();
      // Collects the failed checks as text, since this runs in the child; an empty string means
      // that all held.
      std::string problems;
      auto expect = [&](bool holds, std::string what) {
        if (!holds) problems += what + "\n";
      };
      expect(!r.ok, "the call succeeded: " + r.output);
      expect(ReadFile(a) == "a1\na2\n", "a.txt was not restored: " + ReadFile(a));
      expect(ReadFile(b) == "b1\n", "b.txt changed");
      expect(r.summary == "apply_patch failed; nothing changed", "summary: " + r.summary);
      expect(r.filesChanged.empty(), "files changed listed");
      expect(r.output.rfind("error writing " + b + ": ", 0) == 0, "output: " + r.output);
      expect(r.output.find(c.cause) != std::string::npos, "cause missing: " + r.output);
      // The search stops after the slash because the archive's stamp follows it.
      expect(r.output.find("\nalready written: " + a + "\nrollback:\ncopy_file src=" + patches() +
                           "/") != std::string::npos,
             "rollback missing: " + r.output);
      // The rollback also names b.txt, whose write failed, and not just the file already written.
      expect(r.output.find("dst=" + a + " overwrite=true\ncopy_file src=") != std::string::npos,
             "rollback of b missing: " + r.output);
      expect(
          text::HasSuffix(r.output, "\nthe files already written were restored; nothing changed"),
          "restore note missing: " + r.output);
      return problems;
    });
    // A fatal failure or a skip ends only the helper, so without this check the loop would go on
    // to the next case.
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

TEST_F(PatchToolsTest, DiffFiles) {
  dir_.Write("project/a.conf", "x=1\ny=2\n");
  dir_.Write("project/b.conf", "x=1\ny=3\n");
  dir_.Write("project/c.conf", "x=1\ny=2\n");
  // The length is given because the first byte is NUL, at which a plain C string would end.
  dir_.Write("project/bin", std::string("\0\1", 2));
  const std::string a = (root_ / "a.conf").string();
  const std::string b = (root_ / "b.conf").string();
  const std::string diff = "--- " + a + "\n+++ " + b + "\n@@ -1,2 +1,2 @@\n x=1\n-y=2\n+y=3\n";
  ToolResult r = call("diff_files", {{"old", "a.conf"}, {"new", "b.conf"}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, diff);
  EXPECT_EQ(r.summary, "diff " + a + " " + b);

  ToolResult same = call("diff_files", {{"old", "a.conf"}, {"new", "c.conf"}});
  EXPECT_EQ(same.output, "files are identical");
  EXPECT_EQ(same.summary, "diff " + a + " " + (root_ / "c.conf").string() + " (identical)");
  ToolResult bin = call("diff_files", {{"old", "a.conf"}, {"new", "bin"}});
  EXPECT_EQ(bin.output, "error: " + (root_ / "bin").string() + " is binary");

  const std::string saved = patches() + "/fix.patch";
  // Both names must lead to the same file: "fix" gains the extension, while "x/fix.patch" loses
  // its directory and keeps the one it has.
  for (const char* name : {"fix", "x/fix.patch"}) {
    ToolResult s = call("diff_files", {{"old", "a.conf"}, {"new", "b.conf"}, {"save_as", name}});
    ASSERT_TRUE(s.ok) << s.output;
    EXPECT_EQ(s.output, "saved: " + saved + "\n\n" + diff);
    EXPECT_EQ(s.filesChanged, std::vector<std::string>{saved});
    EXPECT_EQ(ReadFile(saved), diff);
  }
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms(0600));

  // Every line differs, so the removed lines alone take 20890 bytes of the diff, past the 16384
  // that are shown.
  std::string big1, big2;
  for (int i = 0; i < 2000; ++i) {  // 4000 steps: within the diff's limit
    big1 += fmt::format("line {}\n", i);
    big2 += fmt::format("line {} changed\n", i);
  }
  dir_.Write("project/big1", big1);
  dir_.Write("project/big2", big2);
  ToolResult cut = call("diff_files", {{"old", "big1"}, {"new", "big2"}, {"save_as", "big"}});
  ASSERT_TRUE(cut.ok) << cut.output;
  EXPECT_THAT(cut.output, EndsWith("\n[... diff truncated; use save_as and read_file ...]"));
  // The 16384 bytes include the "saved:" line in front of the diff; only the truncation note comes
  // on top.
  EXPECT_EQ(cut.output.size(),
            16384 + std::string("\n[... diff truncated; use save_as and read_file ...]").size());
  std::string whole = ReadFile(patches() + "/big.patch");
  // Only the shown text is cut; the saved file goes beyond the limit.
  EXPECT_GT(whole.size(), 16384u);
  EXPECT_THAT(cut.output,
              StartsWith("saved: " + patches() + "/big.patch\n\n" + whole.substr(0, 1000)));
}

}  // namespace
}  // namespace tidewell::tools
