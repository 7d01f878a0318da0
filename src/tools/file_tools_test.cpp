// write_file, edit_file and append_file through the registry against a real Guard, logger,
// secret store and command runner in a temporary project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>

#include "audit/logger.h"
#include "base/json.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/file_change.h"
#include "tools/file_tools_fixture.h"
#include "tools/registry.h"
#include "tools/secrets.h"

namespace tidewell::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A relative path and the absolute path built from root_ name the same file: the first call uses
// the short form, the later ones the long one, and the messages always give the absolute path.
TEST_F(FileToolsTest, WriteCreatesReplacesAndSkipsWhatWouldNotChange) {
  const std::string path = (root_ / "conf/app.conf").string();
  // The six bytes reported below are three letters and three newlines.
  ToolResult created = call("write_file", {{"path", "conf/app.conf"},
                                           {"content", "a\nb\nc\n"},
                                           {"create_dirs", true},
                                           {"mode", "0640"}});
  ASSERT_TRUE(created.ok) << created.output;
  EXPECT_EQ(created.output, path + ": created (6 bytes)");
  EXPECT_EQ(created.summary, "created " + path + " (6 bytes)");
  EXPECT_EQ(created.filesChanged, std::vector<std::string>{path});
  // There is no earlier content to compare with, so a new file yields no diff.
  EXPECT_TRUE(created.diff.empty());
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n");
  // perms::all is 0777, so the set-user-ID, set-group-ID and sticky bits play no part in these
  // comparisons.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));

  ToolResult replaced =
      call("write_file", {{"path", path}, {"content", "a\nB\nc\n"}, {"reason", "fix b"}});
  ASSERT_TRUE(replaced.ok) << replaced.output;
  const std::string diff =
      "--- " + path + " (before)\n+++ " + path + " (after)\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
  EXPECT_EQ(replaced.output, path + ": replaced (6 bytes)\nchange:\n" + diff);
  EXPECT_EQ(replaced.diff, diff);
  // The vectors are compared in order, so the reason has to come before the diff in the audit
  // fields.
  EXPECT_EQ(replaced.audit, (std::vector<audit::Field>{{"reason", "fix b"}, {"diff", diff}}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));  // kept

  // An unchanged file counts as success, and the empty filesChanged is what tells a caller that
  // nothing was written.
  ToolResult same = call("write_file", {{"path", path}, {"content", "a\nB\nc\n"}});
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.summary, path + " unchanged");
  EXPECT_EQ(same.output, path + " already has the requested content; nothing written");
  EXPECT_TRUE(same.filesChanged.empty());
  // The same content with another mode is a change.
  ToolResult chmodded =
      call("write_file", {{"path", path}, {"content", "a\nB\nc\n"}, {"mode", "0o600"}});
  EXPECT_TRUE(chmodded.ok);
  // The byte count is the same as before; only the step from 0640 to 0600 makes this a
  // replacement.
  EXPECT_EQ(chmodded.summary, "replaced " + path + " (6 bytes)");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

  // 9 is no octal digit. The mode has to be refused before the write, or the file would now hold
  // "x".
  ToolResult badMode = call("write_file", {{"path", path}, {"content", "x"}, {"mode", "0999"}});
  EXPECT_EQ(badMode.output, "error: invalid octal mode \"0999\" (example: \"0644\")");
  EXPECT_EQ(ReadFile(path), "a\nB\nc\n");
}

TEST_F(FileToolsTest, LongAndBinaryDiffs) {
  std::string before, after;
  // Each line differs between the two texts, which come to 3490 and 6690 bytes, so a diff that
  // removes the one and adds the other is far longer than both cuts tested below.
  for (int i = 0; i < 400; ++i) {
    before += fmt::format("line {}\n", i);
    after += fmt::format("line {} changed\n", i);
  }
  fs::path path = root_ / "long.txt";
  dir_.Write("project/long.txt", before);
  ToolResult r = call("write_file", {{"path", "long.txt"}, {"content", after}});
  ASSERT_TRUE(r.ok);
  // This has to hold for the next checks to mean anything: substr returns a shorter diff whole,
  // and no cut would be tested.
  ASSERT_GT(r.diff.size(), 4000u);
  // The diff field keeps the full text, while the output is cut after 4000 bytes and the audit
  // field after 2000, each cut marked by "...".
  EXPECT_THAT(r.output, EndsWith(r.diff.substr(0, 4000) + "..."));
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"diff", r.diff.substr(0, 2000) + "..."}}));

  // The explicit length keeps the NUL and the b; built from the bare literal, the string would end
  // after the a.
  ToolResult bin = call("write_file", {{"path", "long.txt"}, {"content", std::string("a\0b", 3)}});
  ASSERT_TRUE(bin.ok);
  // The old content is plain text, so binary content on the new side alone is enough to leave the
  // diff out.
  EXPECT_TRUE(bin.diff.empty());
  EXPECT_THAT(bin.output, Not(HasSubstr("change:")));
}

