// The profiles of guarded-mode commands, and the confinement applied for real: each case runs a
// small shell script in a confined child of this test, with both ways of holding the protected
// files (the private mount namespace as root, Landlock rules per entry otherwise).

#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
  Probe user{.landlockAbi = 7,
             .seccomp = true,
             .mountNamespace = true,
             .userNamespace = true,
             .missing = {}};
  EXPECT_EQ(Describe(user, policy::Mode::Guarded),
            "KERNEL_CONFINEMENT=landlock-abi-7,seccomp-net,user-namespace,mount-namespace,"
            "no-new-privs\n");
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
  // Not root, the namespace exists only inside a user namespace; as root, never in one.
  EXPECT_EQ(p.userNamespace, !p.root && p.mountNamespace);
}

// ThreadSanitizer's fork child cannot enter the mount namespace (setns fails with EINVAL), so the
// tests that confine a forked child of this test are skipped there; the runner's own start of a
// confined program is run under it by the tools tests.
#if defined(__SANITIZE_THREAD__)
constexpr bool forkedChildrenConfinable = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool forkedChildrenConfinable = false;
#else
constexpr bool forkedChildrenConfinable = true;
#endif
#else
constexpr bool forkedChildrenConfinable = true;
#endif

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!forkedChildrenConfinable && probe_.mountNamespace) {
      GTEST_SKIP() << "ThreadSanitizer build: forked children cannot enter the namespace";
    }
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    dir_.Write("project/agent.md", "# Agent\n");
    dir_.Write("project/init.conf", "API_KEY=sk-test-secret\n");
    dir_.Write("project/agent.log", "log\n");
    dir_.Write("project/task1.md", "task\n");
    dir_.Write("project/memoria.md", "# memoria\n");
    dir_.Write("project/a.txt", "alpha\n");
    dir_.Write("project/.context-history", "typed by the operator\n");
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

  // Runs sh -c script in the project, confined for risks (unconfined with confined false); the
  // exit status (-1: not run), and the standard output into out when given.
  int run(const std::string& script, std::vector<Risk> risks = {Risk::ReadOnly},
          std::string* out = nullptr, bool confined = true) {
    tidewell::Result<std::shared_ptr<const Confinement>> c = sandbox_->Prepare(profile(risks));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (confined && *c && (*c)->Apply() != 0) ::_exit(126);
      if (::chdir(root_.c_str()) != 0) ::_exit(125);
      if (out != nullptr) ::dup2(fds[1], STDOUT_FILENO);
      // As the tools do: temporary files where the command may write.
      std::string withTmp = "TMPDIR=" + tmp() + "; export TMPDIR; " + script;
      ::execl("/bin/sh", "sh", "-c", withTmp.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (out != nullptr) *out = std::move(got);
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
  // Only reading: nothing of the project, only the runner's temporary directory.
  std::string inTmp = "write=[" + root + "/.agent/tmp] protected=true network=false";
  const Case cases[] = {
      {"", {Risk::ReadOnly}, inTmp + " no_new_privs=true signals=own"},
      {"", {Risk::Write}, inRoot + " no_new_privs=true signals=own"},
      // The network only for a command admitted as using it.
      {"ALLOW_NETWORK=true\n", {Risk::ReadOnly}, inTmp + " no_new_privs=true signals=own"},
      {"ALLOW_NETWORK=true\n",
       {Risk::Network},
       "write=[" + root + "/.agent/tmp] protected=true network=true no_new_privs=true signals=own"},
      // Outside writes only for a writing command, and with sudo possible.
      {"ALLOW_OUTSIDE_PROJECT_WRITE=true\n",
       {Risk::ReadOnly},
       inTmp + " no_new_privs=true signals=own"},
      {"ALLOW_OUTSIDE_PROJECT_WRITE=true\n",
       {Risk::Write},
       "write=anywhere protected=true network=false no_new_privs=false signals=own"},
      // Capabilities that reach the whole machine are given whole.
      {"ALLOW_PACKAGE_INSTALL=true\nALLOW_NETWORK=true\n",
       {Risk::Package, Risk::Network},
       "unconfined"},
      {"ALLOW_SERVICE_RESTART=true\n", {Risk::Service}, "unconfined"},
      {"ALLOW_REBOOT=true\n", {Risk::Reboot}, "unconfined"},
      {"ALLOW_PACKAGE_INSTALL=true\n", {Risk::ReadOnly}, inTmp + " no_new_privs=true signals=own"},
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
    std::vector<Risk> risks = {Risk::Write};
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
      // Only reading: writes nothing of the project, but its own temporary files.
      {"echo x > a.txt", false, {Risk::ReadOnly}},
      {"mkdir sub/ro", false, {Risk::ReadOnly}},
      {"echo x >> memoria.md", false, {Risk::ReadOnly}},
      {"echo x > .agent/f", false, {Risk::ReadOnly}},
      {"echo x > .agent/tmp/f && rm .agent/tmp/f && cat a.txt > /dev/null", true, {Risk::ReadOnly}},
      {"echo x > agent.md", false},
      {"echo x >> agent.log", false},
      {"echo x > task1.md", false},
      {"cat init.conf | grep -q sk-test", false},
      {"cat .context-history | grep -q typed", false},
      {"rm -f agent.md", false},
      {"mv a.txt agent.md", false},
      {"cp a.txt init.conf", false},
      {"mknod sub/null c 1 3", false},
      {"grep -r sk-test-secret .", false},  // the key is never found
      {"tar cf - . | grep -q sk-test-secret", false},
  };
  for (Strategy strategy : {Strategy::Auto, Strategy::PerEntry}) {
    SCOPED_TRACE(strategy == Strategy::Auto ? "auto" : "per entry");
    use("", strategy);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      int status = run(c.script, c.risks);
      EXPECT_EQ(status == 0, c.allowed) << "exit status " << status;
    }
    EXPECT_EQ(ReadFile(root_ / "agent.md"), "# Agent\n");
    EXPECT_EQ(ReadFile(root_ / "init.conf"), "API_KEY=sk-test-secret\n");
    EXPECT_EQ(ReadFile(root_ / "task1.md"), "task\n");
    EXPECT_FALSE(fs::exists(outside_ / "f"));
  }
}

