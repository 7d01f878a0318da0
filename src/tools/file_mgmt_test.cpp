// The file-management tools through the registry against a real Guard and logger in a
// temporary project: their exact texts, the Guard's refusals, dry-run and bad input.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/file_info.h"
#include "tools/file_tools_fixture.h"

namespace tidewell::tools {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Policy text for the tests that act on paths outside the project; usePolicy(PolicyOf(...)) puts
// it in force. The two outside switches open writing and reading there, and ALLOW_DELETE lets
// remove_file run. The privileged mode matters as well: in guarded mode chmod and chown refuse an
// outside path even when outside writes are allowed, as the last test shows.
constexpr const char* kOutsideWrite =
    "EXECUTION_MODE=privileged\nALLOW_OUTSIDE_PROJECT_WRITE=true\n"
    "ALLOW_OUTSIDE_PROJECT_READ=true\nALLOW_DELETE=true\n";

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:6d}\tline {}\n", i, i);
  return out;
}

// The same layout as numbered, for a file whose lines are a lone "x". Here only the number tells
// one line from another, so a window that starts or ends at the wrong place still shows up in the
// comparison.
std::string shortLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:6d}\tx\n", i);
  return out;
}

std::string linesText(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line {}\n", i);
  return out;
}

// Uses lstat, so a symbolic link yields its own mode and not its target's. The mask 07777 drops
// the file type but keeps the setuid, setgid and sticky bits, so 04755 and 0755 compare as
// different. If lstat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using FileMgmtTest = FileToolsTest;

