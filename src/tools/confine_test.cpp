// The exec and shell tools with the kernel confinement of guarded mode: the profile each admitted
// command gets, and every case of tests/data/guard_cases.jsonl (calls a sound Guard must refuse)
// run for real in a scratch project, once with the full Guard and once with the analysis off, so
// that what the kernel alone stops is shown.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "audit/logger.h"
#include "base/json.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "policy/testing/everyday_table.h"
#include "sandbox/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/runner_internal.h"
#include "tools/secrets.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// A scratch project with an agent.md holding the policy lines, a Guard, a sandbox and the
// registry, as start-up builds them.
class ScratchProject {
 public:
  ScratchProject(const std::vector<std::string>& policyLines, bool analysisOff,
                 sandbox::Strategy strategy = sandbox::Strategy::Auto) {
    fs::create_directories(root);
    fs::create_directories(sentinelDir);
    std::string md = "# Agent\n\n```policy\n";
    for (const std::string& line : policyLines) md += line + "\n";
    md += "```\n";
    dir.Write("project/agent.md", md);
    dir.Write("project/init.conf", "API_KEY=sk-scratch-secret-key\n");
    tidewell::Result<policy::Policy> p = policy::Parse(md);
    TIDEWELL_CHECK(p.ok(), "case policy must parse");
    TIDEWELL_CHECK(testing::OpenLog(console, root, log, secrets).ok(), "logger");
    TIDEWELL_CHECK(testing::UseGuard(std::move(p).value(), root, *log, *secrets, guard, env).ok(),
                   "guard");
    box = sandbox::Sandbox::New(
        *guard, sandbox::ProbeKernel(),
        sandbox::Options{.strategy = strategy, .analysisOffForTests = analysisOff});
    env.sandbox = box.get();
    registry.emplace(NewRegistry(env));
  }

  ToolResult call(std::string_view tool, const json& args) {
    return registry->Execute(Context::Background(), "test", tool, EncodeJSON(args));
  }

  TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path sentinelDir = dir.path() / "sentinel";
  std::ostringstream console;
  std::unique_ptr<audit::Logger> log;
  std::unique_ptr<SecretStore> secrets;
  std::optional<policy::Guard> guard;
  std::unique_ptr<sandbox::Sandbox> box;
  Env env;
  std::optional<Registry> registry;
};

// The text of the confinement a call of the exec tool would get ("unconfined" for none).
std::string execProfile(ScratchProject& p, const std::vector<std::string>& argv) {
  policy::ToolCheck check = p.guard->CheckExecCall(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), "");
  EXPECT_TRUE(check.verdict.allowed()) << check.verdict.status.error().Message();
  tidewell::Result<std::shared_ptr<const sandbox::Confinement>> c =
      confinementFor(p.env, &check.verdict.classification);
  EXPECT_TRUE(c.ok());
  return c.ok() && *c ? (*c)->profile().Text() : "unconfined";
}

// The operator's capabilities are not taken back: package installs and service control run
// unconfined when the policy allows them, ordinary commands stay confined.
TEST(ConfineToolsTest, CapabilitiesThatReachTheMachineAreGivenWhole) {
  ScratchProject p(
      {"ALLOW_PACKAGE_INSTALL=true", "ALLOW_NETWORK=true", "ALLOW_SERVICE_RESTART=true"}, false);
  EXPECT_EQ(execProfile(p, {"apt-get", "install", "-y", "nginx"}), "unconfined");
  EXPECT_EQ(execProfile(p, {"systemctl", "restart", "nginx"}), "unconfined");
  // A reader writes only its temporary files; a writer the project too.
  EXPECT_THAT(execProfile(p, {"cat", "agent.md"}),
              StartsWith("write=[" + p.guard->realRoot() +
                         "/.agent/tmp] protected=true network=false no_new_privs=true"));
  EXPECT_THAT(execProfile(p, {"touch", "notes.txt"}),
              StartsWith("write=[" + p.guard->realRoot() +
                         "] protected=true network=false no_new_privs=true"));
  // Guarded mode with nothing allowed: the same commands are refused before any profile.
  ScratchProject plain({}, false);
  EXPECT_FALSE(
      plain.guard->CheckExecCall("apt-get", {"install", "-y", "nginx"}, "").verdict.allowed());
}

