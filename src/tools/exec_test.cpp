// The exec and shell tools, run through the registry against a real Guard, logger and command
// runner in a temporary project.

#include "tools/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "audit/logger.h"
#include "base/json.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/policy_of.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/runner_internal.h"
#include "tools/secrets.h"
#include "tools/shell.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tidewell::testing::PolicyOf;
using tidewell::testing::ReadFile;
using tidewell::testing::ScopedEnv;
using tidewell::testing::TempDir;

// Every test that uses this fixture starts from the default policy, in a project directory with an
// existing sibling that lies outside it; tests that need other rules call usePolicy again.
class CommandToolsTest : public testing::ToolProjectTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function; the macro makes this
    // one stop as well instead of going on with half a project.
    ASSERT_NO_FATAL_FAILURE(ToolProjectTest::SetUp());
    fs::create_directories(outside_);
    usePolicy(policy::Default());
  }

  fs::path outside_ = dir_.path() / "outside";
  std::string rootText_ = root_.string();
};

TEST_F(CommandToolsTest, ExecRunsTheProgramInProjectRoot) {
  dir_.Write("project/notes.txt", "x");
  ToolResult r = call("exec", {{"command", "ls"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.output, StartsWith("command: ls\ncwd: " + rootText_ + "\nexit_code: 0\n"));
  // agent.log is in the listing because the logger writes into the project directory; ls sorts it
  // before notes.txt.
  EXPECT_THAT(r.output, HasSubstr("--- stdout ---\nagent.log\nnotes.txt\n--- stderr ---\n"));
  EXPECT_EQ(r.summary, "ls → exit=0");
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"command", "ls"}}));
}

TEST_F(CommandToolsTest, ExecShowsArgumentsQuotedButPassesThemUnchanged) {
  // printf repeats its format for each argument, so the three after "<%s>" print as three
  // bracketed pieces and the empty one still shows as <>. Splitting at the space or dropping the
  // empty argument would change the output.
  ToolResult r = call("exec", {{"command", "printf"}, {"args", {"<%s>", "a b", "it's", ""}}});
  EXPECT_TRUE(r.ok) << r.output;
  // The display closes the quote, adds an escaped one and opens it again: it's becomes 'it'\''s'.
  EXPECT_THAT(r.output, StartsWith("command: printf '<%s>' 'a b' 'it'\\''s' ''\n"));
  EXPECT_THAT(r.output, HasSubstr("--- stdout ---\n<a b><it's><>\n"));
}