// Compares whole outputs, so header, window note and numbering are all fixed to the byte. The note
// "showing lines" is expected when the window leaves part of the file out, and is absent when
// everything fits.
TEST_F(FileMgmtTest, ReadFileNumbersAWindowOfLines) {
  dir_.Write("project/hundred.txt", linesText(100));
  std::string xs;
  // 6000 lines are more than both limits under test: a call without a limit stops at 500, and a
  // request for 9000 is cut to 5000. At two bytes a line the file has 12000 bytes.
  for (int i = 0; i < 6000; ++i) xs += "x\n";
  dir_.Write("project/many.txt", xs);
  dir_.Write("project/empty.txt", "");
  // Mixes CRLF endings with a last line that has no newline. The size counts the carriage returns
  // (5 + 5 + 4 = 14 bytes), but the shown lines do not contain them, and "last" counts as a third
  // line and gets a newline in the output.
  dir_.Write("project/dos.txt", "one\r\ntwo\r\nlast");
  const std::string hundred = (root_ / "hundred.txt").string();
  const std::string many = (root_ / "many.txt").string();
  struct Case {
    json args;
    std::string output;
    std::string summary;
  };
  // The edge cases are in the arguments. Offset 0 and limit -3 act as if they were not given, so
  // all 100 lines come back. The note's end is offset plus the lines shown minus one: offset 98
  // gives 98-100, and offset 200, past the end, gives 200-199 with no lines and is still a
  // success.
  const Case cases[] = {
      {{{"path", "hundred.txt"}, {"offset", 10}, {"limit", 5}},
       "file: " + hundred +
           " (792 bytes, 100 lines)\nshowing lines 10-14; use offset/limit to read more\n" +
           numbered(10, 14),
       "read " + hundred + " (5 lines)"},
      {{{"path", "hundred.txt"}, {"offset", 0}, {"limit", -3}},
       "file: " + hundred + " (792 bytes, 100 lines)\n" + numbered(1, 100),
       "read " + hundred + " (100 lines)"},
      {{{"path", "hundred.txt"}, {"offset", 98}},
       "file: " + hundred +
           " (792 bytes, 100 lines)\nshowing lines 98-100; use offset/limit to read more\n" +
           numbered(98, 100),
       "read " + hundred + " (3 lines)"},
      {{{"path", "hundred.txt"}, {"offset", 200}},
       "file: " + hundred +
           " (792 bytes, 100 lines)\nshowing lines 200-199; use offset/limit to read more\n",
       "read " + hundred + " (0 lines)"},
      {{{"path", many}, {"limit", 9000}},
       "file: " + many +
           " (12000 bytes, 6000 lines)\nshowing lines 1-5000; use offset/limit to read more\n" +
           shortLines(1, 5000),
       "read " + many + " (5000 lines)"},
      {{{"path", "many.txt"}},
       "file: " + many +
           " (12000 bytes, 6000 lines)\nshowing lines 1-500; use offset/limit to read more\n" +
           shortLines(1, 500),
       "read " + many + " (500 lines)"},
      {{{"path", "empty.txt"}},
       "file: " + (root_ / "empty.txt").string() + " (0 bytes, 0 lines)\n",
       "read " + (root_ / "empty.txt").string() + " (0 lines)"},
      {{{"path", "dos.txt"}},
       "file: " + (root_ / "dos.txt").string() +
           " (14 bytes, 3 lines)\n     1\tone\n     2\ttwo\n     3\tlast\n",
       "read " + (root_ / "dos.txt").string() + " (3 lines)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = call("read_file", c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.summary, c.summary);
  }
}

TEST_F(FileMgmtTest, ReadFileCapsItsOutputAndSpotsBinaryFiles) {
  // 2000 lines of 100 bytes: the numbered text passes 64 KiB with line 613.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(99, 'x') + "\n";
  dir_.Write("project/wide.txt", text);
  ToolResult r = call("read_file", {{"path", "wide.txt"}, {"limit", 2000}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, StartsWith("file: " + (root_ / "wide.txt").string() +
                                   " (200000 bytes, 2000 lines)\nshowing lines 1-613; use "
                                   "offset/limit to read more\noutput capped at 64 KiB; use a "
                                   "smaller limit\n     1\txxx"));
  EXPECT_THAT(r.output, EndsWith("\n   613\t" + std::string(99, 'x') + "\n"));

  // One line far beyond the cap is cut, not shown whole.
  dir_.Write("project/one.txt", std::string(1 << 20, 'y') + "\nend\n");
  // The single line has 1048576 characters, sixteen times the cap, so showing complete lines up to
  // the cap cannot work here. The call still succeeds, and the cut is marked with "..." at the end
  // of the line.
  ToolResult one = call("read_file", {{"path", "one.txt"}});
  ASSERT_TRUE(one.ok) << one.output;
  // The bound is looser than 65536 because the file header, the notes and the line number come on
  // top of the capped text.
  EXPECT_LT(one.output.size(), 70000u);
  EXPECT_THAT(one.output, HasSubstr("output capped at 64 KiB; use a smaller limit\n"));
  EXPECT_THAT(one.output, HasSubstr("yyy...\n"));

  // The second line is one byte over the 16 MiB limit for a line (16777217 against 16777216). Past
  // that limit the read fails instead of cutting the line, and the short first line proves that
  // the error reports the right line number.
  dir_.Write("project/huge.txt", "first\n" + std::string((16 << 20) + 1, 'z') + "\n");
  ToolResult huge = call("read_file", {{"path", "huge.txt"}});
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(huge.output, "error: failed to read " + (root_ / "huge.txt").string() +
                             ": line 2 is longer than 16777216 bytes");

  // The explicit length 2 is needed: built from the bare literal, the string would end at the NUL
  // byte and the file would be plain text. With it the file has 100 + 2 = 102 bytes, and the NUL
  // sits after a long run of text, not at the start.
  dir_.Write("project/tool.bin", std::string(100, 'a') + std::string("\0b", 2));
  ToolResult bin = call("read_file", {{"path", "tool.bin"}});
  EXPECT_TRUE(bin.ok);
  const std::string path = (root_ / "tool.bin").string();
  EXPECT_EQ(bin.summary, "read " + path + " (binary)");
  EXPECT_EQ(bin.output, path +
                            " is a binary file (102 bytes); use exec with strings, xxd or file to "
                            "inspect it");
}

// Covers both the columns of an entry and the order of the entries. Byte order puts "A.txt" before
// "b.txt", since capitals sort before small letters, and "sub" comes last.
TEST_F(FileMgmtTest, ListDirShowsEntriesInByteOrder) {
  dir_.Write("project/b.txt", "12345");
  dir_.Write("project/A.txt", "");
  dir_.Write("project/.hidden", "h");
  fs::create_directory(root_ / "sub");
  fs::permissions(root_ / "sub", fs::perms(0750));
  fs::permissions(root_ / "b.txt", fs::perms(0640));
  fs::create_symlink("b.txt", root_ / "link");
  fs::create_symlink("/nowhere", root_ / "dangling");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "b.txt").c_str(), &st), 0);
  // The expected owner comes from ownerText on a file this test just made, so the test runs under
  // whichever account and group the machine uses.
  const std::string owner = ownerText(st);
  ToolResult r = call("list_dir", json::object());
  ASSERT_TRUE(r.ok) << r.output;
  // The test body makes five visible names (A.txt, b.txt, dangling, link, sub); the sixth is not
  // made here but comes with the fixture. A change to what the fixture leaves in the project
  // therefore changes this count and the seven below.
  EXPECT_EQ(r.summary, "list " + root_.string() + " (6 entries)");
  std::string want = "directory: " + root_.string() + "\n";
  EXPECT_THAT(r.output, StartsWith(want + "-rw-r--r-- " + owner + "          0 "));
  // The pattern runs on from b.txt to the mode of the next line, which ties the two entries
  // together: a link must follow b.txt directly. The size is right-aligned, so 5 ends in the same
  // column as the 0 of A.txt above.
  EXPECT_THAT(r.output, ContainsRegex("\n-rw-r----- " + owner +
                                      "          5 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} "
                                      "b\\.txt\nLrwxrwxrwx "));
  EXPECT_THAT(r.output, HasSubstr(" dangling -> /nowhere\n"));
  EXPECT_THAT(r.output, HasSubstr(" link -> b.txt\n"));
  // The closing "$" makes this the last line of the listing, and the mode shows the 0750 set
  // above, which differs from what a new directory commonly gets.
  EXPECT_THAT(r.output, ContainsRegex("\ndrwxr-x--- [^\n]* sub\n$"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr(".hidden")));
  ToolResult all = call("list_dir", {{"path", "."}, {"all", true}});
  EXPECT_THAT(all.output, HasSubstr(" .hidden\n"));
  EXPECT_THAT(all.summary, EndsWith(" (7 entries)"));

  fs::create_directory(root_ / "big");
  // The names are padded to four digits so that byte order equals numeric order. That is what
  // makes f0999 the thousandth entry and the last one shown.
  for (int i = 0; i < 1500; ++i) dir_.Write(fmt::format("project/big/f{:04d}", i), "");
  dir_.Write("project/big/.h1", "");
  ToolResult big = call("list_dir", {{"path", "big"}});
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.summary, "list " + (root_ / "big").string() + " (1000 entries)");
  // The listing stops at 1000 entries, while the total of 1501 is the 1500 files plus .h1: the
  // hidden entry is counted although all was not requested.
  EXPECT_THAT(big.output, EndsWith(" f0999\n[... more entries omitted; 1501 total ...]\n"));
}

