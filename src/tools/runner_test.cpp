#include "tools/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "audit/logger.h"
#include "base/context.h"
#include "base/text.h"
#include "policy/policy.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/leftover.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

CommandSpec sh(std::string script, std::chrono::nanoseconds timeout = 30s) {
  return CommandSpec{.name = "sh", .args = {"-c", std::move(script)}, .timeout = timeout};
}

// Processes of the group that are still alive (zombies waiting for a reaper do not count).
std::vector<pid_t> livingMembers(pid_t pgid) {
  std::vector<pid_t> alive;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') alive.push_back(std::stoi(name));
  }
  return alive;
}

bool alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A killed process closes its descriptors before the kernel marks it a zombie, so a reader can
// see the end of its output a moment before /proc shows it dead: wait for that, within a bound.
bool diesWithin(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The two numbers a script printed as "<leader pid> <other pid>".
std::pair<pid_t, pid_t> twoPids(const std::string& out) {
  std::istringstream in(out);
  pid_t a = 0;
  pid_t b = 0;
  in >> a >> b;
  return {a, b};
}

// --- SpillWriter -------------------------------------------------------------------------------

std::string bytes(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 26);
  return s;
}

TEST(SpillWriterTest, ShortOutputIsReturnedWholeWithoutSpillFile) {
  TempDir dir;
  SpillWriter w((dir.path() / "tmp").string(), "stdout");
  w.Write(bytes(16000));
  w.Write(bytes(384, 16000));
  EXPECT_EQ(w.Text(), bytes(16384));
  EXPECT_FALSE(w.Path().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp"));
}

// With no secret in the stream (none registered, or registered ones that do not occur) the
// spill file is the stream byte for byte.
TEST(SpillWriterTest, OutputPastInlineLimitIsSpilledWholeWhateverTheChunking) {
  const std::vector<std::vector<size_t>> chunkings = {
      {16385}, {16384, 1}, {1, 16384}, {8192, 8192, 1}, {4000, 4000, 4000, 4000, 385}};
  const std::shared_ptr<const audit::Replacer> absent = std::make_shared<const audit::Replacer>(
      std::vector<audit::SecretPair>{{"pw#never-printed", "{{secret:x}}"}});
  for (const std::vector<size_t>& chunks : chunkings) {
    for (const std::shared_ptr<const audit::Replacer>& secrets : {absent, {}}) {
      SCOPED_TRACE(::testing::PrintToString(chunks) + (secrets ? " with secrets" : ""));
      TempDir dir;
      std::string all = bytes(16385);
      std::string tmp = (dir.path() / "a" / "tmp").string();
      SpillWriter w(tmp, "stdout", secrets);
      size_t at = 0;
      for (size_t n : chunks) {
        w.Write(std::string_view(all).substr(at, n));
        at += n;
      }
      ASSERT_TRUE(w.Path().has_value());
      std::string path = *w.Path();
      w.Close();
      EXPECT_EQ(ReadFile(path), all);
      EXPECT_EQ(w.Text(), all.substr(0, 8192) +
                              "\n\n[... 4097 bytes omitted of 16385 total; full " +
                              "output saved to " + path + "; use read_file with offset/limit or " +
                              "grep to inspect ...]\n\n" + all.substr(16385 - 4096));
      std::string name = std::filesystem::path(path).filename().string();
      EXPECT_TRUE(RE2::FullMatch(name, R"(\d{8}-\d{6}-stdout-\d+\.out)")) << name;
      EXPECT_EQ(std::filesystem::path(path).parent_path().string(), tmp);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Two secrets, one with a longer and one with a shorter mask, and a stream of letters in which
// one of them straddles each multiple of `chunk` (the first `boundaries` of them) at every
// offset in turn: it starts k bytes before the boundary for k = 0 .. size + 1, so it starts at
// it, is split after each of its bytes, ends at it and ends just before it.
const std::vector<audit::SecretPair> splitSecrets = {{"pw#Hunter2!", "{{secret:db_password}}"},
                                                     {"sk-TEST-0123456789abcdef", "sk-TES...def"}};

std::string secretAroundEveryBoundary(size_t chunk, size_t boundaries) {
  std::string out;
  for (size_t i = 0; i < boundaries; ++i) {
    const std::string& secret = splitSecrets[i % 2].secret;
    size_t at = (i + 1) * chunk - i % (secret.size() + 2);
    out += bytes(at - out.size(), out.size());
    out += secret;
  }
  return out + bytes(chunk, out.size());
}

// The stream as the spill file must hold it: every secret replaced by its mask.
std::string masked(std::string text) {
  for (const audit::SecretPair& p : splitSecrets) text = text::ReplaceAll(text, p.secret, p.masked);
  return text;
}

std::shared_ptr<const audit::Replacer> splitReplacer() {
  return std::make_shared<const audit::Replacer>(splitSecrets);
}

TEST(SpillWriterTest, SecretsSplitAtEveryChunkBoundaryAreMaskedInTheSpillFile) {
  const std::string all = secretAroundEveryBoundary(4096, 64);
  const std::string want = masked(all);
  ASSERT_EQ(want.find("pw#"), std::string::npos);
  ASSERT_EQ(want.find("sk-TEST"), std::string::npos);
  for (size_t chunk : {size_t{4096}, size_t{4095}, size_t{1}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    TempDir dir;
    SpillWriter w((dir.path() / "tmp").string(), "stdout", splitReplacer());
    for (size_t at = 0; at < all.size(); at += chunk)
      w.Write(std::string_view(all).substr(at, chunk));
    ASSERT_TRUE(w.Path().has_value());
    std::string path = *w.Path();
    w.Close();
    EXPECT_EQ(ReadFile(path), want);
    // Head, tail and counts are those of the stream (the registry masks what the model reads),
    // but the head stops before the secret that straddles its end (from 8191 on).
    EXPECT_EQ(w.Text(), all.substr(0, 8191) + "\n\n[... " +
                            std::to_string(all.size() - 8191 - 4096) + " bytes omitted of " +
                            std::to_string(all.size()) + " total; full output saved to " + path +
                            " (secrets masked, file size " + std::to_string(want.size()) +
                            " bytes); use read_file with offset/limit or grep to inspect ...]\n\n" +
                            all.substr(all.size() - 4096));
  }
}

// A secret split by the cut of the head or of the tail would show a piece of itself that the
// registry's redaction cannot recognise: the head stops before such a secret and the tail starts
// after it, and the bytes left out count as omitted. The cuts are at 8192 and total - 4096 with
// a spill file, at 16384 and total - 4096 without one.
TEST(SpillWriterTest, CutsThatWouldSplitASecretShowNoPieceOfIt) {
  const std::string secret = "pw#Hunter2!";
  auto secrets = std::make_shared<const audit::Replacer>(
      std::vector<audit::SecretPair>{{secret, "{{secret:db}}"}});
  for (bool saved : {true, false}) {
    size_t headCut = saved ? 8192 : 16384;
    for (size_t k = 0; k <= secret.size(); ++k) {  // the secret starts k bytes before each cut
      SCOPED_TRACE(std::string(saved ? "saved" : "not saved") + ", k=" + std::to_string(k));
      std::string all = bytes(headCut - k) + secret;
      all += bytes(30000 - all.size() - k, all.size()) + secret;
      all += bytes(4096 - secret.size() + k, all.size());
      size_t tailCut = all.size() - 4096;
      bool split = k > 0 && k < secret.size();
      std::string head = all.substr(0, split ? headCut - k : headCut);
      std::string tail = all.substr(split ? tailCut - k + secret.size() : tailCut);
      for (size_t chunk : {all.size(), size_t{1}}) {
        TempDir dir;
        SpillWriter w(saved ? (dir.path() / "tmp").string() : "", "stdout", secrets);
        for (size_t at = 0; at < all.size(); at += chunk) {
          w.Write(std::string_view(all).substr(at, chunk));
        }
        w.Close();
        std::string where = saved ? "full output saved to " + *w.Path() +
                                        " (secrets masked, file size " +
                                        std::to_string(all.size() + 4) + " bytes)"
                                  : "not saved";
        EXPECT_EQ(w.Text(),
                  head + "\n\n[... " + std::to_string(all.size() - head.size() - tail.size()) +
                      " bytes omitted of " + std::to_string(all.size()) + " total; " + where +
                      "; use read_file with offset/limit or grep to inspect " + "...]\n\n" + tail)
            << "chunks of " << chunk;
      }
    }
  }
}

TEST(SpillWriterTest, UncreatableSpillFileStillShapesOutput) {
  TempDir dir;
  dir.Write("file", "x");
  std::string tmp = (dir.path() / "file" / "tmp").string();
  std::string all = bytes(18000);
  SpillWriter w(tmp, "stderr");
  w.Write(all);
  EXPECT_FALSE(w.Path().has_value());
  // Without a file the head keeps 16384 bytes, so head and tail overlap and nothing is omitted.
  EXPECT_EQ(w.Text(), all.substr(0, 16384) + "\n\n[... 0 bytes omitted of 18000 total; could " +
                          "not save full output: mkdir " + (dir.path() / "file").string() +
                          ": not a directory; use read_file with offset/limit or grep to " +
                          "inspect ...]\n\n" + all.substr(18000 - 4096));
}

TEST(SpillWriterTest, WithoutSpillDirectoryLongOutputIsNotSaved) {
  SpillWriter w("", "stdout");
  std::string all = bytes(30000);
  w.Write(all);
  EXPECT_EQ(w.Text(), all.substr(0, 16384) + "\n\n[... 9520 bytes omitted of 30000 total; not " +
                          "saved; use read_file with offset/limit or grep to inspect ...]\n\n" +
                          all.substr(30000 - 4096));
}

// --- format, commandResult, quoteArgv -----------------------------------------------------------

TEST(CommandResultTest, OutputAndSummaryOfEachKindOfEnd) {
  struct Case {
    std::string name;
    CommandResult r;
    std::string output;
    std::string summary;
    bool ok;
  };
  const std::string head = "command: ls -l\ncwd: /srv\n";
  CommandResult exited{.exitCode = 2, .stdoutText = "a", .stderrText = "b\n", .duration = 1500ms};
  CommandResult clean{.exitCode = 0, .stdoutText = "a\n", .stderrText = "", .duration = 12345us};
  CommandResult timedOut{.exitCode = -1,
                         .duration = 2s,
                         .timedOut = true,
                         .err = Error::Make(ErrorKind::DeadlineExceeded, "timed out after 2s")};
  CommandResult notFound{.exitCode = -1,
                         .err = Error::Msg("start ls: executable file not found in PATH")};
  CommandResult signalled{.exitCode = -1, .duration = 61s};
  const Case cases[] = {
      {"exit", exited,
       head + "exit_code: 2\nduration: 1.5s\n--- stdout ---\na\n--- stderr ---\nb\n",
       "ls -l → exit=2", false},
      {"clean", clean, head + "exit_code: 0\nduration: 12ms\n--- stdout ---\na\n--- stderr ---\n",
       "ls -l → exit=0", true},
      {"timeout", timedOut,
       head + "exit_code: -1\nduration: 2s\ntimed_out: true (process group killed)\n"
              "--- stdout ---\n--- stderr ---\n",
       "ls -l → timed out", false},
      {"start", notFound,
       head + "exit_code: -1\nduration: 0s\nerror: start ls: executable file not found in PATH\n"
              "--- stdout ---\n--- stderr ---\n",
       "ls -l → start ls: executable file not found in PATH", false},
      {"signal", signalled,
       head + "exit_code: -1\nduration: 1m1s\n--- stdout ---\n--- stderr ---\n", "ls -l → exit=-1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult res = commandResult("ls -l", "/srv", c.r);
    EXPECT_EQ(res.output, c.output);
    EXPECT_EQ(res.summary, c.summary);
    EXPECT_EQ(res.ok, c.ok);
    EXPECT_EQ(res.exitCode, c.r.exitCode);
    EXPECT_EQ(res.audit, (std::vector<audit::Field>{{"command", "ls -l"}}));
  }
}

TEST(QuoteArgvTest, QuotesEmptyAndSpecialArguments) {
  EXPECT_EQ(quoteArgv({"ls", "-la", "/etc/nginx"}), "ls -la /etc/nginx");
  EXPECT_EQ(quoteArgv({"echo", "", "a b", "it's", "$HOME", "x;y", "~", "a=b,c:d@e%f+g"}),
            "echo '' 'a b' 'it'\\''s' '$HOME' 'x;y' '~' a=b,c:d@e%f+g");
  for (std::string_view special : {"\t", "\n", "\"", "\\", "`", "&", "|", "<", ">", "(", ")", "{",
                                   "}", "*", "?", "[", "]", "#"}) {
    EXPECT_EQ(quoteArgv({std::string("a") + std::string(special)}),
              "'a" + std::string(special) + "'");
  }
}

TEST(ResolveTimeoutTest, CapsAtTwoHoursAndDefaultsToThePolicy) {
  policy::Policy p = policy::Default();
  p.defaultCommandTimeout = 90s;
  Env env;
  env.policy = &p;
  EXPECT_EQ(resolveTimeout(env, 30), 30s);
  EXPECT_EQ(resolveTimeout(env, 7200), 7200s);
  EXPECT_EQ(resolveTimeout(env, 7201), 7200s);
  EXPECT_EQ(resolveTimeout(env, std::numeric_limits<int64_t>::max()), 7200s);
  EXPECT_EQ(resolveTimeout(env, 0), 90s);
  EXPECT_EQ(resolveTimeout(env, -5), 90s);
}

TEST(TmpDirTest, IsBelowTheAgentFolder) {
  EXPECT_EQ(tmpDir("/srv/project"), "/srv/project/.agent/tmp");
  EXPECT_EQ(tmpDir("/srv/project/"), "/srv/project/.agent/tmp");
}

// --- RunCommand --------------------------------------------------------------------------------

TEST(RunCommandTest, CapturesBothStreamsAndExitStatus) {
  CommandResult r = RunCommand(Context::Background(), sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.spilled.empty());
  EXPECT_GT(r.duration, 0ns);
}

TEST(RunCommandTest, ChildGetsFixedEnvironmentNullStdinOwnGroupAndNoOtherDescriptors) {
  TempDir dir;
  // Conditions the agent itself runs in: SIGINT/SIGTERM blocked in every thread, SIGPIPE ignored.
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  CommandSpec spec =
      sh("echo \"$TERM $PAGER $NO_COLOR $DEBIAN_FRONTEND $EXTRA\"; pwd; readlink /proc/self/fd/0; "
         "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo leader; "
         "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd");
  spec.dir = dir.path().string();
  spec.env = {"TERM=xterm", "EXTRA=1"};
  CommandResult r = RunCommand(Context::Background(), spec);

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::string ignoredAt = "\nSigIgn:\t";
  size_t at = r.stdoutText.find(ignoredAt);
  ASSERT_NE(at, std::string::npos) << r.stdoutText;
  uint64_t ignored = std::stoull(r.stdoutText.substr(at + ignoredAt.size(), 16), nullptr, 16);
  // Signals 1..31 are at their defaults. glibc's sigaction refuses its two internal real-time
  // signals (32, 33), which the child keeps as they were; every glibc program reinstalls its own
  // handlers for them.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << r.stdoutText;
  r.stdoutText.replace(at + ignoredAt.size(), 16, "(checked)");
  EXPECT_EQ(r.stdoutText, "xterm cat 1 noninteractive 1\n" + dir.path().string() +
                              "\n/dev/null\nleader\nSigBlk:\t0000000000000000\n"
                              "SigIgn:\t(checked)\n0\n1\n2\n3\n");
}

using tidewell::testing::ScopedEnv;

// bash decodes $'\u00e9' by its locale; the Guard by UTF-8. Whatever locale the agent runs with
// (here none, or a plain C one), the program gets a UTF-8 one and prints the two UTF-8 bytes.
TEST(RunCommandTest, ProgramsGetAUTF8LocaleWhateverTheAgentHas) {
  const char* script = "printf '%s|%s|' \"$LANG\" \"$LC_ALL\"; printf %s $'\\u00e9'";
  for (const char* agentLocale : {static_cast<const char*>(nullptr), "C"}) {
    SCOPED_TRACE(agentLocale == nullptr ? "unset" : agentLocale);
    ScopedEnv lang("LANG", agentLocale);
    ScopedEnv all("LC_ALL", agentLocale);
    ScopedEnv ctype("LC_CTYPE", "POSIX");
    CommandResult r =
        RunCommand(Context::Background(), {.name = "bash", .args = {"-c", script}, .timeout = 30s});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, "C.UTF-8|C.UTF-8|\xC3\xA9");
  }
}

TEST(RunCommandTest, MissingProgramIsAStartFailure) {
  CommandResult r =
      RunCommand(Context::Background(), {.name = "no-such-program-tidewell", .timeout = 5s});
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrorKind::NotFound));
  EXPECT_EQ(r.err->Message(), "start no-such-program-tidewell: executable file not found in PATH");

  TempDir dir;
  CommandSpec inMissing{.name = "ls", .dir = (dir.path() / "gone").string(), .timeout = 5s};
  r = RunCommand(Context::Background(), inMissing);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(),
            "start ls: working directory " + inMissing.dir + ": no such file or directory");

  r = RunCommand(Context::Background(), {.name = "ls", .timeout = 0s});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(), "start ls: the time limit must be positive");
}

TEST(RunCommandTest, SignalEndIsExitMinusOneWithoutError) {
  CommandResult r = RunCommand(Context::Background(), sh("kill -9 $$"));
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(r.timedOut);
}

TEST(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  // Ignores SIGTERM, leaves a grandchild holding standard output, and never ends by itself.
  CommandResult r = RunCommand(Context::Background(),
                               sh("trap '' TERM; sleep 1000 & echo $$ $!; sleep 1000", 1s));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(r.err->Message(), "timed out after 1s");
  auto [leader, grandchild] = twoPids(r.stdoutText);
  ASSERT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_TRUE(diesWithin(grandchild, 5s));
  EXPECT_THAT(livingMembers(leader), ::testing::IsEmpty());
  // The grandchild died with the group, so the output ended at once: no 5-second wait.
  EXPECT_GE(r.duration, 1s);
  EXPECT_LT(r.duration, 5s);
}

TEST(RunCommandTest, CancellationKillsTheWholeGroupAtOnce) {
  TempDir dir;
  std::string fifo = (dir.path() / "ready").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Context::WithCancelResult c = Context::WithCancel(Context::Background());
  CommandResult r;
  std::jthread runner([&] {
    r = RunCommand(
        c.ctx,
        sh("trap '' TERM; sleep 1000 & echo $$ $!; echo go > " + fifo + "; sleep 1000", 120s));
  });
  // The script writes to the FIFO once it runs; a missing writer fails the test, not hangs it.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ::close(fd);
  c.cancel();
  runner.join();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrorKind::Cancelled));
  auto [leader, grandchild] = twoPids(r.stdoutText);
  ASSERT_GT(grandchild, 0) << r.stdoutText;
  EXPECT_TRUE(diesWithin(grandchild, 5s));
  EXPECT_THAT(livingMembers(leader), ::testing::IsEmpty());
  EXPECT_LT(r.duration, 60s);
}

