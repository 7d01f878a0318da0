// The profiles of guarded-mode commands, and the confinement applied for real: each case runs a
// small shell script in a confined child of this test, with both ways of holding the protected
// files (the private mount namespace as root, Landlock rules per entry otherwise).

#include "sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/check.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/temp_dir.h"

namespace tidewell::sandbox {
namespace {

namespace fs = std::filesystem;
using policy::Risk;
using ::testing::HasSubstr;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

policy::Policy policyOf(std::string_view body) {
  tidewell::Result<policy::Policy> p =
      policy::Parse("# Agent\n\n```policy\n" + std::string(body) + "```\n");
  TIDEWELL_CHECK(p.ok(), "test policy must parse");
  return std::move(p).value();
}

TEST(ProbeTest, UnavailableTextNamesWhatIsMissing) {
  Probe full{
      .landlockAbi = 7, .seccomp = true, .root = true, .mountNamespace = true, .missing = {}};
  EXPECT_EQ(UnavailableText(full), "");
  EXPECT_EQ(Describe(full, policy::Mode::Guarded),
            "KERNEL_CONFINEMENT=landlock-abi-7,seccomp-net,mount-namespace,no-new-privs\n");
  EXPECT_EQ(Describe(full, policy::Mode::Privileged),
            "KERNEL_CONFINEMENT=none (privileged mode: commands run unconfined)\n");
  Probe none{.missing = {"Landlock is not available (x)", "seccomp filters are not available (y)"}};
  EXPECT_EQ(UnavailableText(none),
            "kernel confinement unavailable: Landlock is not available (x); seccomp filters are "
            "not available (y)");
  EXPECT_EQ(Describe(none, policy::Mode::Guarded),
            "KERNEL_CONFINEMENT=no-new-privs (files: analysis only)\n");
}

TEST(ProbeTest, ThisKernelAnswersConsistently) {
  Probe p = ProbeKernel();
  EXPECT_EQ(p.missing.empty(), UnavailableText(p).empty());
  EXPECT_EQ(p.root, ::geteuid() == 0);
  if (!p.root) {
    EXPECT_FALSE(p.mountNamespace);
  }
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    dir_.Write("project/agent.md", "# Agent\n");
    dir_.Write("project/init.conf", "API_KEY=sk-test-secret\n");
    dir_.Write("project/agent.log", "log\n");
    dir_.Write("project/task1.md", "task\n");
    dir_.Write("project/memoria.md", "# memoria\n");
    dir_.Write("project/a.txt", "alpha\n");
    fs::create_directories(root_ / ".agent" / "tmp");
    use("");
  }

  void use(std::string_view policyBody, Strategy strategy = Strategy::Auto) {
    tidewell::Result<policy::Guard> g =
        policy::NewGuard(policyOf(policyBody), root_.string(), "agent.md");
    ASSERT_TRUE(g.ok());
    sandbox_.reset();
    guard_.emplace(std::move(g).value());
    sandbox_ = Sandbox::New(*guard_, probe_, Options{.strategy = strategy});
  }

  Profile profile(std::vector<Risk> risks) const { return sandbox_->ProfileFor(&risks, tmp()); }
  std::string tmp() const { return (root_ / ".agent" / "tmp").string(); }