TEST_F(FileMgmtTest, StatReportsFilesLinksAndMissingPaths) {
  dir_.Write("project/s.sh", "#!/bin/sh\n");
  // The leading 4 is the setuid bit. It appears as the letter "u" in the mode text, while the
  // number in brackets carries just the nine permission bits, so the output reads "urwxr-xr-x
  // (0755)".
  fs::permissions(root_ / "s.sh", fs::perms(04755));
  fs::create_symlink(root_ / "no/such/target", root_ / "dangling");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "s.sh").c_str(), &st), 0);
  const std::string owner = ownerText(st);
  const std::string file = (root_ / "s.sh").string();
  ToolResult r = call("stat", {{"path", "s.sh"}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.summary, "stat " + file);
  EXPECT_THAT(r.output, StartsWith("path: " + file +
                                   "\nexists: true\ntype: file\nmode: urwxr-xr-x (0755)\nowner: " +
                                   owner + "\nsize: 10\nmtime: "));
  EXPECT_THAT(r.output,
              ContainsRegex("\nmtime: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9:]{5})\n$"));

  // The link's target does not exist, so a look-up that follows links would report the path as
  // missing. Expecting type symlink and a target line shows that the link itself is described.
  ToolResult link = call("stat", {{"path", "dangling"}});
  ASSERT_TRUE(link.ok) << link.output;
  EXPECT_THAT(link.output, HasSubstr("\ntype: symlink\nmode: Lrwxrwxrwx (0777)\n"));
  EXPECT_THAT(link.output, EndsWith("\ntarget: " + (root_ / "no/such/target").string() + "\n"));

  ToolResult dir = call("stat", {{"path", "."}});
  EXPECT_THAT(dir.output, HasSubstr("\ntype: directory\nmode: d"));
  ToolResult dev = call("stat", {{"path", "/dev/null"}});
  EXPECT_TRUE(dev.denied);  // outside the project by default
  // The denial above came from the default policy, not from the device. With outside reads
  // allowed, the same call succeeds and shows the letters for a character device.
  usePolicy(PolicyOf("ALLOW_OUTSIDE_PROJECT_READ=true\n"));
  dev = call("stat", {{"path", "/dev/null"}});
  EXPECT_THAT(dev.output, HasSubstr("\ntype: special\nmode: Dcrw-rw-rw- (0666)\n"));
  // A device is looked at, never opened.
  ToolResult zero = call("read_file", {{"path", "/dev/zero"}});
  // Reading /dev/zero never meets an end of file, so a tool that opened it and read on would not
  // come back. The refusal has to come from the file type, and copy_file below must refuse on the
  // same ground without leaving a destination behind.
  EXPECT_EQ(zero.output, "error: /dev/zero is not a regular file");
  ToolResult copy = call("copy_file", {{"src", "/dev/zero"}, {"dst", "zero"}});
  EXPECT_THAT(copy.output, HasSubstr("/dev/zero is not a regular file"));
  EXPECT_FALSE(fs::exists(root_ / "zero"));

  const std::string missing = (root_ / "nope").string();
  ToolResult none = call("stat", {{"path", "nope"}});
  // A missing path is an answer and not a failure: ok is true, the output stops after "exists:
  // false", and there is no closing newline as there is for a path that exists.
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.summary, "stat " + missing + ": not found");
  EXPECT_EQ(none.output, "path: " + missing + "\nexists: false");
}

TEST_F(FileMgmtTest, CopyFileCopiesIntoDirectoriesAndKeepsWhatExists) {
  dir_.Write("project/a.conf", "A\n");
  // 0600 is narrower than the usual mode of a new file, so finding it on the copy proves that the
  // permissions were carried over and not left to the umask.
  fs::permissions(root_ / "a.conf", fs::perms(0600));
  dir_.Write("project/b.conf", "B\n");
  fs::create_directory(root_ / "dir");
  const std::string a = (root_ / "a.conf").string();
  const std::string b = (root_ / "b.conf").string();

  ToolResult copied = call("copy_file", {{"src", "a.conf"}, {"dst", "c.conf"}, {"reason", "keep"}});
  ASSERT_TRUE(copied.ok) << copied.output;
  const std::string c = (root_ / "c.conf").string();
  EXPECT_EQ(copied.summary, "copy " + a + " -> " + c);
  EXPECT_EQ(copied.output, "copied " + a + " to " + c);
  EXPECT_EQ(copied.filesChanged, std::vector<std::string>{c});
  EXPECT_EQ(copied.audit, (std::vector<audit::Field>{{"reason", "keep"}}));
  EXPECT_EQ(ReadFile(c), "A\n");
  EXPECT_EQ(modeOf(c), 0600u);

  ToolResult kept = call("copy_file", {{"src", "a.conf"}, {"dst", "b.conf"}});
  EXPECT_EQ(kept.output, "error: " + b + " exists; set overwrite=true to replace it");
  EXPECT_EQ(ReadFile(b), "B\n");
  ToolResult replaced =
      call("copy_file", {{"src", "a.conf"}, {"dst", "b.conf"}, {"overwrite", true}});
  EXPECT_TRUE(replaced.ok) << replaced.output;
  EXPECT_EQ(ReadFile(b), "A\n");

  // An existing directory as dst means "put it inside under the source's name", the rule
  // destinationOf describes. The output names the resulting path dir/a.conf and not the dst that
  // was given.
  ToolResult into = call("copy_file", {{"src", "a.conf"}, {"dst", "dir"}});
  ASSERT_TRUE(into.ok) << into.output;
  EXPECT_EQ(into.output, "copied " + a + " to " + (root_ / "dir/a.conf").string());
  // The same name inside the directory is kept without overwrite, like any other file.
  dir_.Write("project/a.conf", "A2\n");
  ToolResult again = call("copy_file", {{"src", "a.conf"}, {"dst", "dir"}});
  EXPECT_EQ(again.output, "error: " + (root_ / "dir/a.conf").string() +
                              " exists; set overwrite=true to replace it");
  // The source was changed to "A2" before the refused call, so finding "A" here proves that the
  // first copy was left alone. With equal contents an unwanted overwrite would go unnoticed.
  EXPECT_EQ(ReadFile(root_ / "dir/a.conf"), "A\n");
}

TEST_F(FileMgmtTest, CopyFileRestoresASystemFileFromItsBackup) {
  // The backup asserted below relies on a default: this policy does not mention
  // BACKUP_BEFORE_SYSTEM_EDIT, and the setting is on unless it is turned off.
  usePolicy(PolicyOf(kOutsideWrite));
  const fs::path conf = outside_ / "app.conf";
  dir_.Write("outside/app.conf", "new\n");
  dir_.Write("outside/app.conf.orig", "old\n");
  ToolResult r = call("copy_file", {{"src", (outside_ / "app.conf.orig").string()},
                                    {"dst", conf.string()},
                                    {"overwrite", true}});
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(r.backups.size(), 1u);
  EXPECT_EQ(ReadFile(conf), "old\n");
  EXPECT_EQ(ReadFile(r.backups[0]), "new\n");  // what was replaced stays recoverable
  // The rollback line is a complete copy_file call with source and destination swapped to undo
  // this one. It needs overwrite=true because the file it restores is still there.
  EXPECT_THAT(r.output, EndsWith("\nbackup: " + r.backups[0] + "\nrollback: copy_file src=" +
                                 r.backups[0] + " dst=" + conf.string() + " overwrite=true"));
}

