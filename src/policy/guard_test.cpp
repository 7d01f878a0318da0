#include "policy/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "policy/guard_internal.h"
#include "tests/support/temp_dir.h"

namespace tidewell::policy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kAll[] =
    "ALLOW_NETWORK=true\nALLOW_WEB_RESEARCH=true\nALLOW_DOWNLOADS=true\n"
    "ALLOW_PACKAGE_INSTALL=true\nALLOW_SERVICE_RESTART=true\nALLOW_OUTSIDE_PROJECT_READ=true\n"
    "ALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_DELETE=true\nALLOW_REBOOT=true\n"
    "ALLOW_SELF_TOOL_CREATION=true\n";

Policy policyOf(const std::string& body) {
  Result<Policy> p = Parse("```policy\n" + body + "```\n");
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Default();
}

// "" when allowed, else the denial reason; plain errors are shown with a marker.
std::string verdictText(const Result<void>& r) {
  if (r.ok()) return "";
  const DeniedError* d = r.error().Find<DeniedError>();
  if (d == nullptr) return "ERROR " + r.error().Message();
  EXPECT_EQ(r.error().Message(), "denied by policy: " + d->reason);
  EXPECT_TRUE(r.error().Is(ErrorKind::PolicyDenied));
  return d->reason;
}

// A project root with the program's own files, a task, a tools directory and links that lead
// out of it. Every case text may say {root} for the project root.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    root_ = dir_.path() / "proj";
    for (const char* f :
         {"agent.md", "init.conf", "notes.txt", "task2.md", "memoria.md", "agent.log",
          ".context-history", "sub/keep.txt", "tools/old.sh", ".agent/tmp/x", "logs/a.log"}) {
      dir_.Write(std::string("proj/") + f, "x\n");
    }
    dir_.Write("outside/secret", "s\n");
    fs::create_symlink("/etc/passwd", root_ / "lnk");
    fs::create_symlink(dir_.path() / "outside", root_ / "out");
    fs::create_symlink(dir_.path() / "outside/new-file", root_ / "dangling");
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }

  Guard guard(const std::string& body = "") {
    Result<Guard> g = NewGuard(policyOf(body), root_.string(), "agent.md");
    EXPECT_TRUE(g.ok()) << g.error().Message();
    return std::move(g).value();
  }
  std::string sub(std::string s) const {
    for (size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root_.string());
    for (size_t at; (at = s.find("{out}")) != std::string::npos;) {
      s.replace(at, 5, (dir_.path() / "outside").string());
    }
    for (size_t at; (at = s.find("{home}")) != std::string::npos;) s.replace(at, 6, home_.path());
    for (size_t at; (at = s.find("{top}")) != std::string::npos;) s.replace(at, 5, dir_.path());
    return s;
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  fs::path root_;
  std::string oldHome_;
};

TEST(DeniedErrorTest, CarriesItsReasonThroughWrapping) {
  Error denied = NewDenied("rm deletes data and requires ALLOW_DELETE=true");
  EXPECT_EQ(denied.Message(), "denied by policy: rm deletes data and requires ALLOW_DELETE=true");
  Error wrapped = denied.Wrap("exec rm x");
  EXPECT_TRUE(IsDenied(wrapped));
  EXPECT_TRUE(wrapped.Is(ErrorKind::PolicyDenied));
  ASSERT_NE(wrapped.Find<DeniedError>(), nullptr);
  EXPECT_EQ(wrapped.Find<DeniedError>()->reason, "rm deletes data and requires ALLOW_DELETE=true");
  EXPECT_FALSE(IsDenied(Error::Msg("empty command")));
}