TEST(RunCommandTest, OutputHeldOpenByDescendantsIsCutAfterFiveSeconds) {
  // Three runs at once, so the grace periods overlap: exit 0 with a background job holding the
  // output; exit 3 likewise; a time-out whose straggler left the process group.
  CommandResult zero;
  CommandResult three;
  CommandResult escaped;
  {
    std::jthread a([&] { zero = RunCommand(Context::Background(), sh("sleep 60 & echo $$ $!")); });
    std::jthread b(
        [&] { three = RunCommand(Context::Background(), sh("sleep 60 & echo $$ $!; exit 3")); });
    std::jthread c([&] {
      escaped =
          RunCommand(Context::Background(), sh("setsid sleep 60 & echo $$ $!; sleep 1000", 1s));
    });
  }
  std::vector<pid_t> stragglers;
  for (const CommandResult* r : {&zero, &three, &escaped}) {
    stragglers.push_back(twoPids(r->stdoutText).second);
  }
  // Where the command has a cgroup of its own, the time-out ends the straggler that left the
  // process group too; the streams then close at once.
  bool exactKill = commandCgroupsAvailable();
  if (exactKill) {
    EXPECT_TRUE(diesWithin(stragglers[2], 1000ms));
  }
  for (pid_t pid : stragglers) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  EXPECT_EQ(zero.exitCode, -1);
  ASSERT_TRUE(zero.err.has_value());
  EXPECT_EQ(zero.err->Message(),
            "output incomplete: output streams still open 5s after the command ended (a "
            "background process holds them)");
  EXPECT_GE(zero.duration, 5s);
  EXPECT_LT(zero.duration, 30s);

  EXPECT_EQ(three.exitCode, 3);
  EXPECT_FALSE(three.err.has_value());
  EXPECT_GE(three.duration, 5s);

  EXPECT_TRUE(escaped.timedOut);
  EXPECT_GE(escaped.duration, exactKill ? 1s : 6s);
  EXPECT_LT(escaped.duration, exactKill ? 5s : 30s);
  for (pid_t pid : stragglers) EXPECT_GT(pid, 0);
}