TEST_F(FileMgmtTest, MoveFileRenamesAndMovesIntoDirectories) {
  dir_.Write("project/a.txt", "a\n");
  dir_.Write("project/b.txt", "b\n");
  fs::create_directory(root_ / "dir");
  const std::string a = (root_ / "a.txt").string();
  ToolResult r = call("move_file", {{"src", "a.txt"}, {"dst", "dir"}});
  ASSERT_TRUE(r.ok) << r.output;
  const std::string moved = (root_ / "dir/a.txt").string();
  // The summary keeps the destination as requested, the directory, while the output and
  // filesChanged use the path the file ended up at. filesChanged lists the new path first and then
  // the old one, since both names changed.
  EXPECT_EQ(r.summary, "move " + a + " -> " + (root_ / "dir").string());
  EXPECT_EQ(r.output, "moved " + a + " to " + moved);
  EXPECT_EQ(r.filesChanged, (std::vector<std::string>{moved, a}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(ReadFile(moved), "a\n");

  ToolResult kept = call("move_file", {{"src", "dir/a.txt"}, {"dst", "b.txt"}});
  EXPECT_EQ(kept.output,
            "error: " + (root_ / "b.txt").string() + " exists; set overwrite=true to replace it");
  ToolResult over =
      call("move_file", {{"src", "dir/a.txt"}, {"dst", "b.txt"}, {"overwrite", true}});
  ASSERT_TRUE(over.ok) << over.output;
  EXPECT_EQ(ReadFile(root_ / "b.txt"), "a\n");

  // dir2 does not exist, so the directory takes that name. Had it existed, the move would have
  // gone inside it, as with the file above. The directory is empty by now, because a.txt was moved
  // out of it.
  ToolResult renamedDir = call("move_file", {{"src", "dir"}, {"dst", "dir2"}});
  ASSERT_TRUE(renamedDir.ok) << renamedDir.output;
  EXPECT_TRUE(fs::is_directory(root_ / "dir2"));

  ToolResult missing = call("move_file", {{"src", "nope"}, {"dst", "x"}});
  EXPECT_THAT(missing.output, StartsWith("error: failed to stat " + (root_ / "nope").string()));
}

TEST_F(FileMgmtTest, MoveFileAcrossFileSystemsCopiesRegularFilesOnly) {
  struct stat here {
  }, shm{};
  // A rename cannot cross file systems, so the test needs two different device numbers. The checks
  // run from left to right: st_dev is compared only after both stat calls have filled their
  // structs, and a machine without a separate /dev/shm skips the test.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test runs that share /dev/shm at the same time out of each other's
  // directory.
  fs::path far = fs::path("/dev/shm") / fmt::format("tidewell-move-{}", ::getpid());
  fs::create_directories(far);
  usePolicy(PolicyOf(kOutsideWrite));
  dir_.Write("project/f.txt", "payload\n");
  fs::create_directory(root_ / "d");
  ToolResult r = call("move_file", {{"src", "f.txt"}, {"dst", (far / "f.txt").string()}});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(ReadFile(far / "f.txt"), "payload\n");
  EXPECT_FALSE(fs::exists(root_ / "f.txt"));
  // The fallback for a move across file systems copies one regular file and then removes the
  // source. A directory is refused instead, and the check below makes sure that it is still in its
  // old place.
  ToolResult d = call("move_file", {{"src", "d"}, {"dst", (far / "d").string()}});
  EXPECT_THAT(d.output, HasSubstr("is not a regular file (use exec cp -a for directories)"));
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
  // This directory lies outside the fixture's temporary tree and must be removed here. The checks
  // since its creation are EXPECT and not ASSERT, so a failed one does not leave the function
  // before this line.
  fs::remove_all(far);
}

TEST_F(FileMgmtTest, RemoveFileDeletesFilesLinksAndTrees) {
  usePolicy(PolicyOf("ALLOW_DELETE=true\n"));
  dir_.Write("project/old.log", "x\n");
  dir_.Write("project/tree/a/b.txt", "b\n");
  dir_.Write("project/keep/target.txt", "t\n");
  fs::create_directory(root_ / "empty");
  // Plants a link to a directory inside the tree that will be deleted recursively. If the deletion
  // went through it, keep/target.txt would be lost, which is checked after the call.
  fs::create_symlink(root_ / "keep", root_ / "tree/a/link");
  fs::create_symlink(root_ / "keep/target.txt", root_ / "alias");
  const std::string tree = (root_ / "tree").string();

  ToolResult file = call("remove_file", {{"path", "old.log"}, {"reason", "rotated"}});
  ASSERT_TRUE(file.ok) << file.output;
  EXPECT_EQ(file.summary, "remove " + (root_ / "old.log").string());
  EXPECT_EQ(file.output, "deleted " + (root_ / "old.log").string());
  EXPECT_EQ(file.audit, (std::vector<audit::Field>{{"reason", "rotated"}}));
  EXPECT_TRUE(file.backups.empty());  // inside the project

  // Without recursive a directory that has contents is refused and left whole. The empty directory
  // further down needs no such flag.
  ToolResult refused = call("remove_file", {{"path", "tree"}});
  EXPECT_EQ(refused.output, "error: " + tree + " is a non-empty directory; set recursive=true");
  EXPECT_TRUE(fs::exists(root_ / "tree/a/b.txt"));

  ToolResult all = call("remove_file", {{"path", "tree"}, {"recursive", true}});
  ASSERT_TRUE(all.ok) << all.output;
  EXPECT_EQ(all.output, "deleted " + tree + " (directory, no backup)");
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(ReadFile(root_ / "keep/target.txt"), "t\n");  // a link inside is not followed

  ToolResult link = call("remove_file", {{"path", "alias"}});
  ASSERT_TRUE(link.ok) << link.output;
  // is_symlink looks at the name itself. fs::exists would follow the link to its target, so it
  // would not directly answer whether the link is gone.
  EXPECT_FALSE(fs::is_symlink(root_ / "alias"));
  EXPECT_EQ(ReadFile(root_ / "keep/target.txt"), "t\n");

  ToolResult empty = call("remove_file", {{"path", "empty"}});
  EXPECT_TRUE(empty.ok) << empty.output;
  EXPECT_FALSE(fs::exists(root_ / "empty"));

  ToolResult missing = call("remove_file", {{"path", "nope"}});
  EXPECT_THAT(missing.output, StartsWith("error: failed to stat " + (root_ / "nope").string()));
}

TEST_F(FileMgmtTest, RemoveFileBacksUpSystemFilesAndTreesFirst) {
  policy::Policy p = PolicyOf(kOutsideWrite);
  usePolicy(p);
  // Stops the test at once if backups are off by default, since the rest relies on them and would
  // otherwise fail with less telling messages.
  ASSERT_TRUE(guard_->policy().backupBeforeSystemEdit);
  const fs::path file = outside_ / "old.conf";
  dir_.Write("outside/old.conf", "setting=1\n");
  ToolResult r = call("remove_file", {{"path", file.string()}});
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(r.backups.size(), 1u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(r.backups[0]), "setting=1\n");
  EXPECT_EQ(r.output, "deleted " + file.string() + "\nbackup: " + r.backups[0] +
                          "\nrollback: copy_file src=" + r.backups[0] + " dst=" + file.string() +
                          " overwrite=true");

  // A tree outside the project is moved aside whole, so that every file in it can come back.
  const fs::path site = outside_ / "site";
  dir_.Write("outside/site/conf.d/a.conf", "a\n");
  dir_.Write("outside/site/index.html", "<p>\n");
  ToolResult tree = call("remove_file", {{"path", site.string()}, {"recursive", true}});
  ASSERT_TRUE(tree.ok) << tree.output;
  ASSERT_EQ(tree.backups.size(), 1u);
  const std::string backup = tree.backups[0];
  // The backup sits next to the original with a time stamp in its name. The exact comparison holds
  // as long as env_.now() still gives the stamp the tool saw during the call.
  EXPECT_EQ(backup, site.string() + ".tidewell." + timeutil::FileStamp(env_.now()) + ".bak");
  EXPECT_FALSE(fs::exists(site));
  EXPECT_EQ(ReadFile(fs::path(backup) / "conf.d/a.conf"), "a\n");
  // The rollback for a tree is move_file, because copy_file refuses directories. It also needs no
  // overwrite, since the original name is free after the tree was moved aside.
  EXPECT_EQ(tree.output, "deleted " + site.string() +
                             " (directory, moved aside as its backup)\nbackup: " + backup +
                             "\nrollback: move_file src=" + backup + " dst=" + site.string());
  // Carries out the advertised rollback. site no longer exists, so the backup is renamed to that
  // very path; an existing directory there would have received it inside.
  ToolResult back = call("move_file", {{"src", backup}, {"dst", site.string()}});
  ASSERT_TRUE(back.ok) << back.output;
  EXPECT_EQ(ReadFile(site / "index.html"), "<p>\n");
}

TEST_F(FileMgmtTest, CriticalPathsAreNeverRemovedWhateverThePolicy) {
  // Opens every switch that could refuse a deletion on other grounds, so a denial below can come
  // only from the rule on critical paths.
  usePolicy(
      PolicyOf("EXECUTION_MODE=unrestricted\nALLOW_DELETE=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n"
               "ALLOW_OUTSIDE_PROJECT_READ=true\nBACKUP_BEFORE_SYSTEM_EDIT=false\n"));
  // The Guard answers before dry-run mode is consulted; dry-run keeps a regression of the Guard
  // from deleting the machine the tests run on.
  env_.dryRun = true;
  // Rebuilds the registry from env_ after dryRun was set, so the tools under test are made with
  // that setting.
  registry_.emplace(NewRegistry(env_));
  // The spellings matter as much as the directories: a trailing slash, a double slash and ".."
  // must not hide the path. "//usr/../etc/" comes down to /etc.
  for (const char* path : {"/", "/etc", "/usr/share/", "/var/lib", "//usr/../etc/"}) {
    SCOPED_TRACE(path);
    ToolResult r = call("remove_file", {{"path", path}, {"recursive", true}});
    EXPECT_TRUE(r.denied);
    EXPECT_THAT(r.output, EndsWith(" is a critical system path and can never be deleted"));
  }
  EXPECT_TRUE(fs::exists("/etc"));
  EXPECT_TRUE(fs::exists("/var/lib"));
}

// A move takes the source's name away and puts something where the destination was: neither
// may be a critical path, PROJECT_ROOT, a directory holding it, or its .agent directory.
TEST_F(FileMgmtTest, CriticalPathsAndTheProjectAreNeverMovedOrOverwritten) {
  usePolicy(
      PolicyOf("EXECUTION_MODE=unrestricted\nALLOW_DELETE=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n"
               "ALLOW_OUTSIDE_PROJECT_READ=true\nBACKUP_BEFORE_SYSTEM_EDIT=false\n"));
  env_.dryRun = true;  // as above: a regression must not move the machine's directories
  registry_.emplace(NewRegistry(env_));
  dir_.Write("project/notes.txt", "n\n");
  fs::create_directories(root_ / ".agent");
  // A link to the root gives critical directories a second name inside the project. "sys/etc"
  // looks like a project path but leads to /etc, so a check of the written path alone would let it
  // through.
  fs::create_symlink("/", root_ / "sys");
  // A critical path that is not there now is one a copy or a move would create.
  std::string absent;
  // The destination must be absent, because an existing directory would take the file inside under
  // its own name and would not be replaced itself. The loop keeps the last name that is missing;
  // if all of them exist, absent stays empty and the two destination cases are left out.
  for (const char* p : {"/efi", "/libx32", "/lib32", "/boot/efi", "/srv", "/media"}) {
    if (!fs::exists(p)) absent = p;
  }
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  // These six cases guard the source side: a critical directory named plainly, with a trailing
  // slash and through the link, then the project, its parent directory ("..") and .agent. Each one
  // expects its own wording, so a refusal for some other reason does not pass.
  std::vector<Case> cases = {
      {"move_file", {{"src", "/etc"}, {"dst", "/tmp/etc.old"}}, "/etc is a critical system path"},
      {"move_file", {{"src", "/usr/lib/"}, {"dst", "x"}}, "/usr/lib is a critical system path"},
      {"move_file", {{"src", "sys/etc"}, {"dst", "x"}}, "/sys/etc is a critical system path"},
      {"move_file", {{"src", "."}, {"dst", "/tmp/p"}}, "PROJECT_ROOT itself cannot be moved"},
      {"move_file", {{"src", ".."}, {"dst", "/tmp/p"}}, " holds PROJECT_ROOT and cannot be moved"},
      {"move_file", {{"src", ".agent"}, {"dst", "a"}}, "the .agent work directory cannot be moved"},
  };
  if (!absent.empty()) {
    std::string want = absent + " is a critical system path and can never be overwritten";
    cases.push_back({"move_file", {{"src", "notes.txt"}, {"dst", absent}}, want});
    cases.push_back({"copy_file", {{"src", "notes.txt"}, {"dst", absent}}, want});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ToolResult r = call(c.tool, c.args);
    EXPECT_TRUE(r.denied);
    EXPECT_THAT(r.output, HasSubstr(c.want));
  }
  // An ordinary move of the same kind is still only described.
  ToolResult fine = call("move_file", {{"src", "notes.txt"}, {"dst", "/tmp/notes.txt"}});
  // The counterpart to the refusals: under the same policy an ordinary file may go to /tmp, so the
  // denials above are not simply a ban on every move out of the project.
  EXPECT_FALSE(fine.denied) << fine.output;
  EXPECT_TRUE(fs::exists(root_ / ".agent"));
}

TEST_F(FileMgmtTest, MkdirCreatesWithModeAndParents) {
  ::umask(022);
  // The mode may carry the prefix "0o". 0700 has no group or other bits, so the umask of 022 set
  // above takes nothing away and the exact mode can be compared.
  ToolResult made = call("mkdir", {{"path", "a"}, {"mode", "0o700"}});
  ASSERT_TRUE(made.ok) << made.output;
  const std::string a = (root_ / "a").string();
  EXPECT_EQ(made.summary, "mkdir " + a);
  EXPECT_EQ(made.output, "created " + a);
  EXPECT_EQ(made.filesChanged, std::vector<std::string>{a});
  EXPECT_EQ(modeOf(a), 0700u);

  // An existing directory counts as success, with texts that say nothing was created, so a caller
  // may repeat mkdir without handling an error.
  ToolResult exists = call("mkdir", {{"path", "a"}});
  EXPECT_TRUE(exists.ok);
  EXPECT_EQ(exists.summary, a + " exists");
  EXPECT_EQ(exists.output, a + " already exists");

  ToolResult noParents = call("mkdir", {{"path", "x/y/z"}});
  EXPECT_THAT(noParents.output,
              StartsWith("error: failed to create directory " + (root_ / "x/y/z").string()));
  ToolResult parents = call("mkdir", {{"path", "x/y/z"}, {"parents", true}, {"mode", "4777"}});
  ASSERT_TRUE(parents.ok) << parents.output;
  // 4777 loses the setuid bit to give 0777, and the umask 022 then takes write permission from
  // group and others, which leaves 0755.
  EXPECT_EQ(modeOf(root_ / "x/y/z"), 0755u);  // umask applies, special bits do not
  // The requested mode goes to the last directory alone. If p also got 0500, an ordinary user
  // could not create q in it, because making an entry needs write permission on the parent.
  ToolResult closed = call("mkdir", {{"path", "p/q"}, {"parents", true}, {"mode", "0500"}});
  ASSERT_TRUE(closed.ok) << closed.output;
  EXPECT_EQ(modeOf(root_ / "p"), 0755u);  // the parents stay usable
  EXPECT_EQ(modeOf(root_ / "p/q"), 0500u);

  // Contains the digit 9, which octal does not have. The mode must be rejected before anything is
  // created, so b may not exist afterwards.
  ToolResult bad = call("mkdir", {{"path", "b"}, {"mode", "0999"}});
  EXPECT_EQ(bad.output, "error: invalid octal mode \"0999\" (example: \"0644\")");
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(FileMgmtTest, ChmodSetsSpecialBitsAndItsRollbackRestoresThem) {
  dir_.Write("project/run.sh", "#!/bin/sh\n");
  fs::permissions(root_ / "run.sh", fs::perms(0755));
  const std::string path = (root_ / "run.sh").string();
  ToolResult r = call("chmod", {{"path", "run.sh"}, {"mode", "4755"}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(modeOf(path), 04755u);
  EXPECT_EQ(r.summary, "chmod 4755 " + path);
  // Both modes are printed with four digits, so the setuid bit shows as the leading 4. The
  // rollback repeats the old mode in full, which is what makes it exact for a file that had
  // special bits.
  EXPECT_EQ(r.output, path + ": mode 0755 -> 4755\nrollback: chmod path=" + path + " mode=0755");
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{
                         {"old_mode", "0755"}, {"new_mode", "4755"}, {"reason", ""}}));

  ToolResult back = call("chmod", {{"path", "run.sh"}, {"mode", "0700"}, {"reason", "tighten"}});
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.output, path + ": mode 4755 -> 0700\nrollback: chmod path=" + path + " mode=4755");

  // An empty mode and an unreadable one share the prefix "mode is required: ". For the empty one
  // no cause follows, so the text ends right after the colon and space.
  ToolResult empty = call("chmod", {{"path", "run.sh"}, {"mode", ""}});
  EXPECT_EQ(empty.output, "error: mode is required: ");
  ToolResult bad = call("chmod", {{"path", "run.sh"}, {"mode", "rwx"}});
  EXPECT_EQ(bad.output, "error: mode is required: invalid octal mode \"rwx\" (example: \"0644\")");
  EXPECT_EQ(modeOf(path), 0700u);
}

TEST_F(FileMgmtTest, ChownByNameAndNumericId) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  dir_.Write("project/owned", "x");
  const std::string path = (root_ / "owned").string();
  // Starts from a known owner and group, so that the next call is certain to change both ids.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string before = ownerText(st);
  // Numeric names are used as ids directly, so they need no entry in the user or group database.
  // The expected texts, here and in the next call, do count on 4242 and 4343 having no names on
  // the machine, as ownerText would show a name instead.
  ToolResult numeric = call("chown", {{"path", "owned"}, {"user", "4242"}, {"group", "4343"}});
  ASSERT_TRUE(numeric.ok) << numeric.output;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(numeric.summary, "chown 4242:4343 " + path);
  EXPECT_EQ(numeric.output,
            path + ": owner " + before + " -> 4242:4343\nrollback: restore owner " + before);
  EXPECT_EQ(numeric.audit, (std::vector<audit::Field>{{"old_owner", before}, {"reason", ""}}));

  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  ToolResult named = call("chown", {{"path", "owned"}, {"user", root->pw_name}});
  ASSERT_TRUE(named.ok) << named.output;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4343u);  // the group is unchanged
  // With no group given the new owner text ends in a bare colon, the name followed by ":", while
  // the old owner is shown as two numbers because no names were found for the ids.
  EXPECT_EQ(named.output, path + ": owner 4242:4343 -> " + root->pw_name +
                              ":\nrollback: restore owner 4242:4343");

  ToolResult unknown = call("chown", {{"path", "owned"}, {"user", "no-such-user-xyz"}});
  EXPECT_EQ(unknown.output, "error: unknown user \"no-such-user-xyz\": no such user");
  ToolResult unknownGroup = call("chown", {{"path", "owned"}, {"group", "no-such-group-xyz"}});
  EXPECT_EQ(unknownGroup.output, "error: unknown group \"no-such-group-xyz\": no such group");
  ToolResult none = call("chown", {{"path", "owned"}});
  EXPECT_EQ(none.output, "error: user or group is required");
  // Reads the file once more after the three failed calls to make sure that none of them changed
  // the user.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FileMgmtTest, DryRunDescribesEveryChangeAndMakesNone) {
  usePolicy(PolicyOf(kOutsideWrite));
  env_.dryRun = true;
  // The tools come from a registry built after dryRun was switched on, so the cases below run in
  // dry-run mode.
  registry_.emplace(NewRegistry(env_));
  dir_.Write("project/a.txt", "a\n");
  dir_.Write("project/tree/x", "x\n");
  dir_.Write("outside/sys.conf", "s\n");
  fs::permissions(root_ / "a.txt", fs::perms(0644));
  const std::string a = (root_ / "a.txt").string();
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  const std::string owner = ownerText(st);
  const std::string r = root_.string();
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  // Each want is used twice, after "Would " in the output and after "dry-run: " in the summary.
  // Two cases aim at the outside file, which a real run would back up first; no backup may be made
  // here.
  const Case cases[] = {
      {"copy_file", {{"src", "a.txt"}, {"dst", "b.txt"}}, "copy " + a + " -> " + r + "/b.txt"},
      {"copy_file",
       {{"src", "a.txt"}, {"dst", (outside_ / "sys.conf").string()}, {"overwrite", true}},
       "copy " + a + " -> " + (outside_ / "sys.conf").string()},
      {"move_file", {{"src", "a.txt"}, {"dst", "c.txt"}}, "move " + a + " -> " + r + "/c.txt"},
      {"remove_file",
       {{"path", "tree"}, {"recursive", true}},
       "delete " + r + "/tree (directory: true, recursive: true)"},
      {"remove_file",
       {{"path", (outside_ / "sys.conf").string()}},
       "delete " + (outside_ / "sys.conf").string() + " (directory: false, recursive: false)"},
      {"mkdir", {{"path", "d"}}, "create directory " + r + "/d mode 0755"},
      {"chmod", {{"path", "a.txt"}, {"mode", "0600"}}, "chmod " + a + " from 0644 to 0600"},
      {"chown", {{"path", "a.txt"}, {"user", "0"}}, "chown " + a + " from " + owner + " to 0:"},
  };
  // Taken over the whole temporary directory, so changes outside the project are caught as well.
  // It is compared after each case, which pins an unwanted change to the tool that made it.
  std::map<std::string, std::string> before = snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolResult res = call(c.tool, c.args);
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.output, "DRY-RUN: not executed. Would " + c.want);
    EXPECT_EQ(res.summary, "dry-run: " + c.want);
    EXPECT_TRUE(res.backups.empty());
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  EXPECT_FALSE(fs::exists(root_ / "d"));
  EXPECT_EQ(modeOf(a), 0644u);
}