TEST_F(FileToolsTest, EditReplacesExactlyOnceOrEveryOccurrence) {
  fs::path path = root_ / "site.conf";
  dir_.Write("project/site.conf", "listen 80;\nroot /srv;\nlisten 80;\n");
  ToolResult twice =
      call("edit_file",
           {{"path", "site.conf"}, {"old_string", "listen 80;"}, {"new_string", "listen 8080;"}});
  EXPECT_EQ(twice.output, "error: old_string found 2 times; add more context or set replace_all");
  EXPECT_EQ(ReadFile(path), "listen 80;\nroot /srv;\nlisten 80;\n");

  ToolResult all = call("edit_file", {{"path", "site.conf"},
                                      {"old_string", "listen 80;"},
                                      {"new_string", "listen 8080;"},
                                      {"replace_all", true}});
  ASSERT_TRUE(all.ok) << all.output;
  EXPECT_THAT(all.output, EndsWith("\nreplacements: 2"));
  EXPECT_EQ(ReadFile(path), "listen 8080;\nroot /srv;\nlisten 8080;\n");

  ToolResult once =
      call("edit_file",
           {{"path", "site.conf"}, {"old_string", "root /srv;"}, {"new_string", "root /var/www;"}});
  ASSERT_TRUE(once.ok) << once.output;
  EXPECT_EQ(ReadFile(path), "listen 8080;\nroot /var/www;\nlisten 8080;\n");

  // The match is still counted, hence "replacements: 1", but the result equals the old content, so
  // the call ends like a write that changes nothing.
  ToolResult same = call(
      "edit_file",
      {{"path", "site.conf"}, {"old_string", "root /var/www;"}, {"new_string", "root /var/www;"}});
  EXPECT_EQ(same.output,
            path.string() + " already has the requested content; nothing written\nreplacements: 1");

  ToolResult missing =
      call("edit_file", {{"path", "site.conf"}, {"old_string", "nope"}, {"new_string", "x"}});
  EXPECT_EQ(missing.output,
            "error: old_string not found; read the file again and copy the exact text");
  // The summary adds the path, which the output leaves out.
  EXPECT_EQ(missing.summary, "edit " + path.string() +
                                 ": old_string not found; read the file again and copy the exact "
                                 "text");
  // An empty string matches at every position, so it gets an error of its own instead of a count
  // of matches.
  ToolResult empty =
      call("edit_file", {{"path", "site.conf"}, {"old_string", ""}, {"new_string", "x"}});
  EXPECT_EQ(empty.output, "error: old_string must not be empty");
}

TEST_F(FileToolsTest, AppendCreatesOrExtends) {
  fs::path path = root_ / "notes.txt";
  ToolResult created = call("append_file", {{"path", "notes.txt"}, {"content", "one\n"}});
  ASSERT_TRUE(created.ok) << created.output;
  EXPECT_EQ(created.summary, "created " + path.string() + " (4 bytes)");
  ToolResult more = call("append_file", {{"path", "notes.txt"}, {"content", "two\n"}});
  ASSERT_TRUE(more.ok);
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  // A unified diff leaves out a line count of one: "-1" is the single old line, "+1,2" the two
  // lines after the append.
  EXPECT_THAT(more.output, HasSubstr("@@ -1 +1,2 @@\n one\n+two\n"));
  // Adding nothing to an existing file gives the same content, so this takes the unchanged path
  // too.
  ToolResult nothing = call("append_file", {{"path", "notes.txt"}, {"content", ""}});
  EXPECT_EQ(nothing.summary, path.string() + " unchanged");
}