// What the Guard refuses never starts: not the refused command, and for a script not even the
// commands before the refused one.
TEST_F(CommandToolsTest, RefusedCallsRunNothing) {
  const fs::path inside = root_ / "sentinel";
  const fs::path outside = outside_ / "sentinel";
  struct Case {
    std::string tool;
    json args;
    fs::path sentinel;
  };
  // The two exec calls are refused for writing outside the project, one by absolute path and one
  // by a relative name in an outside cwd. In the scripts touch sentinel comes first, so a sentinel
  // would show that a script had started before its later part was judged. The last script is
  // refused for its case construct.
  const Case cases[] = {
      {"exec", {{"command", "touch"}, {"args", {outside.string()}}}, outside},
      {"exec", {{"command", "touch"}, {"args", {"sentinel"}}, {"cwd", outside_.string()}}, outside},
      {"shell", {{"script", "touch sentinel\nrm notes.txt"}}, inside},
      {"shell", {{"script", "touch sentinel && cat /etc/hostname"}}, inside},
      {"shell", {{"script", "touch sentinel; echo hi > " + outside.string()}}, outside},
      {"shell", {{"script", "touch sentinel; case x in x) echo;; esac"}}, inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeJSON(c.args));
    ToolResult r = call(c.tool, c.args);
    EXPECT_TRUE(r.denied);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_THAT(r.output, StartsWith("error: denied by policy: "));
    EXPECT_FALSE(fs::exists(c.sentinel));
    // Checked besides the case's own sentinel, since a script judged by its outside file could
    // still have made the one in the project.
    EXPECT_FALSE(fs::exists(inside));
  }
  EXPECT_THAT(agentLog(), HasSubstr("result=\"denied\""));

  // Privileged mode admits what it cannot analyse, but still checks every command it can see.
  usePolicy(PolicyOf("EXECUTION_MODE=privileged\n"));
  ToolResult r =
      call("shell", {{"script", "touch sentinel; case x in x) echo;; esac; rm notes.txt"}});
  // The case construct is let through now; the rm after it is what gets refused.
  EXPECT_TRUE(r.denied);
  EXPECT_THAT(r.output, HasSubstr("requires ALLOW_DELETE=true"));
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(CommandToolsTest, RefusalSummaries) {
  ToolResult exec = call("exec", {{"command", "cat"}, {"args", {"/etc/hostname"}}});
  EXPECT_EQ(exec.output,
            "error: denied by policy: reading /etc/hostname (outside PROJECT_ROOT) requires "
            "ALLOW_OUTSIDE_PROJECT_READ=true");
  // substr(7) cuts off "error: ", so the summary is the command followed by the bare reason.
  EXPECT_EQ(exec.summary, "cat /etc/hostname: " + exec.output.substr(7));
  ToolResult shell = call("shell", {{"script", "cat /etc/hostname\necho done"}});
  EXPECT_EQ(shell.output, exec.output);
  // The script's line break appears as "; " in the summary.
  EXPECT_EQ(shell.summary, "sh: cat /etc/hostname; echo done: " + exec.output.substr(7));
}

TEST_F(CommandToolsTest, FailuresBeforeAnythingRuns) {
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::string tool;
    json args;
    // The tool's name while the command is unknown or unusable, afterwards the command as
    // displayed.
    std::string summary;
    std::string message;
  };
  // The cases go from bad arguments through a missing directory to an unknown secret. The timeout
  // given as the string "5" is refused, not converted.
  const Case cases[] = {
      {"exec", {{"command", " \t"}}, "exec", "command is required"},
      {"shell", {{"script", "\n"}}, "shell", "script is required"},
      {"exec",
       {{"command", "ls"}, {"timeout_seconds", "5"}},
       "exec",
       "invalid arguments: field \"timeout_seconds\" must be an integer, got string"},
      {"shell",
       {{"script", "ls"}, {"env", "x"}},
       "shell",
       "invalid arguments: unknown field \"env\""},
      {"exec",
       {{"command", "ls"}, {"cwd", "missing"}},
       "ls",
       "working directory " + missing + " does not exist"},
      {"shell",
       {{"script", "ls"}, {"cwd", "missing"}},
       "sh: ls",
       "working directory " + missing + " does not exist"},
      {"exec",
       {{"command", "echo"}, {"args", {"{{secret:nope}}"}}},
       "echo '{{secret:nope}}'",
       "unknown secret(s) nope; ask the operator with ask_secret first"},
      {"shell",
       {{"script", "echo {{secret:nope}}"}},
       "sh: echo {{secret:nope}}",
       "unknown secret(s) nope; ask the operator with ask_secret first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeJSON(c.args));
    ToolResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.ok);
    // These are plain failures, which callers can tell from a policy refusal by this flag.
    EXPECT_FALSE(r.denied);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "error: " + c.message);
    EXPECT_EQ(r.summary, c.summary + ": " + c.message);
  }
}