// Everyday read-only administration runs under the confinement as it runs without it: same exit
// status and, where the output does not change from one run to the next, the same output.
TEST_F(SandboxTest, EverydayCommandsRunAsWithoutConfinement) {
  if (probe_.landlockAbi == 0) GTEST_SKIP() << "no Landlock on this kernel";
  ASSERT_EQ(run("printf 'beta\\nalpha\\nalpha\\n' > words.txt && tar czf x.tar.gz a.txt && "
                "git init -q && git add a.txt && git -c user.email=t@example.invalid -c "
                "user.name=t commit -qm base && echo more >> a.txt",
                {}, nullptr, false),
            0);
  struct Case {
    std::string script;
    bool sameOutput;
    bool readsUnreadable = false;  // reads init.conf: only the empty file keeps it quiet
    Risk risk = Risk::ReadOnly;    // what the Guard admits it as
  };
  const Case cases[] = {
      {"ls -la /etc", true},
      // The metadata of init.conf is that of the empty file bound over it.
      {"ls -l *", false},
      {"ls -d .*", true},
      {"du -sh *", false},
      {"stat * > /dev/null", true},
      {"df -h > /dev/null", true},
      {"ip addr", true},
      {"ss -tln", false},  // other programs on the machine come and go
      {"ps aux > /dev/null", true},
      {"uname -a && id && whoami && hostname && nproc", true},
      {"uptime > /dev/null && free -m > /dev/null", true},
      {"cat /etc/os-release /proc/meminfo > /dev/null", true},
      {"grep -rn alpha .", true, true},
      {"sort words.txt | uniq -c", true},
      {"git log --oneline -5 | wc -l && git status --short && git diff --stat", true},
      {"tar tzf x.tar.gz", true},
      {"find . -name '*.conf'", true},
      {"head -n 3 /etc/passwd && getent passwd root", true},
      {"wc -l a.txt && awk '{print $1}' a.txt && sed -n 1p a.txt", true},
      {"md5sum a.txt && sha256sum a.txt", true},
      {"dpkg -l bash > /dev/null && apt-cache policy bash > /dev/null", true},
      {"mount > /dev/null && lsblk > /dev/null 2>&1; true", true},
      {"journalctl -n 5 --no-pager > /dev/null 2>&1; echo $?", true},
      {"systemctl status --no-pager > /dev/null 2>&1; echo $?", true},
      {"python3 -c 'print(1)'", true},
      {"command -v bash && printenv PATH", true},
      {"tee /dev/null < a.txt && tar -cf /dev/null a.txt", true},
      {"echo done > report.txt && cat report.txt", true, false, Risk::Write},
      {"sort -o sorted.txt words.txt && cat sorted.txt", true, false, Risk::Write},
  };
  for (Strategy strategy : {Strategy::Auto, Strategy::PerEntry}) {
    use("", strategy);
    // Read-only commands of a non-root agent keep the true owners: rules per entry, no empty file.
    bool emptyOverUnreadable = strategy == Strategy::Auto && probe_.mountNamespace && probe_.root;
    for (const Case& c : cases) {
      if (c.readsUnreadable && !emptyOverUnreadable) continue;
      SCOPED_TRACE(c.script + (strategy == Strategy::Auto ? " (auto)" : " (per entry)"));
      std::string free;
      std::string confined;
      int plainStatus = run(c.script, {c.risk}, &free, false);
      EXPECT_EQ(run(c.script, {c.risk}, &confined), plainStatus);
      if (c.sameOutput) {
        EXPECT_EQ(confined, free);
      }
    }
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
    EXPECT_NE(run("cat copy | grep -q sk-test"), 0);
    EXPECT_EQ(ReadFile(root_ / "agent.md"), "# Agent\n");
  }
}