TEST_F(FileToolsTest, ValidatorDecidesBeforeTheFileIsReplaced) {
  fs::path path = root_ / "app.conf";
  dir_.Write("project/app.conf", "GOOD=1\n");
  // grep exits 1 and prints the count 0 when the new content lacks the word.
  json failing = {{"command", "grep"}, {"args", {"-c", "GOOD", "{file}"}}};
  ToolResult bad =
      call("write_file", {{"path", "app.conf"}, {"content", "BAD=1\n"}, {"validate", failing}});
  EXPECT_FALSE(bad.ok);
  // The command in the message shows what {file} became: a temporary file next to the target that
  // holds the new content. The target itself is not touched until the validator has passed.
  EXPECT_THAT(bad.output, StartsWith("error: validation failed, " + path.string() +
                                     " left unchanged: grep -c GOOD " + root_.string() +
                                     "/.app.conf.tidewell-tmp-"));
  EXPECT_THAT(bad.output, EndsWith(" exited 1: 0"));
  EXPECT_EQ(ReadFile(path), "GOOD=1\n");
  // snapshot skips agent.log but has an entry for everything else below root_, directories
  // included, so one entry means app.conf alone.
  EXPECT_EQ(snapshot(root_).size(), 1u) << "the temporary file was left behind";

  // A validator the Guard refuses never runs, and the file stays as it was.
  ToolResult refused = call("write_file", {{"path", "app.conf"},
                                           {"content", "GOOD=2\n"},
                                           {"validate", {{"command", "no-such-validator-xyz"}}}});
  // A refusal by policy sets denied, which sets it apart from a validator that ran and failed.
  EXPECT_TRUE(refused.denied);
  EXPECT_THAT(refused.output, HasSubstr(" left unchanged: denied by policy: "));
  EXPECT_EQ(ReadFile(path), "GOOD=1\n");

  // The same validator passes here despite its variable's name: the edit turns GOOD=1 into GOOD=2,
  // grep counts one line with the word and exits 0.
  ToolResult good = call(
      "edit_file",
      {{"path", "app.conf"}, {"old_string", "=1"}, {"new_string", "=2"}, {"validate", failing}});
  ASSERT_TRUE(good.ok) << good.output;
  EXPECT_THAT(good.output, HasSubstr("\nvalidation passed: grep\n"));
  EXPECT_EQ(ReadFile(path), "GOOD=2\n");
}