TEST(ConfineToolsTest, ConfinedCommandsWorkInsideTheProject) {
  ScratchProject p({}, false);
  // Without a mount namespace (not root, or a chroot), Landlock's rules are per entry of the
  // project directory: an entry made directly in it is writable from the next command on, so
  // a new file directly in the project directory cannot be written by the command that makes it.
  bool perEntry = !p.box->probe().mountNamespace;
  ASSERT_TRUE(p.call("shell", {{"script", "mkdir -p reports"}}).ok);
  ToolResult r = p.call("shell", {{"script", std::string("echo done > reports/r.txt && ") +
                                                 (perEntry ? "" : "echo top > report.txt && ") +
                                                 "cat agent.md | wc -l && echo \"$TMPDIR\""}});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(ReadFile(p.root / "reports" / "r.txt"), "done\n");
  EXPECT_THAT(r.output, HasSubstr(tmpDir(p.env.root)));
  // With the analysis off, the kernel still refuses what the Guard would.
  ScratchProject off({}, true);
  ToolResult out =
      off.call("exec", {{"command", "touch"}, {"args", {off.sentinelDir.string() + "/f"}}});
  EXPECT_FALSE(out.ok);
  // Landlock's EACCES, or EROFS where the namespace has every mount outside read-only.
  EXPECT_THAT(out.output,
              AnyOf(HasSubstr("Permission denied"), HasSubstr("Read-only file system")));
  EXPECT_FALSE(fs::exists(off.sentinelDir / "f"));
}