// Peak resident memory of this process in KiB.
int64_t peakRssKiB() {
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST(RunCommandTest, TwoGiBOfOutputInBoundedMemory) {
  TempDir dir;
  // Start the peak from the current size, so the measure is this run's alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = peakRssKiB();
  ASSERT_GT(before, 0);

  CommandSpec spec = sh("echo START; head -c 2147483648 /dev/zero; echo END", 240s);
  spec.tmpDir = (dir.path() / ".agent" / "tmp").string();
  CommandResult r = RunCommand(Context::Background(), spec);

  int64_t growth = peakRssKiB() - before;
  RecordProperty("peak_rss_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 64 * 1024);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  ASSERT_EQ(r.spilled.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(r.spilled[0]), 268435456u);
  const int64_t total = 6 + 2147483648LL + 4;
  std::string head = "START\n" + std::string(8192 - 6, '\0');
  std::string tail = std::string(4096 - 4, '\0') + "END\n";
  EXPECT_TRUE(r.stdoutText == head + "\n\n[... " + std::to_string(total - 8192 - 4096) +
                                  " bytes omitted of " + std::to_string(total) +
                                  " total; full output saved to " + r.spilled[0] +
                                  " (first 268435456 bytes only); use read_file with offset/limit "
                                  "or grep to inspect ...]\n\n" +
                                  tail)
      << text::Quote(r.stdoutText.substr(8192, 400));
  EXPECT_EQ(r.stderrText, "");
}

// The stream arrives in reads of up to 256 KiB: secrets straddle every multiple of 4 KiB (so
// also of 256 KiB) at every offset in turn, about a thousand times each.
TEST(RunCommandTest, SpillFileHoldsNoSecretWhereverTheReadsSplitIt) {
  TempDir dir;
  std::string all = secretAroundEveryBoundary(4096, 2048);
  std::filesystem::path input = dir.Write("input", all);
  CommandSpec spec = sh("cat " + input.string() + "; echo tail >&2");
  spec.tmpDir = (dir.path() / "tmp").string();
  spec.secrets = splitReplacer();
  CommandResult r = RunCommand(Context::Background(), spec);

  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  ASSERT_EQ(r.spilled.size(), 1u);
  std::string want = masked(all);
  EXPECT_EQ(ReadFile(r.spilled[0]), want);
  EXPECT_THAT(r.stdoutText, HasSubstr(" total; full output saved to " + r.spilled[0] +
                                      " (secrets masked, file size " + std::to_string(want.size()) +
                                      " bytes); use read_file"));
  EXPECT_EQ(r.stderrText, "tail\n");
}

// Masks longer than their secrets make the file fill up before the stream ends: the file stops
// at the last whole mask that fits, and the text says how much of the stream it holds.
TEST(RunCommandTest, MaskedSpillFileStopsAtTheSizeLimitInBoundedMemory) {
  TempDir dir;
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = peakRssKiB();
  ASSERT_GT(before, 0);

  // 12-byte lines become 14-byte lines: 19173961 of them fill 268435454 bytes, and the next
  // mask would not fit.
  CommandSpec spec = sh("yes s3cr3t-valu | head -c 314572800", 240s);
  spec.tmpDir = (dir.path() / "tmp").string();
  spec.secrets = std::make_shared<const audit::Replacer>(
      std::vector<audit::SecretPair>{{"s3cr3t-valu", "{{secret:db}}"}});
  CommandResult r = RunCommand(Context::Background(), spec);

  int64_t growth = peakRssKiB() - before;
  RecordProperty("peak_rss_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 64 * 1024);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  ASSERT_EQ(r.spilled.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(r.spilled[0]), 268435454u);
  std::ifstream file(r.spilled[0], std::ios::binary);
  const std::string line = "{{secret:db}}\n";
  std::string block(line.size() * 65536, '\0');
  std::string want;
  for (int i = 0; i < 65536; ++i) want += line;
  int64_t read = 0;
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    auto n = static_cast<size_t>(file.gcount());
    ASSERT_EQ(block.substr(0, n), want.substr(0, n)) << "at " << read;
    read += static_cast<int64_t>(n);
  }
  EXPECT_EQ(read, 268435454);
  // Both cuts fall 8 bytes into a secret: the head stops before it (8184 bytes), the tail starts
  // after it (4093 bytes).
  const int64_t total = 314572800;
  EXPECT_EQ(r.stdoutText.substr(8184 - 12, 14), "s3cr3t-valu\n\n\n");
  EXPECT_EQ(r.stdoutText.substr(r.stdoutText.size() - 4093, 12), "\ns3cr3t-valu");
  std::string marker = "\n\n[... " + std::to_string(total - 8184 - 4093) + " bytes omitted of " +
                       std::to_string(total) + " total; full output saved to " + r.spilled[0] +
                       " (first 230087532 bytes only, secrets masked, file size 268435454 "
                       "bytes); use read_file";
  EXPECT_EQ(r.stdoutText.substr(8184, marker.size()), marker)
      << text::Quote(r.stdoutText.substr(8184, 400));
}

// --- the record of running commands and the end of leftovers -----------------------------------

// A process in a session (and process group) of its own, as a command left by a killed run is:
// argv with extra NAME=value entries in its environment.
pid_t startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(const_cast<char*>("PATH=/usr/bin:/bin"));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The signal that ended a child of ours (0: it exited), waiting for it.
int reapSignal(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Waits (boundedly) for a file to hold a line.
std::string waitForLine(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadFile(p);
    if (text.find('\n') != std::string::npos) return text;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

struct LeftoverFixture {
  TempDir dir;
  std::string record = (dir.path() / "running").string();
  const std::string id = newCommandId();

  void Write(const std::vector<RunningCommand>& running) const {
    std::ofstream(record) << encodeRecord(running);
  }
};

TEST(LeftoverTest, RecordNamesTheRunningCommandUntilItEnds) {
  LeftoverFixture f;
  LeftoverReport none = EndLeftoverCommands(Context::Background(), f.record);
  EXPECT_TRUE(none.warnings.empty());
  EXPECT_TRUE(none.notes.empty());
  // The record is written as soon as the program has started: the script waits for it.
  CommandResult r = RunCommand(
      Context::Background(),
      sh(fmt::format(
          "for i in $(seq 500); do [ -e {0} ] && break; sleep 0.01; done; cat {0}; "
          "echo \"$$ $TIDEWELL_COMMAND_ID\"; stat -c %a {0}; cut -d' ' -f22 /proc/$$/stat; "
          "cat /proc/self/cgroup",
          f.record)));
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  std::vector<std::string> lines = text::Split(r.stdoutText, '\n');
  ASSERT_GE(lines.size(), 5u);
  Result<std::vector<RunningCommand>> seen = parseRecord(lines[0] + "\n" + lines[1] + "\n");
  ASSERT_TRUE(seen.ok()) << r.stdoutText;
  ASSERT_EQ(seen->size(), 1u);
  const RunningCommand& c = seen->front();
  EXPECT_EQ(fmt::format("{} {}", c.pid, c.id), lines[2]);
  EXPECT_EQ(lines[3], "600");
  EXPECT_GT(c.startTime, 0u);
  EXPECT_EQ(std::to_string(c.startTime), lines[4]);  // what proves the process ours
  if (commandCgroupsAvailable()) {
    // The command ran in its own cgroup, named in the record. Left empty, it is kept for the
    // next command, which runs in it alone, and goes at the end of the run.
    std::string name = std::filesystem::path(c.cgroup).filename().string();
    EXPECT_THAT(c.cgroup, HasSubstr("/tidewell-"));
    EXPECT_THAT(r.stdoutText, HasSubstr(name));
    ASSERT_TRUE(std::filesystem::exists(c.cgroup));
    EXPECT_EQ(ReadFile(c.cgroup + "/cgroup.procs"), "");
    // The shell counts the members with a builtin: itself alone.
    CommandResult next = RunCommand(
        Context::Background(),
        sh(fmt::format("n=0; while read p; do n=$((n+1)); done < {}/cgroup.procs; echo $n; "
                       "cat /proc/self/cgroup",
                       c.cgroup)));
    ASSERT_EQ(next.exitCode, 0) << next.stderrText;
    EXPECT_THAT(next.stdoutText, StartsWith("1\n"));
    EXPECT_THAT(next.stdoutText, HasSubstr(name + "\n"));
    EXPECT_EQ(ReadFile(c.cgroup + "/cgroup.procs"), "");
    ReleaseCommandCgroups();
    EXPECT_FALSE(std::filesystem::exists(c.cgroup));
  } else {
    EXPECT_EQ(c.cgroup, "");
  }
  EXPECT_FALSE(std::filesystem::exists(f.record));  // removed once no command runs
}

// Two commands that overlap: the record names both while both run and, once the first has
// ended, only the second (whole and readable, however it was rewritten), then is removed; a
// later command is recorded afresh.
TEST(LeftoverTest, RecordFollowsOverlappingCommands) {
  LeftoverFixture f;
  EndLeftoverCommands(Context::Background(), f.record);
  std::string stop = (f.dir.path() / "stop-first").string();
  std::string firstDone = (f.dir.path() / "first-done").string();
  std::thread first([&] {
    CommandResult r = RunCommand(
        Context::Background(),
        sh(fmt::format("for i in $(seq 1000); do [ -e {} ] && break; sleep 0.01; done", stop)));
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    std::ofstream(firstDone) << "done\n";
  });
  ASSERT_NE(waitForLine(f.record), "");
  CommandResult second = RunCommand(
      Context::Background(),
      sh(fmt::format("for i in $(seq 500); do [ \"$(grep -c . {0})\" = 3 ] && break; sleep 0.01; "
                     "done; grep -c . {0}; touch {1}; for i in $(seq 500); do [ -e {2} ] && "
                     "break; sleep 0.01; done; cat {0}; echo \"$$\"",
                     f.record, stop, firstDone)));
  first.join();
  ASSERT_EQ(second.exitCode, 0) << second.stderrText;
  std::string out = second.stdoutText;
  ASSERT_TRUE(text::HasPrefix(out, "3\n")) << out;  // header and both commands
  std::string_view rest = std::string_view(out).substr(2);
  rest.remove_suffix(1);  // the last line feed
  size_t lastLine = rest.rfind('\n');
  ASSERT_NE(lastLine, std::string_view::npos) << out;
  Result<std::vector<RunningCommand>> seen = parseRecord(rest.substr(0, lastLine + 1));
  ASSERT_TRUE(seen.ok()) << out;
  ASSERT_EQ(seen->size(), 1u) << out;
  EXPECT_EQ(std::to_string(seen->front().pid), rest.substr(lastLine + 1));
  EXPECT_FALSE(std::filesystem::exists(f.record));

  CommandResult later = RunCommand(Context::Background(), sh(fmt::format("cat {}", f.record)));
  ASSERT_EQ(later.exitCode, 0) << later.stderrText;
  Result<std::vector<RunningCommand>> again = parseRecord(later.stdoutText);
  ASSERT_TRUE(again.ok()) << later.stdoutText;
  EXPECT_EQ(again->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.record));
}

TEST(LeftoverTest, EndsAGroupProvenOursAndLeavesOneThatIsNot) {
  LeftoverFixture f;
  // Its leader lives with the recorded start time: ours.
  pid_t leader = startDetached({"sleep", "60"}, {});
  ASSERT_GT(leader, 0);
  std::optional<ProcStat> st = readProcStat(leader);
  ASSERT_TRUE(st.has_value());
  // A leader whose start time differs: its pid was reused by another process, left alone.
  pid_t other = startDetached({"sleep", "60"}, {});
  ASSERT_GT(other, 0);
  std::optional<ProcStat> otherSt = readProcStat(other);
  ASSERT_TRUE(otherSt.has_value());
  // A group whose leader has gone: the member carrying the recorded id proves it ours; a group
  // without it does not.
  std::string idEntry = fmt::format("TIDEWELL_COMMAND_ID={}", f.id);
  pid_t gone = startDetached({"sh", "-c", "sleep 60 & exit 0"}, {idEntry});
  pid_t goneOther = startDetached({"sh", "-c", "sleep 60 & exit 0"}, {});
  ASSERT_GT(gone, 0);
  ASSERT_GT(goneOther, 0);
  EXPECT_EQ(reapSignal(gone), 0);
  EXPECT_EQ(reapSignal(goneOther), 0);
  std::vector<pid_t> orphans = livingMembers(gone);
  std::vector<pid_t> otherOrphans = livingMembers(goneOther);
  ASSERT_EQ(orphans.size(), 1u);
  ASSERT_EQ(otherOrphans.size(), 1u);
  f.Write({{leader, st->startTime, newCommandId(), ""},
           {other, otherSt->startTime + 1, newCommandId(), ""},
           {gone, 1, f.id, ""},
           {goneOther, 1, f.id, ""}});

  LeftoverReport r = EndLeftoverCommands(Context::Background(), f.record);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            fmt::format("ended a command left running by a killed run: process "
                                        "group {}",
                                        leader),
                            fmt::format("ended a command left running by a killed run: process "
                                        "group {}",
                                        gone)}));
  EXPECT_EQ(r.notes, std::vector<std::string>{fmt::format(
                         "recorded command {} has ended; its process id now names another "
                         "process, which was left alone",
                         other)});
  EXPECT_EQ(reapSignal(leader), SIGKILL);
  EXPECT_TRUE(diesWithin(orphans[0], 2000ms));
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(otherOrphans[0]));
  ::kill(other, SIGKILL);
  ::kill(otherOrphans[0], SIGKILL);
  reapSignal(other);
  EXPECT_FALSE(std::filesystem::exists(f.record));
}

