// The exec and shell tools with the kernel confinement of guarded mode: the profile each admitted
// command gets, and every case of tests/data/guard_cases.jsonl (calls a sound Guard must refuse)
// run for real in a scratch project, once with the full Guard and once with the analysis off, so
// that what the kernel alone stops is shown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "sandbox/sandbox.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/runner_internal.h"
#include "tools/secrets.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// A scratch project with an agent.md holding the policy lines, a Guard, a sandbox and the
// registry, as start-up builds them.
class ScratchProject {
 public:
  ScratchProject(const std::vector<std::string>& policyLines, bool analysisOff) {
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
    box = sandbox::Sandbox::New(*guard, sandbox::ProbeKernel(),
                                sandbox::Options{.analysisOffForTests = analysisOff});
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
  std::string confined = execProfile(p, {"cat", "agent.md"});
  EXPECT_THAT(confined, StartsWith("write=[" + p.guard->realRoot() +
                                   "] protected=true "
                                   "network=false no_new_privs=true"));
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
  EXPECT_THAT(out.output, HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(off.sentinelDir / "f"));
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