TEST(CleanPathTest, RemovesDotsAndDuplicateSeparators) {
  const std::pair<const char*, const char*> kCases[] = {
      {"/a//b/./c/..", "/a/b"}, {"/../x", "/x"}, {"/", "/"}, {"/a/b/", "/a/b"}, {"a/../..", ".."},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(GuardTest, NewGuardFailsWhenTheRootCannotBeResolved) {
  std::string missing = (dir_.path() / "nope").string();
  Result<Guard> g = NewGuard(Default(), missing, "agent.md");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(),
            "failed to resolve project root " + missing + ": no such file or directory");
  EXPECT_FALSE(IsDenied(g.error()));
}

TEST_F(GuardTest, ResolveExpandsHomeAndJoinsRelativePaths) {
  Guard g = guard();
  const std::tuple<const char*, const char*, const char*> kCases[] = {
      {"~", "", "{home}"},
      {"~/x/../y", "", "{home}/y"},
      {"~user/x", "", "{root}/~user/x"},
      {"a/../b", "", "{root}/b"},
      {"", "", "{root}"},
      {"", "/srv/base", "/srv/base"},
      {"x", "/tmp", "/tmp/x"},
      {"/a//b/./c/..", "/tmp", "/a/b"},
  };
  for (const auto& [p, base, want] : kCases) EXPECT_EQ(g.Resolve(p, base), sub(want)) << p;
}

TEST_F(GuardTest, RealPathResolvesLinksLikeTheKernel) {
  std::string out = (dir_.path() / "outside").string();
  const std::tuple<std::string, bool, std::string> kCases[] = {
      {sub("{root}/out/a/b"), true, out + "/a/b"},    // below a link, not existing yet
      {sub("{root}/out"), false, sub("{root}/out")},  // the link itself
      {sub("{root}/out/"), false, out},               // a trailing slash names the target
      {sub("{root}/out/../x"), true, dir_.path().string() + "/x"},  // ".." after the link
      {sub("{root}/dangling"), true, out + "/new-file"},            // a dangling link leads on
      {sub("{root}/missing/../out/z"), true, out + "/z"},
      {"/", false, "/"},
  };
  for (const auto& [in, follow, want] : kCases) EXPECT_EQ(RealPath(in, follow), want) << in;
}

struct PathCase {
  const char* policy;
  Op op;
  const char* path;
  const char* base;
  const char* reason;  // "" when allowed
};

TEST_F(GuardTest, CheckPathAppliesThePathRules) {
  const PathCase kCases[] = {
      {"", OpRead, "notes.txt", "", ""},
      {"", OpRead, "/etc/hostname", "",
       "reading /etc/hostname (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", OpWrite, "../x", "{root}/sub", ""},
      {"", OpWrite, "/etc/x", "",
       "modifying /etc/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"ALLOW_OUTSIDE_PROJECT_WRITE=true\n", OpWrite, "/etc/x", "", ""},
      // The program's own files directly in the root.
      {"", OpWrite, "agent.md", "",
       "{root}/agent.md: agent.md is the agent's authority and cannot be modified by the agent"},
      {"", OpWrite, "AGENT.MD", "",
       "{root}/AGENT.MD: agent.md is the agent's authority and cannot be modified by the agent"},
      {"", OpWrite, "task2.md", "",
       "{root}/task2.md: *.md files in PROJECT_ROOT are task instructions; the agent cannot "
       "create or modify them"},
      {kAll, OpWrite, "init.conf", "",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", OpRead, "init.conf", "",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", OpRead, ".context-history", "",
       "{root}/.context-history: .context-history holds the operator's input and is managed by "
       "the program"},
      {"", OpWrite, "agent.log", "",
       "{root}/agent.log: agent.log is the audit log and cannot be modified by the agent"},
      {"", OpWrite, "contexto.mem", "",
       "{root}/contexto.mem: contexto.mem is managed by the program"},
      {"", OpRead, "agent.md", "", ""},
      {"", OpRead, "agent.log", "", ""},
      {"", OpWrite, "memoria.md", "", ""},
      {"", OpWrite, "sub/x.md", "", ""},
      // Deletion.
      {"", OpDelete, "x", "", "deleting {root}/x requires ALLOW_DELETE=true"},
      {kAll, OpDelete, "/", "", "/ is a critical system path and can never be deleted"},
      {kAll, OpDelete, "/etc/", "", "/etc is a critical system path and can never be deleted"},
      {"ALLOW_DELETE=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n", OpDelete, "/etc/nginx/old", "", ""},
      {"ALLOW_DELETE=true\n", OpDelete, "/etc/nginx/old", "",
       "modifying /etc/nginx/old (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {kAll, OpDelete, "*", "", "wildcard deletion inside {root} is not allowed"},
      {kAll, OpDelete, "/usr/*", "", "wildcard deletion inside /usr is not allowed"},
      {"ALLOW_DELETE=true\n", OpDelete, "logs/*.log", "", ""},
      {kAll, OpDelete, ".", "", "PROJECT_ROOT itself cannot be deleted"},
      {kAll, OpDelete, "sub/..", "", "PROJECT_ROOT itself cannot be deleted"},
      {kAll, OpDelete, ".agent", "", "the .agent work directory cannot be deleted"},
      // Links: a link is seen at its target, but deleting it deletes the link.
      {"", OpRead, "lnk", "",
       "reading {root}/lnk (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", OpWrite, "lnk", "",
       "modifying {root}/lnk (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"ALLOW_DELETE=true\n", OpDelete, "lnk", "", ""},
      {"", OpWrite, "out/new", "",
       "modifying {root}/out/new (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", OpWrite, "dangling", "",
       "modifying {root}/dangling (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", OpRead, "out/../outside/secret", "",
       "reading {root}/outside/secret (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_READ=true"},
      // The tools directory.
      {"", OpWrite, "tools/x.sh", "",
       "writing in {root}/tools requires ALLOW_SELF_TOOL_CREATION=true"},
      {"ALLOW_DELETE=true\n", OpDelete, "tools/old.sh", "",
       "writing in {root}/tools requires ALLOW_SELF_TOOL_CREATION=true"},
      {"", OpWrite, "tools", "", ""},
      {"", OpRead, "tools/old.sh", "", ""},
      {"ALLOW_SELF_TOOL_CREATION=true\n", OpWrite, "tools/x.sh", "", ""},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " op " + std::to_string(c.op) + " policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckPath(c.op, c.path, sub(c.base))), sub(c.reason));
  }
}

TEST_F(GuardTest, CheckCapabilityNamesTheFirstMissingCapability) {
  EXPECT_EQ(verdictText(guard().CheckCapability(
                "web_fetch", {Capability::AllowNetwork, Capability::AllowWebResearch})),
            "web_fetch requires ALLOW_NETWORK=true");
  EXPECT_EQ(verdictText(guard("ALLOW_NETWORK=true\n")
                            .CheckCapability("download", {Capability::AllowNetwork,
                                                          Capability::AllowDownloads})),
            "download requires ALLOW_DOWNLOADS=true");
  EXPECT_EQ(verdictText(guard("ALLOW_SELF_TOOL_CREATION=true\n")
                            .CheckCapability("register_tool", {Capability::AllowSelfToolCreation})),
            "");
}

struct CommandCase {
  const char* policy;
  std::vector<std::string> argv;
  const char* cwd;  // "" for the root
  const char* reason;
};

TEST_F(GuardTest, CheckArgvChecksRisksAndPaths) {
  const char* priv = "EXECUTION_MODE=privileged\n";
  const std::string unrestrictedAll = "EXECUTION_MODE=unrestricted\n" + std::string(kAll);
  const CommandCase kCases[] = {
      {"", {"cat", "notes.txt"}, "", ""},
      {"", {"/usr/bin/ls", "-la"}, "{root}/sub", ""},
      {"",
       {"cat", "/etc/hostname"},
       "",
       "reading /etc/hostname (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"",
       {"ls"},
       "/tmp",
       "reading /tmp (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", {"cp", "a.txt", "b.txt"}, "", ""},
      {"",
       {"cp", "a.txt", "/etc/x"},
       "",
       "guarded mode: cp modifies files outside PROJECT_ROOT (or its targets are unknown); use "
       "the file tools or privileged mode"},
      {priv,
       {"cp", "a.txt", "/etc/x"},
       "",
       "modifying /etc/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"",
       {"cp", "a.txt", "b$X"},
       "",
       "guarded mode: cp modifies files outside PROJECT_ROOT (or its targets are unknown); use "
       "the file tools or privileged mode"},
      {"", {"rm", "x"}, "", "rm deletes data and requires ALLOW_DELETE=true"},
      {unrestrictedAll.c_str(),
       {"rm", "-rf", "/"},
       "",
       "/ is a critical system path and can never be deleted"},
      {"ALLOW_DELETE=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n",
       {"rm", "-rf", "/etc/nginx/old"},
       "",
       ""},
      {"",
       {"sudo", "apt", "install", "x"},
       "",
       "apt manages packages and requires ALLOW_PACKAGE_INSTALL=true"},
      {"ALLOW_PACKAGE_INSTALL=true\n",
       {"sudo", "apt", "install", "x"},
       "",
       "apt uses the network and requires ALLOW_NETWORK=true"},
      {"", {"bash", "script.sh"}, "", "guarded mode: bash is not a known read-only command"},
      {"",
       {"useradd", "bob"},
       "",
       "guarded mode: useradd changes system configuration and requires "
       "EXECUTION_MODE=privileged"},
      {priv,
       {"mkfs.ext4", "/dev/sdb1"},
       "",
       "mkfs.ext4 is potentially destructive and requires EXECUTION_MODE=unrestricted"},
      {"",
       {"systemctl", "restart", "nginx"},
       "",
       "systemctl controls services and requires ALLOW_SERVICE_RESTART=true"},
      {"",
       {"reboot"},
       "",
       "reboot reboots or powers off the system and requires ALLOW_REBOOT=true"},
      {"ALLOW_NETWORK=true\n",
       {"curl", "-o", "f", "http://x"},
       "",
       "curl downloads files and requires ALLOW_DOWNLOADS=true"},
      // Protected files named by plain relative names, and the option=path form.
      {"",
       {"cat", "init.conf"},
       "",
       "init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"",
       {"grep", "--file=./init.conf", "x"},
       "",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"",
       {"sed", "-i", "s/a/b/", "agent.md"},
       "",
       "{root}/agent.md: agent.md is the agent's authority and cannot be modified by the agent"},
      {"",
       {"cat", "../init.conf"},
       "{root}/sub",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      // Plain names that leave the working directory through a link or "..".
      {"",
       {"cat", "lnk"},
       "",
       "reading {root}/lnk (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"",
       {"cat", "out/secret"},
       "",
       "reading {root}/out/secret (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"",
       {"cat", "sub/../../outside/secret"},
       "",
       "reading {out}/secret (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"",
       {"find", ".", "-name", "x", "-delete"},
       "",
       "find deletes data and requires ALLOW_DELETE=true"},
      {"ALLOW_DELETE=true\n",
       {"find", ".", "-name", "x", "-delete"},
       "",
       "PROJECT_ROOT itself cannot be deleted"},
      {"", {""}, "", "ERROR empty command"},
  };
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv) + " policy " + c.policy);
    Guard g = guard(c.policy);
    std::string cwd = *c.cwd == '\0' ? g.root() : sub(c.cwd);
    Verdict v = g.CheckArgv(c.argv, cwd);
    EXPECT_EQ(verdictText(v.status), sub(c.reason));
  }
}

TEST_F(GuardTest, CheckArgvReturnsTheClassification) {
  Verdict v = guard().CheckArgv({"sudo", "rm", "-rf", "x"}, root_.string());
  EXPECT_EQ(v.classification.program, "rm");
  EXPECT_THAT(RiskNames(v.classification.AllRisks()), ElementsAre("delete"));
  EXPECT_FALSE(v.classification.ReadOnly());
  Verdict denied = guard().CheckArgv({"ls"}, "/");
  EXPECT_EQ(denied.classification.program, "");  // stopped at the working directory
}

struct ScriptCase {
  const char* policy;
  const char* script;
  const char* reason;
};

TEST_F(GuardTest, CheckScriptChecksEveryCommandAndRedirection) {
  const char* read = "ALLOW_OUTSIDE_PROJECT_READ=true\n";
  const std::string privAll = "EXECUTION_MODE=privileged\n" + std::string(kAll);
  const std::string readDelete = std::string(read) + "ALLOW_DELETE=true\n";
  const char* priv = "EXECUTION_MODE=privileged\n";
  const ScriptCase kCases[] = {
      {"", "cat notes.txt | grep x > sub/out.txt 2>&1", ""},
      {"", "ls; cat /etc/hostname",
       "reading /etc/hostname (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {readDelete.c_str(), "cd /tmp && rm x",
       "modifying /tmp/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {readDelete.c_str(), "cd $DIR; rm x",
       "modifying /x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "echo hi > /dev/null", ""},
      {"", "echo hi > $OUT", "guarded mode: redirection target \"$OUT\" is dynamic"},
      {priv, "echo hi > $OUT", ""},
      {priv, "echo hi > /etc/motd",
       "modifying /etc/motd (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "cat < init.conf",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", "echo x >> task2.md",
       "{root}/task2.md: *.md files in PROJECT_ROOT are task instructions; the agent cannot "
       "create or modify them"},
      {"", "case $x in a) rm y;; esac",
       "guarded mode: shell construct not analyzable (case statement); use the exec tool or a "
       "simpler expression"},
      {priv, "case $x in a) ls;; esac; rm y", "rm deletes data and requires ALLOW_DELETE=true"},
      // The clauses of a case statement are checked outside guarded mode.
      {priv, "case $x in a) rm y;; esac", "rm deletes data and requires ALLOW_DELETE=true"},
      {priv, "case $a in x) case $b in y) ls;; esac; rm two;; esac",
       "rm deletes data and requires ALLOW_DELETE=true"},
      // A command computed when the script runs cannot be checked.
      {priv, "eval \"$CMD\"",
       "eval of \"$CMD\" cannot be checked (it is computed when the script runs) and requires "
       "ALLOW_DELETE=true"},
      {priv, "bash -c \"$CMD\"",
       "the command \"$CMD\" cannot be checked (it is computed when the script runs) and "
       "requires ALLOW_DELETE=true"},
      {priv, "$CMD x",
       "the command \"$CMD\" cannot be checked (it is computed when the script runs) and "
       "requires ALLOW_DELETE=true"},
      {priv, "eval rm y", "rm deletes data and requires ALLOW_DELETE=true"},
      {priv, "eval 'ls;' ls", ""},
      {privAll.c_str(), "eval eval eval eval eval eval eval eval eval eval ls", ""},
      {priv, "eval eval eval eval eval eval eval eval eval eval ls",
       "eval of \"eval ls\" cannot be checked (it is nested too deep) and requires "
       "ALLOW_DELETE=true"},
      {"", "bash -c 'ls; rm -rf x'", "rm deletes data and requires ALLOW_DELETE=true"},
      // An opaque nested script makes the shell itself "unknown", which guarded mode refuses.
      {"", "bash -c 'case x in y) ;; esac'", "guarded mode: bash is not a known read-only command"},
      {priv, "bash -c 'case x in y) ;; esac; rm z'",
       "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "echo $(rm x)", "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "cat <<EOF\n$(cat /etc/shadow)\nEOF\n",
       "reading /etc/shadow (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "cat <<'EOF'\n$(cat /etc/shadow)\nEOF\n", ""},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(c.script, g.root()).status), sub(c.reason));
  }
}

// A test compares strings and numbers without opening them, the "]" of "[" names nothing, and a
// program gets the value of an expansion, not its text: those words are not looked up (here
// each is a link to a protected file); every word that may name a file still is.
TEST_F(GuardTest, CheckScriptLooksUpOnlyTheWordsThatMayNameFiles) {
  for (const char* name : {"]", "=", "configure", "$1", "1"}) {
    fs::create_symlink(root_ / "init.conf", root_ / name);
  }
  const std::string kInit =
      ": init.conf contains the API credentials and is managed by the operator";
  const struct {
    const char* script;
    const char* denied;  // the word refused, or "" when allowed
  } kCases[] = {
      {"[ \"$1\" = configure ]", ""},
      {"test \"$1\" != configure", ""},
      {"[ 1 -eq \"$#\" ]", ""},
      {"[ -n x ]", ""},
      // Three words with a comparison in the middle are a comparison, whatever the first is.
      {"[ ! = configure ]", ""},
      {"if [ \"$1\" = configure ]; then echo yes; fi", ""},
      // Operands of a file test, or a form with more words, are still files.
      {"[ -e configure ]", "configure"},
      {"[ -f ] ]", "]"},
      {"test -f ]", "]"},
      {"[ configure -nt x ]", "configure"},
      {"[ ! -e = ]", "="},
      {"[ x = configure -o -e 1 ]", "="},
      // A word bash may match against files can make more words.
      {"[ configure = x* ]", "configure"},
      // Not the test builtin.
      {"echo = configure", "="},
      {"/usr/bin/test \"$1\" = configure", "="},
      // The value of "$1" is what the program gets; '$1' is the name itself.
      {"echo \"$1\" $1", ""},
      {"echo '$1'", "$1"},
      {"echo \\$1", "$1"},
      {"cat \"$1\"",
       "guarded mode: \"$1\" is computed when the script runs, so the files cat opens cannot be "
       "checked"},
      // A path is checked as any other.
      {"[ x = /etc/shadow ]",
       "reading /etc/shadow (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
  };
  Guard g = guard();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    std::string want = c.denied;
    if (!want.empty() && want.find(' ') == std::string::npos) want += kInit;
    EXPECT_EQ(verdictText(g.CheckScript(c.script, g.root()).status), want);
  }
}

// /proc/self is the command that opens the path, not the Guard: its cwd is the command's working
// directory and its root is /.
TEST_F(GuardTest, ProcSelfIsTheCommandNotTheGuard) {
  const char* read = "ALLOW_OUTSIDE_PROJECT_READ=true\n";
  const char* credentials =
      ": init.conf contains the API credentials and is managed by the operator";
  const std::string viaSelf = "/proc/self/init.conf" + std::string(credentials);
  const std::string viaThread = "/proc/thread-self/init.conf" + std::string(credentials);
  const std::string viaFd = "/dev/init.conf" + std::string(credentials);
  const ScriptCase kCases[] = {
      {read, "cat /proc/self/cwd/../init.conf", viaSelf.c_str()},
      {read, "cat /proc/thread-self/cwd/../init.conf", viaThread.c_str()},
      {read, "cat /dev/fd/../cwd/../init.conf", viaFd.c_str()},
      {"", "cat /proc/self/cwd/keep.txt", ""},
      {"", "cat /proc/self/root/etc/hostname",
       "reading /proc/self/root/etc/hostname (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_READ=true"},
      {read, "cat /proc/self/root/etc/hostname", ""},
      {kAll, "echo x > /proc/self/cwd/../task2.md",
       "/proc/self/task2.md: *.md files in PROJECT_ROOT are task instructions; the agent cannot "
       "create or modify them"},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(c.script, (root_ / "sub").string()).status), sub(c.reason));
  }
}

// What bash does to a script before it runs it (failed cds, subshells, brace, tilde and
// wildcard expansion, CDPATH) must not let a command through that the rules refuse.
TEST_F(GuardTest, CheckScriptSeesWhatBashWillRun) {
  const char* kSubscript =
      "guarded mode: shell construct not analyzable (command substitution in an array subscript, "
      "which bash runs when it evaluates the subscript); use the exec tool or a simpler "
      "expression";
  fs::create_symlink("/", root_ / "sys");
  const char* read = "ALLOW_OUTSIDE_PROJECT_READ=true\n";
  const std::string readDelete = std::string(read) + "ALLOW_DELETE=true\n";
  const std::string privReadDelete = "EXECUTION_MODE=privileged\n" + readDelete;
  const std::string privAll = "EXECUTION_MODE=privileged\n" + std::string(kAll);
  const ScriptCase kCases[] = {
      // A cd that fails leaves bash where it was.
      {"ALLOW_DELETE=true\n", "cd sub; rm -f agent.md",
       "{root}/agent.md: agent.md is the agent's authority and cannot be modified by the agent"},
      {"", "cd nowhere; echo x > init.conf",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"ALLOW_DELETE=true\n", "cd sub && rm -f keep.txt", ""},
      // A cd in a subshell does not move the script.
      {read, "cd {out}; (cd {root}/sub); sed -i s/a/b/ secret",
       "guarded mode: sed modifies files outside PROJECT_ROOT (or its targets are unknown); use "
       "the file tools or privileged mode"},
      // Every place the script moves to must be readable.
      {"", "cd $DIR && cat secret",
       "reading / (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "cd out; cat secret",
       "reading {root}/out (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "cd -; cat secret",
       "reading / (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "CDPATH={out}/..; cd outside; cat secret",
       "reading / (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      // A relative cd goes from every place the script may be in; after "cd DIR &&" the and-or
      // list runs only where DIR is.
      {"", "cd sub && cat keep.txt && cd .. && ls", ""},
      {"", "cd sub; cat keep.txt; cd ..; ls",
       "reading {top} (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {read, "(cd sub); cd ..; rm -f x", "rm deletes data and requires ALLOW_DELETE=true"},
      {readDelete.c_str(), "(cd sub); cd ..; rm -f x",
       "modifying {top}/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"ALLOW_OUTSIDE_PROJECT_READ=true\n",
       "cd /var/log && ls -l && cd {root} && echo done > report.txt", ""},
      {"ALLOW_OUTSIDE_PROJECT_READ=true\n", "cd /var/log; ls -l; cd {root}; echo done > report.txt",
       "modifying /var/log/report.txt (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"ALLOW_OUTSIDE_PROJECT_READ=true\n", "cd /tmp || cd {root} && echo x > report.txt",
       "modifying /tmp/report.txt (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      // A cd in a loop or a function body runs many times, or later.
      {"", "for d in a b; do ls; cd ..; done",
       "reading / (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {privReadDelete.c_str(), "f() { cd ..; }; f; f; rm -f x",
       "modifying {top}/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      // A substitution runs where the command holding it runs.
      {readDelete.c_str(), "cd /tmp && echo $(rm -f x)",
       "modifying /tmp/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {readDelete.c_str(), "eval 'cd /tmp'; rm -f x",
       "guarded mode: eval is not a known read-only command"},
      // Brace and tilde expansion happen before the command runs.
      {"", "cat {/etc/shadow,notes.txt}",
       "reading /etc/shadow (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {privAll.c_str(), "{rm,-rf,/etc}", "/etc is a critical system path and can never be deleted"},
      {privAll.c_str(), "rm -rf /{e..e}tc",
       "/etc is a critical system path and can never be deleted"},
      {"", "cat ~root/.ssh/id_rsa",
       "reading /root/.ssh/id_rsa (outside PROJECT_ROOT) requires "
       "ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "echo x > ~-/f", "guarded mode: redirection target \"$OLDPWD/f\" is dynamic"},
      {privAll.c_str(), "echo {1..100000}",
       "shell word \"{1..100000}\" expands to too many words to check"},
      // Wildcards are matched against the files that exist.
      {"", "cat ini*",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      // A quoted pattern is a word, not matched against the files.
      {"", "find . -name '*.conf'; grep -r 'ini?' sub; find . -name \\*.conf", ""},
      {"", "find . -name '*.conf' ini*",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", "echo x > ini?.conf",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      // sh is dash: a script bash would read differently is not judged by bash's reading.
      {"", "sh -c '(( rm -rf x ))'",
       "guarded mode: nested shell script not analyzable (sh reads \"((\" differently from bash)"},
      {"", "sh -c \"echo $'a' ; ls\"",
       "guarded mode: nested shell script not analyzable (sh reads \"$'\" differently from bash)"},
      {"", "dash -c '[[ x ]] ; ls'",
       "guarded mode: nested shell script not analyzable (dash reads \"[[\" differently from "
       "bash)"},
      {privAll.c_str(), "/bin/sh -c '(( x ))'", ""},
      {"EXECUTION_MODE=privileged\n", "sh -c '(( x ))'",
       "sh with \"((\" cannot be checked (dash reads it differently from bash) and requires "
       "ALLOW_DELETE=true"},
      {"", "sh -c 'echo $((1+2)); ls'; bash -c '(( x )); ls'", ""},
      // A computed word may name a file that may not be read.
      {"", "cat $PWD/init.conf",
       "guarded mode: \"$PWD/init.conf\" is computed when the script runs, so the files cat "
       "opens cannot be checked"},
      {"", "grep -r key \"$(pwd)\"",
       "guarded mode: \"$(...)\" is computed when the script runs, so the files grep opens "
       "cannot be checked"},
      {"", "echo $HOME; ls -l $PWD; test -f \"$f\"; printf '%s\\n' \"$x\"", ""},
      // A word with "://" is a URL only for a program that takes URLs; otherwise a path.
      {"", "cat x://../../outside/secret",
       "reading {out}/secret (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "echo x > ./x://../../outside/f",
       "modifying {out}/f (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"ALLOW_NETWORK=true\n", "curl -s https://example.com/x://../..", ""},
      // Through a link the test makes (sys -> /): only /etc is assumed to exist.
      {privAll.c_str(), "rm -rf {root}/s?s/etc",
       "{root}/sys/etc is a critical system path and can never be deleted"},
      // bash evaluates subscripts in text that reaches arithmetic ([[ -eq ]], (( )), declare
      // -i, ${x:off}, test -v, ...) and runs the substitutions it finds there, quoted or not.
      {"", "[[ 'a[$(touch x)]' -eq 0 ]]", kSubscript},
      {"", "x='a[$(touch x)]'; (( x ))", kSubscript},
      {"", "declare -i n=\"a[\\$(touch x)]\"", kSubscript},
      {"", "x=abc; echo ${x:'a[`touch x`]'}", kSubscript},
      {"", "test -v 'b[a[$(touch x)]]'", kSubscript},
      {"", "x='a['; y='$(touch x)]'; (( x$y ))", kSubscript},
      {"", "x='a'\"[\\$(touch x)]\"; (( x ))", kSubscript},
      {"", "x=$(echo a)'[$(touch x)]'; (( x ))", kSubscript},
      {"", "x=a\\[\\$\\(touch\\ x\\)\\]; (( x ))", kSubscript},
      {"", "x=$'a[\\x24(touch x)]'; echo $((x))", kSubscript},
      {"EXECUTION_MODE=privileged\n", "x='a[$(rm -rf /x)]'; echo $((x))",
       "a command substitution in an array subscript cannot be checked (bash runs it when it "
       "evaluates the subscript) and requires ALLOW_DELETE=true"},
      {privAll.c_str(), "x='a[$(rm -rf /x)]'; echo $((x))", ""},
      {"", "echo \"[$(date)] start\"; [ \"$(id -u)\" -eq 0 ] && echo ${a[$i]} ${a[1]}$(pwd)", ""},
      // The body of a one-line "function name { ...".
      {privAll.c_str(), "function f { rm -rf /etc; }; f",
       "/etc is a critical system path and can never be deleted"},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(sub(c.script), g.root()).status), sub(c.reason));
  }
}

// The program a name runs is the one checked: a path names the system's program only when it
// leads to the same file, and a script that may change PATH, HOME or a variable that changes
// what programs do is refused in guarded mode (after every rule of the commands themselves).
TEST_F(GuardTest, CheckScriptKnowsWhichProgramRunsAndWithWhatEnvironment) {
  dir_.Write("proj/ls", "#!/bin/sh\n");
  fs::permissions(root_ / "ls", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/ls", root_ / "sysls");
  const char* priv = "EXECUTION_MODE=privileged\n";
  const std::string privRead = std::string(priv) + "ALLOW_OUTSIDE_PROJECT_READ=true\n";
  const char* unknownLs = "guarded mode: ls is not a known read-only command";
  const char* pathChange =
      "guarded mode: the script may change PATH, so the programs it runs cannot be known";
  const ScriptCase kCases[] = {
      {"", "./ls", unknownLs},
      {"", "{root}/ls -l", unknownLs},
      {"", "sub/../ls", unknownLs},
      {"", "/usr/bin/ls -l; /bin/ls", ""},
      {"", "./sysls", "guarded mode: sysls is not a known read-only command"},
      {"", "/usr/bin/ls/", "guarded mode: ls is not a known read-only command"},
      // Privileged mode runs it, with its arguments checked as an unknown program's.
      {privRead.c_str(), "./ls /etc/x",
       "modifying /etc/x (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "PATH=. ls", unknownLs},  // an assignment before a program makes it unknown
      {"", "PATH=.; ls", pathChange},
      {"", "export PATH=\"/usr/sbin:$PATH\"; ls",
       "guarded mode: export is not a known read-only command"},
      {"", "for PATH in .; do ls; done", pathChange},
      {"", "echo $((PATH=5)); ls", pathChange},
      {"", "bash -c 'read PATH; ls'", pathChange},
      {"", "HOME=sub git log", "guarded mode: git is not a known read-only command"},
      {"", "hash -p ./ls cat; cat notes.txt",
       "guarded mode: hash is not a known read-only command"},
      {"", "echo $PATH ${PATH} ${PATH:-x} $CDPATH $MANPATH", ""},
      {"", "LD_PRELOAD=/tmp/x.so ls", unknownLs},
      {"", "declare -x LESSOPEN='|sh x'; ls",
       "guarded mode: declare is not a known read-only command"},
      {"", "v=PA; declare \"${v}TH=.\"",
       "guarded mode: setting the variable ${v}TH can change what a program does"},
      {"", "bash -c 'GIT_DIR=/tmp/x git log'",
       "guarded mode: git is not a known read-only command"},
      {"", "https_proxy=http://x:1 ls", unknownLs},
      {"", "LC_ALL=C LANG=C TZ=UTC ls; n=0; read -r -p 'x: ' line; printf -v res %s x", ""},
      // The rules of the commands come first, with their own reasons.
      {"", "LD_PRELOAD=x rm y", "guarded mode: rm is not a known read-only command"},
      {priv, "LD_PRELOAD=x ls; PATH=. ls", ""},
      // A carriage return is part of the word it follows, as bash reads it.
      {"", "cat <<EOF\r\nEOF\r\nrm x\nEOF\n", "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "[[\r\nrm x\n", "guarded mode: [[\r is not a known read-only command"},
      // ".*" does not give "." and ".." in bash 5.2 (unless globskipdots is turned off).
      {"", "ls -d .*", ""},
      {"", "shopt -u globskipdots; ls -d .*",
       "guarded mode: shopt is not a known read-only command"},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(sub(c.script), g.root()).status), sub(c.reason));
  }
  EXPECT_EQ(verdictText(guard().CheckArgv({"./ls"}, root_.string()).status), unknownLs);
}

// Constructs that change nothing outside the shell, or read only metadata, are admitted in
// guarded mode; their look-alikes that read content or run something are not.
TEST_F(GuardTest, CheckScriptAdmitsHarmlessShellConstructs) {
  for (const char* link : {"lnk", "out", "dangling"}) fs::remove(root_ / link);
  const ScriptCase kCases[] = {
      {"", ":", ""},
      {"", ": ${n:=1}; true", ""},
      {"", "exec > report.txt 2>&1; ls", ""},
      {"", "exec > /etc/motd",
       "modifying /etc/motd (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "exec ls", "guarded mode: exec is not a known read-only command"},
      {"", "umask; umask -S; umask 022; umask u=rwx,g=rx,o=", ""},
      {"", "umask $M", "guarded mode: umask is not a known read-only command"},
      {"", "shopt -s nullglob; shopt -u failglob; shopt -p", ""},
      {"", "shopt -s dotglob", "guarded mode: shopt is not a known read-only command"},
      {"", "shopt -s globstar", "guarded mode: shopt is not a known read-only command"},
      {"", "echo x | tee /dev/null; tar -cf /dev/null sub", ""},
      {"", "echo x | tee /dev/null /etc/x",
       "guarded mode: tee modifies files outside PROJECT_ROOT (or its targets are unknown); use "
       "the file tools or privileged mode"},
      {"", ": ${LD_PRELOAD:=/tmp/x.so}",
       "guarded mode: setting the variable LD_PRELOAD can change what a program does"},
      // The action of a trap is checked like a script, in every place the script reaches.
      {"", "trap 'echo done' EXIT; trap - INT; trap '' HUP; trap -p", ""},
      {"", "trap 'rm -f x' EXIT", "rm deletes data and requires ALLOW_DELETE=true"},
      {"ALLOW_OUTSIDE_PROJECT_READ=true\n", "trap 'echo x > notes.txt' EXIT; cd /tmp",
       "modifying /tmp/notes.txt (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "trap 'echo \"open' EXIT",
       "guarded mode: nested shell script not analyzable (unterminated double quote)"},
      // A function defined and then called: its body is checked where each call runs.
      {"", "show() { ls -l; cat notes.txt; }; show; cd sub && show", ""},
      {"ALLOW_OUTSIDE_PROJECT_READ=true\n", "w() { echo x > out.txt; }; cd /tmp && w",
       "modifying /tmp/out.txt (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true"},
      {"", "f() { rm -f x; }; f", "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "f() { g; }; g() { ls; }; f", ""},
      {"", "f() { f; }; f",
       "shell functions call each other too deeply to check (more than 8 levels)"},
      // A name whose definition may not have run is the program of that name.
      {"", "if false; then ls() { :; }; fi; ls /etc",
       "reading /etc (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
      {"", "f() { :; }; unset -f f; f", "guarded mode: f is not a known read-only command"},
      // A body is also checked where it is defined (found by the fuzzer: a body never called
      // was admitted by guarded mode and refused by unrestricted mode).
      {"", "function f { rm *r f /; }", "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "if true; then rm() { :; }; fi; f() { rm y; }; f",
       "rm deletes data and requires ALLOW_DELETE=true"},
      {"", "f() ( ls ); f", "guarded mode: f is not a known read-only command"},
      // Metadata is not content: listing the root names init.conf without reading it.
      {"", "ls -l *; du -sh *; stat *; ls -d .*; ls -la init.conf", ""},
      {"", "cat *",
       "{root}/init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", "du -X init.conf .",
       "init.conf: init.conf contains the API credentials and is managed by the operator"},
      {"", "du --files0-from=./init.conf", "guarded mode: du is not a known read-only command"},
      {"", "ls -l /etc",
       "reading /etc (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(sub(c.script), g.root()).status), sub(c.reason));
  }
}

// Copies, moves and links into a directory write the sources' names there; archives and patches
// write the names they hold; git writes into the repository it finds.
TEST_F(GuardTest, CheckScriptFollowsWritesIntoDirectoriesArchivesAndRepositories) {
  dir_.Write("proj/sub/agent.md", "x\n");
  dir_.Write("proj/sub/init.conf", "x\n");
  dir_.Write("proj/plain/a.txt", "x\n");
  const std::string agentMd =
      "{root}/agent.md: agent.md is the agent's authority and cannot be modified by the agent";
  const std::string initConf =
      "{root}/init.conf: init.conf contains the API credentials and is managed by the operator";
  const char* del = "ALLOW_DELETE=true\n";
  const char* priv = "EXECUTION_MODE=privileged\n";
  const ScriptCase kCases[] = {
      {"", "cp sub/agent.md .", agentMd.c_str()},
      {"", "cp sub/agent.md {root}/", agentMd.c_str()},
      {priv, "cp -t . sub/init.conf", initConf.c_str()},
      {"", "mv sub/agent.md .", agentMd.c_str()},
      {"", "install -m 644 sub/agent.md .", agentMd.c_str()},
      {"", "cp -r sub/. .", agentMd.c_str()},
      {"", "rsync -a sub/ .", agentMd.c_str()},
      {"", "rsync -a sub .", ""},
      {priv, "cp sub/a* .", agentMd.c_str()},
      {"", "cp sub/keep.txt . && cp -r plain/. sub && mv sub/keep.txt sub/k2", ""},
      {"", "ln -s notes.txt sub/n; ln -s sub/keep.txt", ""},
      {"", "cd sub && ln -s agent.md ..", agentMd.c_str()},
      {"", "ln agent.md sub/x", agentMd.c_str()},
      {"", "ln init.conf sub/x", initConf.c_str()},
      {"", "cd sub && ln ../task2.md y",
       "{root}/task2.md: *.md files in PROJECT_ROOT are task instructions; the agent cannot create "
       "or modify them"},
      // Extraction may restore modes and owners (set-user-id files, devices) and its members
      // name their own targets: guarded mode refuses it, wherever it unpacks.
      {"", "tar xzf a.tgz",
       "guarded mode: tar changes system configuration and requires EXECUTION_MODE=privileged"},
      {"", "cd sub; tar -x -f a.tar -C ..",
       "guarded mode: tar changes system configuration and requires EXECUTION_MODE=privileged"},
      {"", "tar xzf a.tgz -C sub",
       "guarded mode: tar changes system configuration and requires EXECUTION_MODE=privileged"},
      {"", "unzip a.zip", "guarded mode: unzip is not a known read-only command"},
      {"", "patch -p1 < fix.diff", "guarded mode: patch is not a known read-only command"},
      {"", "unzip -l a.zip; tar czf sub/a.tgz sub", ""},
      {del, "git -C sub commit -m x", "guarded mode: git is not a known read-only command"},
  };
  for (const ScriptCase& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " / policy " + c.policy);
    Guard g = guard(c.policy);
    EXPECT_EQ(verdictText(g.CheckScript(sub(c.script), g.root()).status), sub(c.reason));
  }
  // git: the repository must be a directory .git inside the root with no work tree elsewhere.
  auto gitCommit = [&](const std::string& cwd) {
    return verdictText(guard().CheckScript("git commit -m x", cwd).status);
  };
  EXPECT_THAT(gitCommit(root_.string()), ::testing::HasSubstr("no repository inside PROJECT_ROOT"));
  fs::create_directories(root_ / ".git");
  dir_.Write("proj/.git/config", "[core]\n\tbare = false\n");
  EXPECT_EQ(gitCommit(root_.string()), "");
  EXPECT_EQ(gitCommit((root_ / "sub").string()), "");
  dir_.Write("proj/sub/.git", "gitdir: /tmp/elsewhere\n");
  EXPECT_THAT(gitCommit((root_ / "sub").string()), ::testing::HasSubstr("is not a directory"));
  dir_.Write("proj/.git/config", "[core]\n\tworktree = /etc\n");
  EXPECT_THAT(gitCommit(root_.string()), ::testing::HasSubstr("sets its work tree elsewhere"));
  // Reading verbs too run what a repository the agent may have written names.
  auto gitReads = [&](const std::string& script) {
    return verdictText(guard().CheckScript(script, root_.string()).status);
  };
  EXPECT_THAT(gitReads("git log"), ::testing::HasSubstr("config sets core.worktree"));
  dir_.Write("proj/.git/config",
             "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[remote \"origin\"]\n"
             "\turl = https://h/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
             "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
  EXPECT_EQ(gitReads("git init sub2 && git log && git status"), "");
  const std::pair<std::string, std::string> kRuns[] = {
      {"[core]\n\tfsmonitor = touch /tmp/x\n", "config sets core.fsmonitor"},
      {"[Core]\n  Pager = sh\n", "config sets core.pager"},
      {"[diff \"x\"]\n\ttextconv = sh\n", "config sets diff.*.textconv"},
      {"[filter.x]\n\tclean = sh\n", "config sets filter.*.clean"},
      {"[include]\n\tpath = ../cfg\n", "config sets include.path"},
      {"[core] hooksPath = h\n", "config sets core.hookspath"},
  };
  for (const auto& [config, want] : kRuns) {
    SCOPED_TRACE(config);
    dir_.Write("proj/.git/config", config);
    EXPECT_THAT(gitReads("git status"), ::testing::HasSubstr(want));
  }
  dir_.Write("proj/.git/config", "[core]\n\tbare = false\n");
  dir_.Write("proj/.git/hooks/post-index-change", "#!/bin/sh\n");
  EXPECT_THAT(gitReads("git status"), ::testing::HasSubstr("the hook "));
}

// A script that moves through many places and then names many files would cost the product of
// the two: such a check is refused with its own reason instead of stalling.
TEST_F(GuardTest, CheckScriptRefusesAScriptTooCostlyToCheck) {
  std::string moves;
  for (int i = 1; i <= 20; ++i) {
    fs::create_directories(root_ / ("s" + std::to_string(i)));
    moves += "(cd s" + std::to_string(i) + "; cd ..;)";
  }
  const std::string tooCostly =
      "shell script is too costly to check (its words times the directories it may be in "
      "exceed 100000)";
  // The subshells' "cd .." may start from the root itself: guarded mode refuses the parent.
  EXPECT_EQ(verdictText(guard().CheckScript(moves + " cat {1..49000}", root_.string()).status),
            sub("reading {top} (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true"));
  EXPECT_EQ(verdictText(guard("EXECUTION_MODE=unrestricted\nALLOW_OUTSIDE_PROJECT_READ=true\n")
                            .CheckScript(moves + ";cat {1..49000}", root_.string())
                            .status),
            tooCostly);
  std::string chained;
  for (int i = 1; i <= 3; ++i) chained += "cd s" + std::to_string(i) + " && cd ..; ";
  EXPECT_EQ(verdictText(guard().CheckScript(chained + "cat {1..49000}", root_.string()).status),
            tooCostly);
  // The same words in one place are checked.
  EXPECT_EQ(verdictText(guard().CheckScript("cat {1..49000}", root_.string()).status), "");
}

TEST_F(GuardTest, CheckScriptClassifiesTheWholeScript) {
  Verdict v = guard().CheckScript("ls; rm -rf x", root_.string());
  EXPECT_EQ(v.classification.program, "shell");
  ASSERT_NE(v.classification.script, nullptr);
  EXPECT_EQ(v.classification.nested.size(), 2u);
  EXPECT_THAT(RiskNames(v.classification.AllRisks()),
              ElementsAre("read-only", "read-only", "delete"));
  Verdict opaque = guard().CheckScript("echo 'open", root_.string());
  // Guarded mode refuses an opaque script before it looks at its commands.
  EXPECT_THAT(RiskNames(opaque.classification.AllRisks()), ElementsAre("unknown"));
  EXPECT_THAT(opaque.classification.script->opaque, ElementsAre("unterminated single quote"));
  // Every reason is named, those found after the first included, and the refused script's
  // commands are not kept; outside guarded mode the same script keeps them.
  std::string twice = "ls\ncase $1 in *) ;; esac\necho @(x) | cat\n";
  Verdict refused = guard().CheckScript(twice, root_.string());
  EXPECT_EQ(verdictText(refused.status),
            "guarded mode: shell construct not analyzable (case statement, "
            "extended glob pattern); use the exec tool or a simpler expression");
  EXPECT_TRUE(refused.classification.script->commands.empty());
  Verdict kept = guard("EXECUTION_MODE=unrestricted\n").CheckScript(twice, root_.string());
  EXPECT_THAT(kept.classification.script->opaque,
              ElementsAre("case statement", "extended glob pattern"));
  EXPECT_FALSE(kept.classification.script->commands.empty());
}

TEST_F(GuardTest, ToolChecksResolveTheCallLikeTheTools) {
  Guard g = guard();
  ToolCheck exec = g.CheckExecCall("ls", {"-la", "two words"}, "sub/../sub");
  EXPECT_EQ(exec.cwd, root_.string() + "/sub");
  EXPECT_THAT(exec.argv, ElementsAre("ls", "-la", "two words"));
  EXPECT_TRUE(exec.verdict.allowed());
  EXPECT_EQ(g.CheckExecCall("ls", {}, "").cwd, root_.string());
  EXPECT_EQ(g.CheckExecCall("ls", {}, "~").verdict.status.error().Message(),
            "denied by policy: reading " + home_.path().string() +
                " (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true");
  EXPECT_EQ(verdictText(g.CheckExecCall("  ", {}, "").verdict.status), "ERROR command is required");
  EXPECT_EQ(verdictText(g.CheckShellCall("\n", "").verdict.status), "ERROR script is required");
  ToolCheck shell = g.CheckShellCall("cat notes.txt", "sub");
  EXPECT_EQ(shell.cwd, root_.string() + "/sub");
  EXPECT_TRUE(shell.argv.empty());
  EXPECT_EQ(shell.verdict.classification.program, "shell");
}

TEST(ExpandBracesTest, ExpandsLikeBash) {
  const std::pair<const char*, std::vector<std::string>> kCases[] = {
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,{b,c}}", {"a", "b", "c"}},
      {"x{1..3}", {"x1", "x2", "x3"}},
      {"{05..1..2}", {"05", "03", "01"}},
      {"{a..c}", {"a", "b", "c"}},
      {"${v}", {"${v}"}},
      {"{a}", {"{a}"}},
      {"{a}{b,c}", {"{a}b", "{a}c"}},
      {"{,x}", {"", "x"}},
      {"{", {"{"}},
  };
  for (const auto& [word, want] : kCases) {
    std::vector<std::string> out;
    EXPECT_TRUE(expandBraces(word, out));
    EXPECT_EQ(out, want) << word;
  }
  std::vector<std::string> out;
  EXPECT_FALSE(
      expandBraces("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", out));
}

}  // namespace
}  // namespace tidewell::policy