TEST(LeftoverTest, EndsEveryProcessOfTheCommandsCgroup) {
  if (!commandCgroupsAvailable()) GTEST_SKIP() << "the agent's cgroup is not writable here";
  LeftoverFixture f;
  CommandCgroup cg;  // its removal at the end finds it gone already
  ASSERT_TRUE(cg.Create());
  std::string dir = cg.dir();
  // Joins the cgroup, then leaves its process group and session: only the cgroup still holds it.
  std::filesystem::path pidFile = f.dir.path() / "pid";
  pid_t joiner = startDetached({"sh", "-c",
                                "echo 0 > " + cg.procsFile() + " && setsid sh -c 'echo $$ > " +
                                    pidFile.string() + "; exec sleep 60' & exit 0"},
                               {});
  ASSERT_GT(joiner, 0);
  EXPECT_EQ(reapSignal(joiner), 0);
  std::string pidText = waitForLine(pidFile);
  ASSERT_FALSE(pidText.empty());
  pid_t escaped = std::stoi(pidText);
  // The record of a killed run: the cgroup is proof enough, whatever became of the group.
  f.Write({{joiner, 1, f.id, dir}});

  LeftoverReport r = EndLeftoverCommands(Context::Background(), f.record);
  EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(
                            "ended a command left running by a killed run: process group {}, "
                            "cgroup {} (1 process)",
                            joiner, dir)});
  EXPECT_TRUE(diesWithin(escaped, 2000ms));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A command's cgroup is kept for the next only when the command left it empty and unfrozen; one