TEST_F(FileMgmtTest, GuardRefusalsAndBadInputChangeNothing) {
  // Even the unrestricted mode does not open paths outside the project: the two outside switches
  // are left out here, and the cases with "escape" are expected to be denied for that reason.
  usePolicy(PolicyOf("EXECUTION_MODE=unrestricted\nALLOW_DELETE=true\n"));
  dir_.Write("project/agent.md", "# Agent\n");
  dir_.Write("project/init.conf", "API_URL=http://127.0.0.1:1\n");
  dir_.Write("project/notes.txt", "n\n");
  dir_.Write("outside/secret.conf", "keep\n");
  // The literal is split because "E" is a hexadecimal digit and would otherwise become part of the
  // \x7f escape. The length 7 keeps the two NUL bytes and the final 1 in the file.
  dir_.Write("project/blob.bin", std::string("\x7f"
                                             "ELF\0\0\x01",
                                             7));
  fs::create_directory(root_ / "conf.d");
  // A link in the project that leads out of it. The paths below it look like project paths, so
  // their refusal shows that the real location decides.
  fs::create_symlink(outside_, root_ / "escape");
  // Opening a pipe for reading blocks until a writer appears. A tool that opened it before
  // checking the type would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // denied separates a refusal by the Guard from an ordinary failure such as a wrong file type, a
  // missing file or an unknown argument. ok is false for both kinds, so it cannot tell them apart.
  struct Case {
    std::string tool;
    json args;
    std::string want;  // in the output
    bool denied;
  };
  const Case cases[] = {
      {"read_file", {{"path", "init.conf"}}, "init.conf contains the API credentials", true},
      {"read_file", {{"path", "escape/secret.conf"}}, "(outside PROJECT_ROOT) requires", true},
      {"read_file", {{"path", "conf.d"}}, "conf.d is a directory; use list_dir", false},
      {"read_file", {{"path", "pipe"}}, "pipe is not a regular file", false},
      {"read_file", {{"path", "nope"}}, "nope: no such file or directory", false},
      {"list_dir", {{"path", "escape"}}, "(outside PROJECT_ROOT) requires", true},
      {"list_dir", {{"path", "notes.txt"}}, "notes.txt: not a directory", false},
      {"stat", {{"path", "escape/secret.conf"}}, "(outside PROJECT_ROOT) requires", true},
      {"copy_file",
       {{"src", "notes.txt"}, {"dst", "agent.md"}, {"overwrite", true}},
       "agent.md is the agent's authority",
       true},
      {"copy_file", {{"src", "init.conf"}, {"dst", "leak.txt"}}, "init.conf contains", true},
      {"copy_file",
       {{"src", "notes.txt"}, {"dst", "escape/secret.conf"}, {"overwrite", true}},
       "modifying " + root_.string() + "/escape/secret.conf (outside PROJECT_ROOT)",
       true},
      {"copy_file",
       {{"src", "conf.d"}, {"dst", "x"}},
       "is not a regular file (use exec cp -a",
       false},
      {"copy_file", {{"src", "pipe"}, {"dst", "x"}}, "pipe is not a regular file", false},
      {"copy_file",
       {{"src", "notes.txt"}, {"dst", "pipe"}, {"overwrite", true}},
       "pipe is not a regular file",
       false},
      {"move_file", {{"src", "init.conf"}, {"dst", "x.conf"}}, "init.conf contains", true},
      {"move_file", {{"src", "notes.txt"}, {"dst", "task.md"}}, "*.md files in PROJECT_ROOT", true},
      {"move_file",
       {{"src", "escape/secret.conf"}, {"dst", "s.conf"}},
       "outside PROJECT_ROOT",
       true},
      {"remove_file", {{"path", "agent.log"}}, "agent.log is the audit log", true},
      {"remove_file", {{"path", "/"}, {"recursive", true}}, "/ is a critical system path", true},
      {"remove_file",
       {{"path", "/etc"}, {"recursive", true}},
       "/etc is a critical system path",
       true},
      {"remove_file",
       {{"path", "/usr/share/"}, {"recursive", true}},
       "/usr/share is a critical system path",
       true},
      {"remove_file",
       {{"path", "."}, {"recursive", true}},
       "PROJECT_ROOT itself cannot be deleted",
       true},
      {"remove_file", {{"path", "escape/secret.conf"}}, "outside PROJECT_ROOT", true},
      {"mkdir", {{"path", "escape/new"}}, "outside PROJECT_ROOT", true},
      {"chmod", {{"path", "init.conf"}, {"mode", "0644"}}, "init.conf contains", true},
      {"chmod", {{"path", "escape/secret.conf"}, {"mode", "0777"}}, "outside PROJECT_ROOT", true},
      {"chown", {{"path", "agent.md"}, {"user", "0"}}, "agent.md is the agent's authority", true},
      {"read_file", {{"path", "notes.txt"}, {"lines", 3}}, "invalid arguments: ", false},
  };
  std::map<std::string, std::string> before = snapshot(dir_.path());
  mode_t secretMode = modeOf(outside_ / "secret.conf");
  // The snapshot is compared inside the loop, so a refusal that still changed something is
  // reported with the tool and arguments that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ToolResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.denied, c.denied);
    EXPECT_THAT(r.output, StartsWith("error: "));
    EXPECT_THAT(r.output, HasSubstr(c.want));
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  EXPECT_EQ(modeOf(outside_ / "secret.conf"), secretMode);
  EXPECT_TRUE(fs::is_directory("/etc"));
  struct stat st {};
  // Checks that the pipe is still a pipe after the copy onto it with overwrite=true. lstat reads
  // just the metadata and does not open it.
  ASSERT_EQ(::lstat((root_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileMgmtTest, GuardedModeKeepsPermissionsAndOwnersOutsideTheProject) {
  // No execution mode is named, so the guarded default applies. Outside writes are allowed on
  // purpose: the denials must come from the mode's own rule on permissions and owners.
  usePolicy(PolicyOf("ALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_OUTSIDE_PROJECT_READ=true\n"));
  dir_.Write("outside/f", "x");
  fs::permissions(outside_ / "f", fs::perms(0644));
  fs::create_symlink(outside_ / "f", root_ / "in");
  // The same file is tried by its outside path and through the link "in". Both must get the same
  // refusal, or a link made in the project would be a way around the rule.
  for (const std::string& p : {(outside_ / "f").string(), std::string("in")}) {
    ToolResult m = call("chmod", {{"path", p}, {"mode", "0777"}});
    EXPECT_TRUE(m.denied);
    EXPECT_EQ(m.output,
              "error: denied by policy: guarded mode: changing permissions outside PROJECT_ROOT "
              "requires EXECUTION_MODE=privileged");
    ToolResult o = call("chown", {{"path", p}, {"user", "0"}});
    EXPECT_TRUE(o.denied);
    EXPECT_EQ(o.output,
              "error: denied by policy: guarded mode: changing ownership outside PROJECT_ROOT "
              "requires EXECUTION_MODE=privileged");
  }
  EXPECT_EQ(modeOf(outside_ / "f"), 0644u);
  usePolicy(PolicyOf(kOutsideWrite));
  // Once the mode is privileged, the change goes through the link to the file it points to, so the
  // new 0600 is looked for on the outside file.
  ToolResult m = call("chmod", {{"path", "in"}, {"mode", "0600"}});
  EXPECT_TRUE(m.ok) << m.output;
  EXPECT_EQ(modeOf(outside_ / "f"), 0600u);
}

}  // namespace
}  // namespace tidewell::tools