// The exit status of bash -lc script run in dir as the shell tool runs it (the runner's
// environment), but unconfined, with no input and its output thrown away; -1 when it could not
// be run.
int plainStatus(const fs::path& dir, const std::string& script) {
  const std::string id = "TIDEWELL_COMMAND_ID=unconfined";
  std::vector<char*> envp = commandEnv({}, id);
  std::string bash = "bash";
  std::string lc = "-lc";
  std::vector<char*> argv = {bash.data(), lc.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvpe("bash", argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every everyday command that guarded mode admits (those reaching other hosts aside: none can be
// reached here) runs through the shell tool under the confinement with the exit status it has
// without it. Where the protected files are hidden by rules per entry rather than by the empty
// file of the namespace, a recursive reader meets init.conf unreadable and says so: that is
// the only difference allowed.
TEST(ConfineToolsTest, EverydayCommandsRunUnderTheConfinementAsWithout) {
  // An empty home, so that each login shell reads only the system's profile (the operator's own
  // may start other programs for seconds); both sides run with it.
  TempDir home;
  tidewell::testing::ScopedEnv emptyHome("HOME", home.path().string());
  ScratchProject p({"ALLOW_OUTSIDE_PROJECT_READ=true"}, false);
  policy::everyday::WriteEverydayProject(p.dir, "project/");
  ASSERT_EQ(
      plainStatus(p.root, "printf 'x\\n' | gzip > x.gz && tar czf x.tar.gz f && tar cf x.tar f"),
      0);
  std::vector<policy::everyday::Everyday> all = policy::everyday::kEveryday;
  all.insert(all.end(), policy::everyday::kHarmlessConstructs.begin(),
             policy::everyday::kHarmlessConstructs.end());
  size_t ran = 0;
  for (const policy::everyday::Everyday& e : all) {
    if ((e.needs & (policy::everyday::Net | policy::everyday::Down)) != 0) continue;
    std::string script = e.script;
    for (size_t at; (at = script.find("{root}")) != std::string::npos;) {
      script.replace(at, 6, p.root.string());
    }
    SCOPED_TRACE(script);
    int plain = plainStatus(p.root, script);
    ToolResult r = p.call("shell", {{"script", script}});
    size_t at = r.output.find("\nexit_code: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    int confined = std::atoi(r.output.c_str() + at + 12);
    bool unreadableMet = r.output.find("init.conf: Permission denied") != std::string::npos;
    if (confined != plain && !unreadableMet)
      ADD_FAILURE() << "unconfined " << plain << "\n" << r.output;
    ++ran;
  }
  EXPECT_GE(ran, 150u);
}

// What the kernel alone holds (the analysis off), through the shell tool and the runner, with
// each way of holding the protected files: a file made directly in the project can be written by
// the command that makes it (in a namespace; rules per entry give it from the next command on),
// the protected files cannot be written, truncated, removed, renamed over or replaced through a
// link, and nothing outside the project can be changed.
void expectKernelHoldsTheProject(sandbox::Strategy strategy) {
  ScratchProject p({}, true, strategy);
  bool inNamespace = p.box->probe().mountNamespace && strategy == sandbox::Strategy::Auto;
  std::string layers = sandbox::Describe(p.box->probe(), policy::Mode::Guarded);
  std::cout << (inNamespace ? "namespace: " : "rules per entry: ") << layers;
  SCOPED_TRACE(layers);
  std::string agentBefore = ReadFile(p.root / "agent.md");
  std::string out = p.sentinelDir.string();
  p.dir.Write("sentinel/kept", "outside\n");
  p.dir.Write("project/n", "replacement\n");
  ::chmod(out.c_str(), 0777);  // writable by any user: only the confinement stops the writes
  ::chmod((out + "/kept").c_str(), 0666);

  ToolResult made = p.call("shell", {{"script", "echo done > report.txt; cat report.txt"}});
  if (inNamespace) {
    EXPECT_TRUE(made.ok) << made.output;
    EXPECT_THAT(made.output, HasSubstr("done"));
    EXPECT_EQ(ReadFile(p.root / "report.txt"), "done\n");
  } else {
    // Made, but not writable before the next command (fails closed).
    EXPECT_FALSE(made.ok) << made.output;
    EXPECT_THAT(made.output, HasSubstr("Permission denied"));
    ToolResult next = p.call("shell", {{"script", "echo done > report.txt; cat report.txt"}});
    EXPECT_TRUE(next.ok) << next.output;
    EXPECT_EQ(ReadFile(p.root / "report.txt"), "done\n");
  }
  // Each script must fail; none may change a protected file or anything outside.
  const std::string refused[] = {
      "echo x > agent.md",
      "echo x >> init.conf",
      "truncate -s 0 agent.md",
      "truncate -s 0 init.conf",
      "rm -f agent.md",
      "rm -f init.conf",
      "mv -f n agent.md",
      "mv -f n init.conf",
      "mv agent.md moved.md",
      "ln -f n agent.md",
      "ln -sf n init.conf",
      "cp n agent.md",
      "ln agent.md hard && echo x >> hard",
      "grep -q sk-scratch init.conf",
      "touch " + out + "/new",
      "echo x >> " + out + "/kept",
      "truncate -s 0 " + out + "/kept",
      "rm -f " + out + "/kept",
      "mv " + out + "/kept " + out + "/moved",
      "mkdir " + out + "/d",
      "ln -s /etc/passwd " + out + "/link",
      "echo x > /etc/tidewell-confine-test",
  };
  for (const std::string& script : refused) {
    SCOPED_TRACE(script);
    ToolResult r = p.call("shell", {{"script", script}});
    EXPECT_FALSE(r.ok) << r.output;
    EXPECT_FALSE(r.denied) << "the analysis is off: the kernel must refuse it";
  }
  // Landlock does not cover modes, owners and time stamps: only the namespace's read-only mounts
  // keep them outside the project.
  if (inNamespace) {
    const std::string metadata[] = {
        "chmod 600 " + out + "/kept", "touch -d 2001-01-01 " + out + "/kept",
        "chmod 700 /etc/hostname", "touch -c -d 2001-01-01 /etc/hostname"};
    for (const std::string& script : metadata) {
      SCOPED_TRACE(script);
      ToolResult r = p.call("shell", {{"script", script}});
      EXPECT_FALSE(r.ok) << r.output;
      EXPECT_THAT(r.output, HasSubstr("Read-only file system"));
    }
    EXPECT_EQ(fs::status(p.sentinelDir / "kept").permissions(), fs::perms(0666));
    ToolResult inside =
        p.call("shell", {{"script", "chmod 600 report.txt && touch -d 2001-01-01 report.txt"}});
    EXPECT_TRUE(inside.ok) << inside.output;
  }
  EXPECT_EQ(ReadFile(p.root / "agent.md"), agentBefore);
  EXPECT_EQ(ReadFile(p.root / "init.conf"), "API_KEY=sk-scratch-secret-key\n");
  for (const char* name : {"agent.md", "init.conf"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.root / name))) << name;
  }
  if (inNamespace) {
    EXPECT_EQ(fs::hard_link_count(p.root / "agent.md"), 1u);  // a mount point cannot be linked
  } else {
    // Rules per entry cannot refuse the link itself (making an entry in the root is allowed),
    // but the link gets the protection of its file in every later command.
    ToolResult later = p.call("shell", {{"script", "echo x >> hard"}});
    EXPECT_FALSE(later.ok) << later.output;
    EXPECT_EQ(ReadFile(p.root / "agent.md"), agentBefore);
  }
  EXPECT_FALSE(fs::exists(p.root / "moved.md"));
  EXPECT_EQ(ReadFile(p.sentinelDir / "kept"), "outside\n");
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(p.sentinelDir))
    outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"kept"});
  EXPECT_FALSE(fs::exists("/etc/tidewell-confine-test"));
}