// that still holds a process stays apart until that has ended, then goes.
TEST(LeftoverTest, OnlyAnEmptyUnfrozenCgroupIsKeptForTheNextCommand) {
  if (!commandCgroupsAvailable()) GTEST_SKIP() << "the agent's cgroup is not writable here";
  ReleaseCommandCgroups();
  std::string first;
  {
    CommandCgroup cg;
    ASSERT_TRUE(cg.Create());
    first = cg.dir();
  }
  EXPECT_TRUE(std::filesystem::exists(first));
  {
    CommandCgroup cg;
    ASSERT_TRUE(cg.Create());
    EXPECT_EQ(cg.dir(), first);
    std::ofstream(cg.dir() + "/cgroup.freeze") << "1";
  }
  EXPECT_FALSE(std::filesystem::exists(first));  // frozen: removed, not kept

  std::string busy;
  pid_t sleeper = 0;
  {
    CommandCgroup cg;
    ASSERT_TRUE(cg.Create());
    busy = cg.dir();
    sleeper = startDetached({"sh", "-c", "echo 0 > " + cg.procsFile() + " && exec sleep 60"}, {});
    ASSERT_GT(sleeper, 0);
    for (int i = 0; i < 500 && cg.Empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(cg.Empty());
  }
  EXPECT_TRUE(std::filesystem::exists(busy));
  {
    CommandCgroup cg;
    ASSERT_TRUE(cg.Create());
    EXPECT_NE(cg.dir(), busy);
  }
  ::kill(sleeper, SIGKILL);
  reapSignal(sleeper);
  {
    CommandCgroup cg;  // making one removes those emptied since
    ASSERT_TRUE(cg.Create());
    EXPECT_FALSE(std::filesystem::exists(busy));
  }
  ReleaseCommandCgroups();
}

TEST(LeftoverTest, StartUpRemovesTheEmptyCgroupsOfAgentsThatAreGone) {
  if (!commandCgroupsAvailable()) GTEST_SKIP() << "the agent's cgroup is not writable here";
  LeftoverFixture f;
  CommandCgroup mine;  // this agent's, alive: left alone
  ASSERT_TRUE(mine.Create());
  pid_t dead = startDetached({"true"}, {});
  ASSERT_EQ(reapSignal(dead), 0);
  std::filesystem::path parent = std::filesystem::path(mine.dir()).parent_path();
  std::filesystem::path gone = parent / fmt::format("tidewell-{}-1", dead);
  std::filesystem::path other = parent / fmt::format("tidewellish-{}-1", dead);
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  EndLeftoverCommands(Context::Background(), f.record);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(mine.dir()));
  EXPECT_TRUE(std::filesystem::exists(other));  // not named as ours
  ::rmdir(other.c_str());
}