TEST_F(FileToolsTest, HangingValidatorIsKilledAtTheCommandTimeLimit) {
  // The limit of one second has to be in force before the call, since the validator below would
  // sleep for 30.
  usePolicy(PolicyOf("DEFAULT_COMMAND_TIMEOUT=1\n"));
  fs::path path = root_ / "app.conf";
  dir_.Write("project/app.conf", "v=1\n");
  // steady_clock measures real time; env_.now stands still in this fixture and would show no time
  // passing.
  auto start = std::chrono::steady_clock::now();
  ToolResult r = call("write_file", {{"path", "app.conf"},
                                     {"content", "v=2\n"},
                                     {"validate", {{"command", "sleep"}, {"args", {"30"}}}}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.output, HasSubstr("left unchanged: sleep 30 exited -1: timed out after 1s"));
  // The bound lies between the limit of 1 second and the 30 of the sleep: a slow machine has room
  // to spare, but waiting for the sleep to end fails the test.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(ReadFile(path), "v=1\n");
  // The temporary file has to go after a timeout as well, not just after an ordinary failure.
  EXPECT_EQ(snapshot(root_).size(), 1u);
}

TEST_F(FileToolsTest, SecretsReachOnlyTheFile) {
  // The target lies beside the project, and an edit both reads and writes it, so both permissions
  // are needed.
  usePolicy(PolicyOf("ALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_OUTSIDE_PROJECT_READ=true\n"));
  const std::string value = "hunter2-s3cret-value";
  ASSERT_TRUE(secrets_->Set("db_pw", value).ok());
  fs::path target = outside_ / "db.conf";
  dir_.Write("outside/db.conf", "user=app\npassword=old\n");
  ToolResult r = call("edit_file", {{"path", target.string()},
                                    {"old_string", "password=old"},
                                    {"new_string", "password={{secret:db_pw}}"},
                                    {"reason", "rotate"}});
  ASSERT_TRUE(r.ok) << r.output;
  // The placeholder is expanded on the way to the file; the diff checked below still shows it as
  // the caller wrote it.
  EXPECT_EQ(ReadFile(target), "user=app\npassword=" + value + "\n");
  ASSERT_EQ(r.backups.size(), 1u);
  EXPECT_THAT(r.diff, HasSubstr("+password={{secret:db_pw}}\n"));
  // All the places where the value could leak are joined into one string, so that a single search
  // covers the result, the log, the audit fields, the backup paths and the file names in the
  // outside directory.
  std::string everything = r.output + r.summary + r.diff + ReadFile(root_ / "agent.log");
  for (const audit::Field& a : r.audit) everything += a.key + a.value;
  for (const std::string& b : r.backups) everything += b;
  for (const fs::directory_entry& e : fs::directory_iterator(outside_)) {
    everything += e.path().string();
  }
  EXPECT_THAT(everything, Not(HasSubstr(value)));
  // This shows that the log did record the edit, so the search above did not pass merely because
  // the log was empty.
  EXPECT_THAT(ReadFile(root_ / "agent.log"), HasSubstr("{{secret:db_pw}}"));

  // An unknown placeholder fails the call and writes nothing.
  ToolResult unknown =
      call("write_file", {{"path", target.string()}, {"content", "{{secret:nope}}"}});
  // The error names the missing secret, and the file keeps the content of the edit before.
  EXPECT_EQ(unknown.output,
            "error: unknown secret(s) nope; ask the operator with ask_secret first");
  EXPECT_EQ(ReadFile(target), "user=app\npassword=" + value + "\n");
}

TEST_F(FileToolsTest, SystemFilesAreBackedUpFirstProjectFilesNever) {
  usePolicy(PolicyOf("ALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_OUTSIDE_PROJECT_READ=true\n"));
  fs::path target = outside_ / "hosts";
  dir_.Write("outside/hosts", "127.0.0.1 localhost\n");
  ToolResult r = call("append_file", {{"path", target.string()}, {"content", "10.0.0.1 db\n"}});
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(r.backups.size(), 1u);
  const std::string backup = r.backups[0];
  // The backup lies next to the original and carries its name as a prefix.
  EXPECT_THAT(backup, StartsWith(target.string() + ".tidewell."));
  EXPECT_EQ(ReadFile(backup), "127.0.0.1 localhost\n");
  // The rollback line spells out a copy_file call; overwrite=true is part of it because the target
  // still exists.
  EXPECT_THAT(r.output, EndsWith("\nbackup: " + backup + "\nrollback: copy_file src=" + backup +
                                 " dst=" + target.string() + " overwrite=true"));

  // A validator that refuses the new content leaves the file alone; the backup made before it
  // ran stays and is named in the result.
  ToolResult refused = call("edit_file", {{"path", target.string()},
                                          {"old_string", "db"},
                                          {"new_string", "database"},
                                          {"validate", {{"command", "false"}}}});
  EXPECT_FALSE(refused.ok);
  // The false command exits 1 and prints nothing, so no text of its own follows the colon.
  EXPECT_THAT(refused.output, HasSubstr("left unchanged: false exited 1: "));
  EXPECT_EQ(ReadFile(target), "127.0.0.1 localhost\n10.0.0.1 db\n");
  ASSERT_EQ(refused.backups.size(), 1u);
  // The backup holds the file as it was just before this call, so it includes the line appended by
  // the first one.
  EXPECT_EQ(ReadFile(refused.backups[0]), "127.0.0.1 localhost\n10.0.0.1 db\n");

  dir_.Write("project/local.txt", "x\n");
  ToolResult local = call("write_file", {{"path", "local.txt"}, {"content", "y\n"}});
  ASSERT_TRUE(local.ok);
  EXPECT_TRUE(local.backups.empty());
  // The result names no backup, and the single entry shows that none was made in silence either.
  EXPECT_EQ(snapshot(root_).size(), 1u);
}

TEST_F(FileToolsTest, BadInputChangesNothing) {
  dir_.Write("project/agent.md", "# Agent\n");
  dir_.Write("project/init.conf", "API_URL=http://127.0.0.1:1\n");
  // The literal is split because a hex escape takes in all hex digits that follow: "\x7fELF" would
  // read the E as part of the number. The length of 7 keeps the NUL bytes.
  dir_.Write("project/blob.bin", std::string("\x7f"
                                             "ELF\0\0\x01",
                                             7));
  dir_.Write("project/conf.d/x.conf", "x\n");
  dir_.Write("outside/secret.conf", "keep\n");
  // The path escape/secret.conf looks as if it were inside the project, so it is refused only if
  // the Guard judges where the link leads.
  fs::create_symlink(outside_, root_ / "escape");
  // Opening a pipe for reading normally blocks until a writer appears, so a tool that opened it
  // before checking its type could hang the test.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string tool;
    json args;
    std::string want;  // in the output
  };
  // 33 MiB is 34603008 bytes, one MiB more than the limit of 33554432 named in the expected
  // message.
  const std::string big(33 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"edit_file",
       {{"path", "blob.bin"}, {"old_string", "ELF"}, {"new_string", "FLE"}},
       "blob.bin is a binary file; edit_file changes text files only"},
      {"write_file", {{"path", "escape/secret.conf"}, {"content", "gone\n"}}, "denied by policy: "},
      {"edit_file",
       {{"path", "escape/secret.conf"}, {"old_string", "keep"}, {"new_string", "x"}},
       "denied by policy: "},
      {"write_file", {{"path", "conf.d"}, {"content", "x\n"}}, "conf.d is a directory"},
      {"edit_file",
       {{"path", "conf.d"}, {"old_string", "x"}, {"new_string", "y"}},
       "conf.d is a directory"},
      {"write_file", {{"path", "pipe"}, {"content", "x\n"}}, "pipe is not a regular file"},
      {"edit_file",
       {{"path", "pipe"}, {"old_string", "x"}, {"new_string", "y"}},
       "pipe is not a regular file"},
      {"append_file", {{"path", "pipe"}, {"content", "x\n"}}, "pipe is not a regular file"},
      {"write_file", {{"path", "/dev/null"}, {"content", "x\n"}}, "denied by policy: "},
      {"write_file",
       {{"path", "big.txt"}, {"content", big}},
       "content too large (34603008 bytes, max 33554432)"},
      {"write_file", {{"path", "agent.md"}, {"content", "# Mine\n"}}, "denied by policy: "},
      {"edit_file",
       {{"path", "init.conf"}, {"old_string", "1"}, {"new_string", "2"}},
       "denied by policy: "},
      {"append_file", {{"path", "init.conf"}, {"content", "API_KEY=x\n"}}, "denied by policy: "},
  };
  // The snapshot takes in the outside directory as well as the project. Links, pipes and
  // directories are entered as marks without being read, so the pipe can't block it and a new
  // directory would show up.
  std::map<std::string, std::string> before = snapshot(dir_.path());
  for (const Case& c : cases) {
    // The trace tells which case failed. It reads path from the arguments, so a case added to the
    // table must have one.
    SCOPED_TRACE(c.tool + " " + c.args["path"].get<std::string>());
    ToolResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.output, StartsWith("error: "));
    EXPECT_THAT(r.output, HasSubstr(c.want));
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  // snapshot gives a pipe the same mark as a directory and doesn't cover /dev/null, so the types
  // are checked here: a tool that put a regular file in their place would be caught.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileToolsTest, DryRunDescribesAndChangesNothing) {
  env_.dryRun = true;
  // The registry is built anew from env_ once dryRun is set; emplace drops the one held before.
  registry_.emplace(NewRegistry(env_));
  dir_.Write("project/app.conf", "v=1\n");
  std::map<std::string, std::string> before = snapshot(root_);
  ToolResult w =
      call("write_file", {{"path", "new.conf"}, {"content", "hello"}, {"create_dirs", true}});
  EXPECT_EQ(w.output, "DRY-RUN: not executed. Would write 5 bytes to " +
                          (root_ / "new.conf").string() + " (existing file: false)");
  // The validator would leave a mark if it ran.
  ToolResult e = call("edit_file", {{"path", "app.conf"},
                                    {"old_string", "1"},
                                    {"new_string", "2"},
                                    {"validate", {{"command", "touch"}, {"args", {"ran"}}}}});
  // The count is the size of the whole file after the edit, "v=2\n", and not of the one character
  // replaced.
  EXPECT_EQ(e.output, "DRY-RUN: not executed. Would edit 4 bytes to " +
                          (root_ / "app.conf").string() + " (existing file: true)");
  ToolResult a = call("append_file", {{"path", "app.conf"}, {"content", "w=2\n"}});
  // Eight bytes are the four of the file plus the four appended. Here too the count is for the
  // whole new content.
  EXPECT_THAT(a.output, StartsWith("DRY-RUN: not executed. Would append 8 bytes to "));
  // create_dirs was set in the first call, and a directory would have an entry of its own, so this
  // rules out new directories as well.
  EXPECT_EQ(snapshot(root_), before);
}

TEST(FileChangeTest, ParseModeAndBinary) {
  // An empty mode is no error but gives 0.
  EXPECT_EQ(*parseMode(""), 0u);
  EXPECT_EQ(*parseMode("0644"), 0644u);
  EXPECT_EQ(*parseMode("0o755"), 0755u);
  EXPECT_EQ(*parseMode("7777"), 07777u);
  // 10000 is one past the largest mode, 7777; "0o" has a prefix but no digits; the others hold a
  // character that is no octal digit.
  for (const char* bad : {"10000", "0o", "abc", "-1", "0x1ff", "64 4"}) {
    tidewell::Result<mode_t> m = parseMode(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().Message(),
              fmt::format("invalid octal mode \"{}\" (example: \"0644\")", bad));
  }
  EXPECT_TRUE(isBinary(std::string("ab\0", 3)));
  // The NUL is at offset 8192, just past the first 8192 bytes, and no longer makes the content
  // binary.
  EXPECT_FALSE(isBinary(std::string(8192, 'a') + std::string(1, '\0')));
  EXPECT_FALSE(isBinary(""));
}

}  // namespace
}  // namespace tidewell::tools