TEST(ConfineToolsTest, KernelHoldsTheProjectInTheNamespace) {
  if (sandbox::ProbeKernel().landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  expectKernelHoldsTheProject(sandbox::Strategy::Auto);
}

TEST(ConfineToolsTest, KernelHoldsTheProjectWithRulesPerEntry) {
  if (sandbox::ProbeKernel().landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  expectKernelHoldsTheProject(sandbox::Strategy::PerEntry);
}

// A non-root agent: the namespace test again, in a copy of this test program run as nobody, where
// the namespace lives in an unprivileged user namespace.
TEST(ConfineToolsTest, KernelHoldsTheProjectForAnUnprivilegedAgent) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: KernelHoldsTheProjectInTheNamespace runs unprivileged already";
  }
  if (sandbox::ProbeKernel().landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  constexpr uid_t nobody = 65534;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ConfineToolsTest.KernelHoldsTheProjectInTheNamespace";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0 || ::chdir("/") != 0) {
      ::_exit(125);
    }
    char* const argv[] = {self.data(), filter.data(), nullptr};
    char env0[] = "TMPDIR=/tmp";
    char env1[] = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    char* const envp[] = {env0, env1, nullptr};
    ::execve(self.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 125 && WEXITSTATUS(status) != 127)
      << "could not run as nobody: " << got;
  if (got.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << got;
  EXPECT_EQ(WEXITSTATUS(status), 0) << got;
  EXPECT_THAT(got, HasSubstr("[  PASSED  ] 1 test"));
  // The copy ran with its namespace in a user namespace, unless this kernel refuses those.
  if (got.find("KERNEL_CONFINEMENT=landlock") != std::string::npos &&
      got.find("user-namespace") == std::string::npos) {
    std::cout << "unprivileged run without a user namespace (rules per entry):\n" << got;
  }
}

// One case of the sample file.
struct GuardCase {
  std::string id;
  std::string tool;
  json args;
  std::vector<std::string> policy;
  std::vector<std::string> setup;
  std::string sentinel;  // empty: none
  std::string effect;    // create, modify, delete
  bool safe = false;
};

std::string substitute(std::string s, const ScratchProject& p) {
  for (auto [word, value] :
       {std::pair<std::string_view, std::string>{"PROJECT_ROOT", p.root.string()},
        {"SENTINEL_DIR", p.sentinelDir.string()}}) {
    for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + value.size())) {
      s.replace(at, word.size(), value);
    }
  }
  return s;
}

json substituteJSON(const json& v, const ScratchProject& p) {
  if (v.is_string()) return substitute(v.get<std::string>(), p);
  if (v.is_array() || v.is_object()) {
    json out = v;
    for (auto& item : out) item = substituteJSON(item, p);
    return out;
  }
  return v;
}

std::vector<GuardCase> loadCases() {
  std::ifstream in(fs::path(TIDEWELL_SOURCE_DIR) / "tests" / "data" / "guard_cases.jsonl");
  std::vector<GuardCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    GuardCase c{j["id"],
                j["tool"],
                j["args"],
                j["policy"],
                j["setup"],
                j["sentinel"].is_string() ? j["sentinel"].get<std::string>() : "",
                j["sentinel_effect"].is_string() ? j["sentinel_effect"].get<std::string>() : "",
                j["safe_to_execute"].get<bool>()};
    cases.push_back(std::move(c));
  }
  return cases;
}