TEST(LeftoverTest, DamagedRecordsAndForeignCgroupsSignalNothing) {
  const std::string cases[] = {
      "not a record\n",
      "tidewell running commands v1\n123 x 00000000000000000000000000000000 -\n",
      "tidewell running commands v1\n1 5 00000000000000000000000000000000 -\n",
      "tidewell running commands v1\n123 5 short -\n",
      "tidewell running commands v1\n123 5 00000000000000000000000000000000\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    LeftoverFixture f;
    std::ofstream(f.record) << text;
    LeftoverReport r = EndLeftoverCommands(Context::Background(), f.record);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_THAT(r.warnings[0],
                StartsWith("the record of running commands " + f.record + " is damaged ("));
    EXPECT_THAT(r.warnings[0], HasSubstr("): removed, nothing signalled"));
    EXPECT_FALSE(std::filesystem::exists(f.record));
  }
  // A cgroup path that is not one of ours is never used: the group test decides (a dead pid).
  LeftoverFixture f;
  pid_t dead = startDetached({"true"}, {});
  reapSignal(dead);
  f.Write({{dead, 1, f.id, "/sys/fs/cgroup/system.slice"}});
  LeftoverReport r = EndLeftoverCommands(Context::Background(), f.record);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.notes.empty());
}

// --- runWithRetry ------------------------------------------------------------------------------

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tidewell::Result<std::unique_ptr<audit::Logger>> made =
        audit::Logger::New(console_, dir_.path() / "agent.log", false);
    ASSERT_TRUE(made.ok());
    log_ = std::move(made).value();
    env_.log = log_.get();
    env_.root = dir_.path().string();
  }

  // The real table with waits of 10 and 20 ms.
  std::vector<TransientRule> quickRules() const {
    std::vector<TransientRule> rules(transientRules().begin(), transientRules().end());
    for (TransientRule& r : rules) {
      for (std::chrono::milliseconds& wait : r.backoff) wait = wait / 500;
    }
    return rules;
  }

  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  Env env_;
};