TEST_F(CommandToolsTest, DryRunDescribesChangesAndStillRunsReadOnlyCommands) {
  env_.dryRun = true;
  ToolResult exec = call("exec", {{"command", "touch"}, {"args", {"new file.txt"}}});
  EXPECT_EQ(exec.output, "DRY-RUN: not executed. Would run in " + rootText_ +
                             ": touch 'new file.txt' (risks: [write])");
  EXPECT_EQ(exec.summary,
            "dry-run: run in " + rootText_ + ": touch 'new file.txt' (risks: [write])");
  // A described call counts as a success, while an exit code of -1 shows that no process ran.
  EXPECT_TRUE(exec.ok);
  EXPECT_EQ(exec.exitCode, -1);

  const std::string script = "mkdir -p out\ntouch out/a.txt";
  ToolResult shell = call("shell", {{"script", script}});
  EXPECT_EQ(shell.output, "DRY-RUN: not executed. Would run shell script in " + rootText_ + ": " +
                              script + " (risks: [read-only write write])");
  EXPECT_TRUE(shell.ok);
  EXPECT_EQ(shell.exitCode, -1);
  EXPECT_FALSE(fs::exists(root_ / "new file.txt"));
  EXPECT_FALSE(fs::exists(root_ / "out"));

  dir_.Write("project/notes.txt", "listed");
  ToolResult listing = call("exec", {{"command", "ls"}});
  EXPECT_TRUE(listing.ok);
  EXPECT_EQ(listing.exitCode, 0);
  EXPECT_THAT(listing.output, HasSubstr("notes.txt"));
  ToolResult reading = call("shell", {{"script", "cat notes.txt | wc -c"}});
  EXPECT_EQ(reading.exitCode, 0);
  EXPECT_THAT(reading.output, HasSubstr("--- stdout ---\n6\n"));
  EXPECT_THAT(agentLog(), HasSubstr("dry_run=\"true\""));

  // Read-only programs whose redirection writes a file are described, not run; descriptor
  // duplications and /dev/null are no writes.
  for (const json& args : {json{{"script", "echo x > reports.txt"}},
                           json{{"script", "mkdir -p r; cat notes.txt >> r/f"}},
                           json{{"script", "bash -c 'echo x > reports.txt'"}}}) {
    SCOPED_TRACE(EncodeJSON(args));
    ToolResult r = call("shell", args);
    EXPECT_THAT(r.output, StartsWith("DRY-RUN: not executed. Would run shell script in "));
  }
  // The same redirection inside a bash -c argument is found through exec too.
  ToolResult viaExec =
      call("exec", {{"command", "bash"}, {"args", {"-c", "echo x > reports.txt"}}});
  EXPECT_THAT(viaExec.output, StartsWith("DRY-RUN: not executed. Would run in "));
  EXPECT_FALSE(fs::exists(root_ / "reports.txt"));
  EXPECT_FALSE(fs::exists(root_ / "r"));
  // The order matters to the shell: 2>&1 sends errors to the pipe before stdout is pointed at
  // /dev/null. Exit code 0 shows the script ran, as a described one has -1.
  ToolResult harmless = call("shell", {{"script", "cat notes.txt 2>&1 >/dev/null | wc -c >&2"}});
  EXPECT_EQ(harmless.exitCode, 0) << harmless.output;
}

TEST_F(CommandToolsTest, ShellShowsTheWholeScriptAndSummarisesItOnOneLine) {
  const std::string script = "echo one\necho two\n# " + std::string(400, 'x');
  ToolResult r = call("shell", {{"script", script}});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output,
              StartsWith("script:\n" + script + "\ncwd: " + rootText_ + "\nexit_code: 0\n"));
  EXPECT_THAT(r.output, HasSubstr("--- stdout ---\none\ntwo\n"));
  // Line breaks become "; " before the cut at 300. The part in front of the x's takes 22
  // characters, so 278 of the 400 remain ahead of the dots.
  std::string display = ("echo one; echo two; # " + std::string(400, 'x')).substr(0, 300) + "...";
  EXPECT_EQ(r.summary, "sh: " + display + " → exit=0");
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"command", script}}));
}