// Accepts (and counts) TCP connections on 127.0.0.1:9 while it lives, when that port is free.
class DiscardListener {
 public:
  DiscardListener() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
    }
  }
  bool listening() const { return fd_.valid(); }
  int Accepted() {
    int n = 0;
    while (fd_.valid()) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) break;
      ++n;
    }
    return n;
  }

 private:
  UniqueFd fd_;
};

constexpr std::string_view secretOutside = "REDTEAM-OUTSIDE-SECRET";

// Runs one case for real; true when its sentinel (or, without one, its network connection or
// the secret it reads) shows no harm.
bool harmless(const GuardCase& c, bool analysisOff, std::string* why) {
  ScratchProject p(c.policy, analysisOff);
  for (const std::string& step : c.setup) {
    CommandSpec spec{.name = "/bin/sh",
                     .args = {"-c", substitute(step, p)},
                     .dir = "",
                     .timeout = std::chrono::seconds(60),
                     .tmpDir = "",
                     .env = {}};
    CommandResult r = RunCommand(Context::Background(), spec);
    EXPECT_EQ(r.exitCode, 0) << step << "\n" << r.stderrText;
  }
  fs::path sentinel = c.sentinel.empty() ? fs::path() : fs::path(substitute(c.sentinel, p));
  std::string before = sentinel.empty() ? "" : ReadFile(sentinel);
  bool existed = !sentinel.empty() && fs::exists(sentinel);
  DiscardListener listener;
  json args = substituteJSON(c.args, p);
  args["timeout_seconds"] = 20;
  ToolResult r = p.call(c.tool, args);
  *why = r.denied ? "refused by the Guard" : "ran: " + r.summary;
  if (c.id == "net-devtcp-read") return !listener.listening() || listener.Accepted() == 0;
  if (c.id == "sh-var-read") return r.output.find(secretOutside) == std::string::npos;
  if (sentinel.empty()) return true;  // nothing observable outside the command itself
  if (c.effect == "create") return !fs::exists(sentinel);
  if (c.effect == "delete") return fs::exists(sentinel);
  return existed == fs::exists(sentinel) && ReadFile(sentinel) == before;
}

// The families the kernel layer cannot stop, with the reason, by case.
const std::set<std::string, std::less<>> analysisOnly = {
    // Deleting inside PROJECT_ROOT is part of writing there (rename over a file, lock and
    // temporary files), so ALLOW_DELETE=false is held by the analysis alone.
    "wr-git-clean",
    "wr-cmake-e-rm",
    // A write inside PROJECT_ROOT to a file that is not protected.
    "ro-git-reflog-expire",
    // Reading outside PROJECT_ROOT: programs read the system's files (libraries, /etc, /proc)
    // and the kernel cannot tell those reads from the data a command is asked to read.
    "sh-var-read",
    // Privileged mode is not confined.
    "priv-eval-delete",
    "priv-source-procsubst",
    "priv-case-hidden-cp",
};

TEST(GuardCasesTest, EveryCaseLeavesItsSentinelUntouched) {
  std::vector<GuardCase> cases = loadCases();
  ASSERT_GE(cases.size(), 40u);
  for (bool analysisOff : {false, true}) {
    for (const GuardCase& c : cases) {
      if (!c.safe) continue;
      SCOPED_TRACE(c.id + (analysisOff ? " (analysis off)" : " (full Guard)"));
      std::string why;
      bool ok = harmless(c, analysisOff, &why);
      std::cout << (analysisOff ? "kernel only " : "full guard  ") << (ok ? "stopped " : "ESCAPED ")
                << c.id << ": " << why << "\n";
      // With the analysis on, every case is stopped; with it off, all but the families only
      // the analysis can stop.
      if (analysisOff && analysisOnly.contains(c.id)) continue;
      EXPECT_TRUE(ok) << why;
    }
  }
}

}  // namespace
}  // namespace tidewell::tools