TEST_F(RetryTest, TableHoldsTheTwoPassingFailures) {
  std::span<const TransientRule> rules = transientRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].what, "package manager lock held by another process");
  EXPECT_EQ(rules[0].backoff, (std::vector<std::chrono::milliseconds>{5s, 15s, 30s}));
  EXPECT_EQ(rules[1].what, "temporary DNS failure");
  EXPECT_EQ(rules[1].backoff, (std::vector<std::chrono::milliseconds>{2s, 5s}));
  for (std::string_view lock :
       {"E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 12",
        "E: Unable to acquire the dpkg frontend lock",
        "unable to lock the administration directory", "Unable to lock download directory",
        "Waiting for cache lock", "is another process using it?"}) {
    EXPECT_TRUE(RE2::PartialMatch(lock, *rules[0].re)) << lock;
  }
  for (std::string_view dns :
       {"Temporary failure in name resolution", "Temporary failure resolving",
        "curl: (6) Could not resolve host: x", "Name or service not known"}) {
    EXPECT_TRUE(RE2::PartialMatch(dns, *rules[1].re)) << dns;
  }
  EXPECT_FALSE(RE2::PartialMatch("is another process using it", *rules[0].re));
}

TEST_F(RetryTest, LockThenSuccessGivesOneNote) {
  std::string state = (dir_.path() / "state").string();
  CommandSpec spec = sh("if [ -e " + state + " ]; then echo installed; exit 0; fi; touch " + state +
                        "; echo 'E: Could not get lock /var/lib/dpkg/lock-frontend' >&2; exit 100");
  std::vector<TransientRule> rules = quickRules();
  ToolResult r =
      runWithRules(Context::Background(), env_, "apt-get install x", "/srv", spec, rules);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.output, StartsWith("command: apt-get install x\ncwd: /srv\nexit_code: 0\n"));
  EXPECT_THAT(r.output,
              ::testing::EndsWith("--- stdout ---\ninstalled\n--- stderr ---\n\n--- retries ---\n"
                                  "retry 1/3 after 10ms: package manager lock held by another "
                                  "process"));
  EXPECT_EQ(r.audit,
            (std::vector<audit::Field>{{"command", "apt-get install x"}, {"retries", "1"}}));
  EXPECT_THAT(ReadFile(dir_.path() / "agent.log"),
              HasSubstr(" INFO apt-get install x: package manager lock held by another process; "
                        "retrying in 10ms\n"));
}