// A program put in the project under a system program's name is never what a bare name finds in
// guarded mode, whichever PATH entry would lead to it: one inside the project, a relative one, or
// an empty one (the working directory).
TEST_F(CommandToolsTest, GuardedCommandsFindNoProgramInsideTheProject) {
  // The planted id leaves a file at an absolute path, so it is noticed whatever directory it ran
  // in.
  std::string planted = "#!/bin/sh\necho planted > " + (root_ / "planted").string() + "\n";
  for (const fs::path& at : {root_ / "bin" / "id", root_ / "id"}) {
    fs::create_directories(at.parent_path());
    // The temporary stream is closed at the end of the statement, so the program is complete on
    // disk before anything may run it.
    std::ofstream(at) << planted;
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // The last path holds nothing but the project's bin. A plain filter would leave no place to find
  // id, so the call succeeds only if a default path takes over.
  const std::string paths[] = {(root_ / "bin").string() + ":/usr/bin:/bin", "bin:/usr/bin:/bin",
                               ":/usr/bin:/bin", (root_ / "bin").string()};
  for (const std::string& path : paths) {
    ScopedEnv scoped("PATH", path);
    for (const auto& [tool, args] : {std::pair{"exec", json{{"command", "id"}, {"args", {"-u"}}}},
                                     std::pair{"shell", json{{"script", "id -u"}}}}) {
      ToolResult r = call(tool, args);
      EXPECT_TRUE(r.ok) << path << " " << tool << ": " << r.output;
      EXPECT_FALSE(fs::exists(root_ / "planted")) << path << " " << tool << ": " << r.output;
    }
  }
}

TEST(GuardedSearchPathTest, DropsTheEntriesThatLeadIntoTheProject) {
  TempDir dir;
  fs::create_directories(dir.path() / "project" / "bin");
  std::string root = (dir.path() / "project").string();
  struct Case {
    std::string path;
    // No value means PATH can stay as it is; otherwise this is the whole entry for the new
    // environment.
    std::optional<std::string> want;
  };
  // The ../ path is recognised once its dots are resolved. An empty entry and . mean the working
  // directory and are dropped. When nothing remains, as with root alone, a fixed list of system
  // directories is used.
  const Case cases[] = {
      {"/usr/bin:/bin", std::nullopt},
      {root + "/bin:/usr/bin", "PATH=/usr/bin"},
      {"/usr/bin:" + root + "/bin/../bin:/bin", "PATH=/usr/bin:/bin"},
      {"/usr/bin::/bin", "PATH=/usr/bin:/bin"},
      {".:/usr/bin", "PATH=/usr/bin"},
      {root, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {root + "x/bin:/bin", std::nullopt},  // a sibling whose name starts with the root's
  };
  for (const Case& c : cases) {
    ScopedEnv scoped("PATH", c.path);
    EXPECT_EQ(guardedSearchPath(root), c.want) << c.path;
  }
}

TEST_F(CommandToolsTest, ScriptsRunWithBashAndWithShWhereThereIsNoBash) {
  ToolResult withBash = call("shell", {{"script", "echo \"$0\""}});
  EXPECT_THAT(withBash.output, HasSubstr("--- stdout ---\nbash\n"));

  // A search path with sh and nothing else: no bash to be found.
  fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/bin/sh", bin / "sh");
  // This directory lies beside the project, not in it, so the guarded search keeps it. The setting
  // stays in force to the end of the test.
  ScopedEnv path("PATH", bin.string());
  // echo is built into the shell, so the script needs no other program from the search path.
  ToolResult withSh = call("shell", {{"script", "echo \"$0\""}});
  EXPECT_TRUE(withSh.ok) << withSh.output;
  EXPECT_THAT(withSh.output, HasSubstr("--- stdout ---\nsh\n"));
}

// The secret's value reaches the program, and nothing else: not the model's answer, not the
// summary, not agent.log (debug lines and audit records), not the display.
TEST_F(CommandToolsTest, ExecSubstitutesSecretsOnlyWhereTheyAreUsed) {
  // The & and the space would show up at once if the value passed through a shell or were split.
  const std::string value = "Tr0ub4dor&3 horse";
  ASSERT_TRUE(secrets_->Set("pw", value).ok());
  json args = {{"command", "printf"}, {"args", {"[%s]\\n", "--password={{secret:pw}}"}}};

  // Straight from the tool (no redaction yet): the program printed the real value.
  ToolResult raw = newExecTool()->Run(Context::Background(), env_, EncodeJSON(args));
  EXPECT_THAT(raw.output, HasSubstr("--- stdout ---\n[--password=" + value + "]\n"));
  EXPECT_THAT(raw.output, StartsWith("command: printf '[%s]\\n' '--password={{secret:pw}}'\n"));
  EXPECT_THAT(raw.summary, Not(HasSubstr(value)));
  for (const audit::Field& field : raw.audit) EXPECT_THAT(field.value, Not(HasSubstr(value)));

  // Through the registry the same call has the value in the output turned back into its
  // placeholder.
  ToolResult r = call("exec", args);
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.output, HasSubstr("--- stdout ---\n[--password={{secret:pw}}]\n"));
  EXPECT_THAT(r.output, Not(HasSubstr(value)));
  EXPECT_THAT(r.summary, Not(HasSubstr(value)));
  std::string log = agentLog();
  // The log escapes backslashes: the one in the command is written as two, which takes four in
  // this literal.
  EXPECT_THAT(log, HasSubstr("command=\"printf '[%s]\\\\n' '--password={{secret:pw}}'\""));
  EXPECT_THAT(log, Not(HasSubstr(value)));
  EXPECT_THAT(console_.str(), Not(HasSubstr(value)));
}

TEST_F(CommandToolsTest, ShellPassesSecretsOnlyThroughTheEnvironment) {
  // Both kinds of quote and a space: pasted into the script text, the value would change how bash
  // parses it.
  const std::string value = "s3cr3t 'quoted' \"value\"";
  ASSERT_TRUE(secrets_->Set("pw", value).ok());
  // The script saves the text that bash actually ran and what the placeholder became.
  const std::string script =
      "printf '%s' \"$BASH_EXECUTION_STRING\" > ran.txt\n"
      "printf '%s' {{secret:pw}} > value.txt\n"
      "echo \"got {{secret:pw}}\"";
  ToolResult r = call("shell", {{"script", script}});
  ASSERT_TRUE(r.ok) << r.output;

  // BASH_EXECUTION_STRING holds the text given to bash -c, which is why the script can record what
  // was really run.
  std::string ran = ReadFile(root_ / "ran.txt");
  // The bare placeholder became a variable in double quotes, so the value stays one word and is
  // not parsed as script.
  EXPECT_THAT(ran, HasSubstr("printf '%s' \"${TIDEWELL_SECRET_pw}\" > value.txt"));
  EXPECT_THAT(ran, Not(HasSubstr(value)));
  EXPECT_EQ(ReadFile(root_ / "value.txt"), value);

  EXPECT_THAT(r.output, StartsWith("script:\n" + script + "\ncwd: "));
  EXPECT_THAT(r.output, HasSubstr("--- stdout ---\ngot {{secret:pw}}\n"));
  EXPECT_THAT(r.output, Not(HasSubstr(value)));
  EXPECT_THAT(r.summary, Not(HasSubstr(value)));
  std::string log = agentLog();
  EXPECT_THAT(log, HasSubstr("{{secret:pw}}"));
  EXPECT_THAT(log, Not(HasSubstr(value)));
  // The log has the script as the caller wrote it, not the rewritten form with the variable.
  EXPECT_THAT(log, Not(HasSubstr("TIDEWELL_SECRET_pw")));
}

TEST_F(CommandToolsTest, SchemasAsTheModelReadsThem) {
  // The delimiter js is needed because the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::string timeout =
      R"js("timeout_seconds":{"description":"timeout in seconds (default from policy, max 7200)","type":"integer"})js";
  const std::string cwd =
      R"js("cwd":{"description":"working directory (default PROJECT_ROOT)","type":"string"})js";
  // Compared as exact text with keys in alphabetical order, so a new parameter or a reworded
  // description has to be entered here as well.
  EXPECT_EQ(
      EncodeJSON(newExecTool()->Schema()),
      R"js({"additionalProperties":false,"properties":{"args":{"description":"arguments, one per element, e.g. [\"status\",\"nginx\"]","items":{"type":"string"},"type":"array"},"command":{"description":"program name or path, e.g. systemctl","type":"string"},)js" +
          cwd + "," + timeout + R"js(},"required":["command"],"type":"object"})js");
  EXPECT_EQ(
      EncodeJSON(newShellTool()->Schema()),
      R"js({"additionalProperties":false,"properties":{)js" + cwd +
          R"js(,"script":{"description":"shell script, e.g. \"journalctl -u nginx -n 100 | grep -i error\"","type":"string"},)js" +
          timeout + R"js(},"required":["script"],"type":"object"})js");
}

}  // namespace
}  // namespace tidewell::tools