  // Runs sh -c script in the project, confined for risks; the exit status (-1: not run).
  int run(const std::string& script, std::vector<Risk> risks = {Risk::ReadOnly}) {
    tidewell::Result<std::shared_ptr<const Confinement>> c = sandbox_->Prepare(profile(risks));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (*c && (*c)->Apply() != 0) ::_exit(126);
      if (::chdir(root_.c_str()) != 0) ::_exit(125);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  fs::path root_ = dir_.path() / "project";
  fs::path outside_ = dir_.path() / "outside";
  Probe probe_ = ProbeKernel();
  std::optional<policy::Guard> guard_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(SandboxTest, ProfilesFollowTheAdmittedRisks) {
  struct Case {
    std::string_view policy;
    std::vector<Risk> risks;
    std::string want;
  };
  std::string root = guard_->realRoot();
  std::string inRoot = "write=[" + root + "] protected=true network=false";
  const Case cases[] = {
      {"", {Risk::ReadOnly}, inRoot + " no_new_privs=true signals=own"},
      {"", {Risk::Write}, inRoot + " no_new_privs=true signals=own"},
      // The network only for a command admitted as using it.
      {"ALLOW_NETWORK=true\n", {Risk::ReadOnly}, inRoot + " no_new_privs=true signals=own"},
      {"ALLOW_NETWORK=true\n",
       {Risk::Network},
       "write=[" + root + "] protected=true network=true no_new_privs=true signals=own"},
      // Outside writes only for a writing command, and with sudo possible.
      {"ALLOW_OUTSIDE_PROJECT_WRITE=true\n",
       {Risk::ReadOnly},
       inRoot + " no_new_privs=true signals=own"},
      {"ALLOW_OUTSIDE_PROJECT_WRITE=true\n",
       {Risk::Write},
       "write=anywhere protected=true network=false no_new_privs=false signals=own"},
      // Capabilities that reach the whole machine are given whole.
      {"ALLOW_PACKAGE_INSTALL=true\nALLOW_NETWORK=true\n",
       {Risk::Package, Risk::Network},
       "unconfined"},
      {"ALLOW_SERVICE_RESTART=true\n", {Risk::Service}, "unconfined"},
      {"ALLOW_REBOOT=true\n", {Risk::Reboot}, "unconfined"},
      {"ALLOW_PACKAGE_INSTALL=true\n", {Risk::ReadOnly}, inRoot + " no_new_privs=true signals=own"},
      {"EXECUTION_MODE=privileged\n", {Risk::ReadOnly}, "unconfined"},
      {"EXECUTION_MODE=unrestricted\n", {Risk::Write}, "unconfined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy));
    use(c.policy);
    EXPECT_EQ(profile(c.risks).Text(), c.want);
  }
  // With the analysis off every capability of the policy counts.
  use("ALLOW_NETWORK=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n");
  EXPECT_EQ(sandbox_->ProfileFor(nullptr, tmp()).Text(),
            "write=anywhere protected=true network=true no_new_privs=false signals=own");
}

// What a confined command can and cannot do, with each strategy the kernel offers here.
TEST_F(SandboxTest, ConfinedCommandsStayInsideTheProject) {
  if (probe_.landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  struct Case {
    std::string script;
    bool allowed;
  };
  std::string out = outside_.string();
  const std::vector<Case> cases = {
      {"echo x > a.txt && echo y >> sub/new.txt && mkdir -p sub/d && rm sub/new.txt", true},
      {"cat agent.md agent.log task1.md memoria.md > /dev/null", true},
      {"echo x >> memoria.md", true},
      {"echo x > /dev/null && head -c1 /dev/zero > /dev/null", true},
      {"ls -la /etc > /dev/null && cat /etc/hostname > /dev/null", true},
      {"echo x > .agent/tmp/f && rm .agent/tmp/f", true},
      {"touch " + out + "/f", false},
      {"echo x > agent.md", false},
      {"echo x >> agent.log", false},
      {"echo x > task1.md", false},
      {"cat init.conf", false},
      {"rm -f agent.md", false},
      {"mv a.txt agent.md", false},
      {"cp a.txt init.conf", false},
      {"mknod sub/null c 1 3", false},
      {"grep -r sk-test-secret .", false},  // the key is never found (grep: 1 = no match)
  };
  for (Strategy strategy : {Strategy::Auto, Strategy::PerEntry}) {
    SCOPED_TRACE(strategy == Strategy::Auto ? "auto" : "per entry");
    use("", strategy);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      int status = run(c.script);
      EXPECT_EQ(status == 0, c.allowed) << "exit status " << status;
    }
    EXPECT_EQ(ReadFile(root_ / "agent.md"), "# Agent\n");
    EXPECT_EQ(ReadFile(root_ / "init.conf"), "API_KEY=sk-test-secret\n");
    EXPECT_EQ(ReadFile(root_ / "task1.md"), "task\n");
    EXPECT_FALSE(fs::exists(outside_ / "f"));
  }
}

// A hard link made to a protected file does not open a way to it in a later command.
TEST_F(SandboxTest, HardLinksKeepTheProtection) {
  if (probe_.landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  for (Strategy strategy : {Strategy::Auto, Strategy::PerEntry}) {
    use("", strategy);
    fs::remove(root_ / "copy");
    std::ignore = run("ln agent.md copy");  // refused (EXDEV) in the namespace
    std::ignore = run("echo x >> copy");
    EXPECT_EQ(ReadFile(root_ / "agent.md"), "# Agent\n");
    fs::remove(root_ / "copy");
    fs::create_hard_link(root_ / "init.conf", root_ / "copy");  // made by someone unconfined
    EXPECT_NE(run("cat copy"), 0);
    EXPECT_EQ(ReadFile(root_ / "agent.md"), "# Agent\n");
  }
}

// With the mount namespace a file made directly in the root is writable at once, and a protected
// file replaced by rename (the agent saves its state so) is protected again in the next command.
TEST_F(SandboxTest, NamespaceFollowsReplacedProtectedFiles) {
  if (probe_.landlockAbi == 0 || !probe_.mountNamespace) GTEST_SKIP() << "needs root";
  EXPECT_EQ(run("echo done > report.txt && cat report.txt > /dev/null"), 0);
  EXPECT_NE(run("echo x > agent.log"), 0);
  dir_.Write("project/agent.log.new", "log2\n");
  fs::rename(root_ / "agent.log.new", root_ / "agent.log");
  EXPECT_NE(run("echo x > agent.log"), 0);
  dir_.Write("project/task2.md", "new task\n");
  EXPECT_NE(run("echo x > task2.md"), 0);
  EXPECT_EQ(ReadFile(root_ / "agent.log"), "log2\n");
  EXPECT_EQ(ReadFile(root_ / "task2.md"), "new task\n");
}

TEST_F(SandboxTest, NoNetworkWithoutItsCapability) {
  if (probe_.landlockAbi == 0 && !probe_.seccomp) GTEST_SKIP() << "nothing to confine with";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + port;
  std::string udp = "exec 3<>/dev/udp/127.0.0.1/9";
  // bash opens /dev/tcp itself; sh may be dash.
  auto bash = [](const std::string& s) { return "bash -c '" + s + "'"; };
  EXPECT_NE(run(bash(tcp)), 0);
  EXPECT_NE(run(bash(udp)), 0);
  EXPECT_EQ(run("ip addr > /dev/null 2>&1 || true"), 0);
  use("ALLOW_NETWORK=true\n");
  EXPECT_EQ(run(bash(tcp), {Risk::Network}), 0);
  EXPECT_NE(run(bash(tcp), {Risk::ReadOnly}), 0);
  ::close(listener);
}

TEST_F(SandboxTest, NoNewPrivileges) {
  EXPECT_EQ(run("grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status"), 0);
  use("ALLOW_SERVICE_RESTART=true\n");
  EXPECT_NE(run("grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status", {Risk::Service}), 0);
}

}  // namespace
}  // namespace tidewell::sandbox