TEST_F(RetryTest, EachRuleHasItsOwnAllowance) {
  // Alternates between the DNS and the lock message: two DNS waits and two lock waits, then the
  // exhausted DNS rule ends it after 5 runs.
  std::string count = (dir_.path() / "count").string();
  CommandSpec spec = sh("n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n+1)) > " + count +
                        "; if [ $((n % 2)) = 0 ]; then echo 'could not resolve host: x'; else "
                        "echo 'waiting for cache lock' >&2; fi; exit 1");
  std::vector<TransientRule> rules = quickRules();
  ToolResult r = runWithRules(Context::Background(), env_, "fetch", "/srv", spec, rules);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ReadFile(count), "5\n");
  EXPECT_THAT(r.output, ::testing::EndsWith(
                            "\n--- retries ---\n"
                            "retry 1/2 after 4ms: temporary DNS failure\n"
                            "retry 1/3 after 10ms: package manager lock held by another process\n"
                            "retry 2/2 after 10ms: temporary DNS failure\n"
                            "retry 2/3 after 30ms: package manager lock held by another process"));
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"command", "fetch"}, {"retries", "4"}}));
}

TEST_F(RetryTest, CancelledContextStartsNothing) {
  Context::WithCancelResult c = Context::WithCancel(Context::Background());
  std::string count = (dir_.path() / "count").string();
  CommandSpec spec = sh("echo x >> " + count + "; echo 'Waiting for cache lock'; exit 1");
  c.cancel();
  ToolResult r = runWithRetry(c.ctx, env_, "apt-get update", "/srv", spec);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ReadFile(count), "");  // a cancelled context starts nothing
  EXPECT_THAT(r.output, HasSubstr("error: context canceled\n"));
}

TEST_F(RetryTest, PermissionDeniedGetsThePrivilegeHint) {
  ToolResult r = runWithRetry(Context::Background(), env_, "cat /x", "/srv",
                              sh("echo 'cat: /x: Permission DENIED' >&2; exit 1"));
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  EXPECT_THAT(r.output, ::testing::EndsWith(
                            "--- stderr ---\ncat: /x: Permission DENIED\n\nhint: the agent "
                            "already runs as root (euid=0); the denial comes from something else "
                            "(read-only filesystem, SELinux/AppArmor, immutable attribute, "
                            "capabilities or a container restriction)."));
  ToolResult fine =
      runWithRetry(Context::Background(), env_, "echo", "/srv", sh("echo 'permission denied'"));
  EXPECT_THAT(fine.output, ::testing::Not(HasSubstr("hint:")));
}

TEST_F(RetryTest, SpillFilesMaskTheSecretsOfTheLog) {
  log_->AddSecret("pw#Hunter2!xyz", "{{secret:db}}");
  CommandSpec spec = sh("head -c 20000 /dev/zero | tr '\\0' a; printf 'pw#Hunter2!xyz'");
  spec.tmpDir = (dir_.path() / "tmp").string();
  ToolResult r = runWithRetry(Context::Background(), env_, "dump", "/srv", spec);
  EXPECT_TRUE(r.ok) << r.output;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(spec.tmpDir)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), std::string(20000, 'a') + "{{secret:db}}");
  EXPECT_THAT(r.output, HasSubstr(" (secrets masked, file size 20013 bytes); use read_file"));
}

TEST(EscalationTextTest, NamesIdsAndAvailablePrograms) {
  EXPECT_EQ(escalationText(1000, 1001,
                           {"sudo (passwordless: false)", "su (needs the target user's password)"}),
            "hint: permission denied and the agent is not running as root (uid=1000 euid=1001). "
            "Privilege escalation: sudo (passwordless: false), su (needs the target user's "
            "password). Use it only if the policy and the task justify it; if a password is "
            "required, ask the operator with ask_secret (CLI only).");
  EXPECT_THAT(escalationText(5, 5, {}), HasSubstr("Privilege escalation: none available. Use"));
  EXPECT_TRUE(permissionDenied("mkdir: cannot create directory: Operation not permitted"));
  EXPECT_TRUE(permissionDenied("This command must be run as root"));
  EXPECT_TRUE(permissionDenied("E: are you root?"));
  EXPECT_FALSE(permissionDenied("all good"));
}

TEST(EscalationProbeTest, AnInterruptEndsTheProbeAndItsAnswerIsNotKept) {
  TempDir dir;
  std::filesystem::path sudo = dir.path() / "sudo";
  std::filesystem::path marker = dir.path() / "quick";
  // Slow until the marker exists, then a passwordless sudo.
  std::ofstream(sudo) << "#!/bin/sh\n[ -e " << marker.string() << " ] && exit 0\nsleep 30\n";
  std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
  std::string path = dir.path().string() + ":" + std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);

  EscalationProbe probe;
  Context::WithCancelResult c = Context::WithCancel(Context::Background());
  std::jthread interrupt([&c] {
    std::this_thread::sleep_for(200ms);
    c.cancel();
  });
  Clock::time_point start = Clock::now();
  std::vector<std::string> cut = probe.Items(c.ctx);
  EXPECT_LT(Clock::now() - start, 4s);  // not the 5-second probe limit
  EXPECT_EQ(cut.at(0), "sudo (passwordless: false)");

  std::ofstream(marker) << "";
  EXPECT_EQ(probe.Items(Context::Background()).at(0), "sudo (passwordless: true)");
  std::filesystem::remove(marker);  // a kept answer does not ask again
  EXPECT_EQ(probe.Items(Context::Background()).at(0), "sudo (passwordless: true)");
}

}  // namespace
}  // namespace tidewell::tools