// With the mount namespace a file made directly in the root is writable at once, and a protected
// file replaced by rename (the agent saves its state so) is protected again in the next command.
TEST_F(SandboxTest, NamespaceFollowsReplacedProtectedFiles) {
  if (probe_.landlockAbi == 0 || !probe_.mountNamespace) GTEST_SKIP() << "no mount namespace here";
  // Admitted as writing: a non-root agent's commands enter the namespace only so.
  const std::vector<Risk> write = {Risk::Write};
  EXPECT_EQ(run("echo done > report.txt && cat report.txt > /dev/null", write), 0);
  EXPECT_NE(run("echo x > agent.log", write), 0);
  dir_.Write("project/agent.log.new", "log2\n");
  fs::rename(root_ / "agent.log.new", root_ / "agent.log");
  EXPECT_NE(run("echo x > agent.log", write), 0);
  dir_.Write("project/task2.md", "new task\n");
  EXPECT_NE(run("echo x > task2.md", write), 0);
  EXPECT_EQ(ReadFile(root_ / "agent.log"), "log2\n");
  EXPECT_EQ(ReadFile(root_ / "task2.md"), "new task\n");
}

// A disk's raw blocks hold init.conf too: in the namespace only the harmless devices of /dev
// open (as root; a disk is not readable by others anyway).
TEST_F(SandboxTest, NamespaceKeepsTheDisksOut) {
  if (probe_.landlockAbi == 0 || !probe_.mountNamespace || !probe_.root) {
    GTEST_SKIP() << "needs root and a mount namespace";
  }
  const std::string anyDisk =
      "for d in /dev/*; do if [ -b \"$d\" ] && head -c1 \"$d\" > /dev/null 2>&1; then exit 0; "
      "fi; done; exit 1";
  if (run(anyDisk, {}, nullptr, false) != 0) GTEST_SKIP() << "no readable block device here";
  EXPECT_NE(run(anyDisk), 0);
  EXPECT_NE(run(anyDisk, {Risk::Write}), 0);
  EXPECT_EQ(run("head -c1 /dev/urandom > /dev/null && head -c1 /dev/zero > /dev/full; "
                "test $? -ne 0 && echo x > /dev/null"),
            0);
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

// The socket families and types a command without network may open: AF_UNIX, AF_NETLINK and
// TCP (whose connect and bind Landlock refuses); nothing else, however the call is spelled.
TEST_F(SandboxTest, SocketFilterLeavesOnlyLocalFamiliesAndTcp) {
  if (!probe_.seccomp || !probe_.landlockNet()) GTEST_SKIP() << "needs seccomp and Landlock ABI 4";
  struct Case {
    long domain;  // long: a value with high bits set must not slip through
    int type;
    int protocol;
    bool allowed;
  };
  const Case cases[] = {
      {AF_UNIX, SOCK_STREAM, 0, true},
      {AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, true},
      {AF_NETLINK, SOCK_RAW, 0, true},
      {AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0, true},
      {AF_INET6, SOCK_STREAM, IPPROTO_TCP, true},
      {AF_INET, SOCK_DGRAM, 0, false},
      {AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP, false},
      {AF_INET, SOCK_RAW, IPPROTO_ICMP, false},
      {AF_INET, SOCK_STREAM, IPPROTO_SCTP, false},
      {AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP, false},
      {AF_PACKET, SOCK_RAW, 0, false},
      {AF_INET, SOCK_PACKET, 0, false},
      {AF_VSOCK, SOCK_STREAM, 0, false},
      {AF_ALG, SOCK_SEQPACKET, 0, false},
      {AF_BLUETOOTH, SOCK_STREAM, 0, false},
      {(1L << 32) | AF_PACKET, SOCK_RAW, 0, false},
  };
  tidewell::Result<std::shared_ptr<const Confinement>> c =
      sandbox_->Prepare(profile({Risk::ReadOnly}));
  ASSERT_TRUE(c.ok() && *c);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if ((*c)->Apply() != 0) ::_exit(1);
    for (const Case& k : cases) {
      long fd = ::syscall(SYS_socket, k.domain, k.type, k.protocol);
      // EACCES is the filter's (or Landlock's) answer; other errors are the kernel's own.
      char got = fd >= 0 ? 'y' : errno == EACCES ? 'n' : 'e';
      std::ignore = ::write(fds[1], &got, 1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(got.size(), std::size(cases));
  ::waitpid(pid, nullptr, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("domain {} type {} protocol {}", cases[i].domain, cases[i].type,
                             cases[i].protocol));
    EXPECT_EQ(got[i], cases[i].allowed ? 'y' : 'n');
  }
}

TEST_F(SandboxTest, NoNewPrivileges) {
  EXPECT_EQ(run("grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status"), 0);
  if (probe_.root) {
    // CAP_SYS_TIME is gone from the bounding set: date -s would fail even as root.
    std::string bounding;
    EXPECT_EQ(
        run("sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status", {Risk::ReadOnly}, &bounding),
        0);
    EXPECT_EQ(std::stoull(bounding, nullptr, 16) & (1ULL << CAP_SYS_TIME), 0u) << bounding;
  }
  use("ALLOW_SERVICE_RESTART=true\n");
  EXPECT_NE(run("grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status", {Risk::Service}), 0);
}

}  // namespace
}  // namespace tidewell::sandbox
