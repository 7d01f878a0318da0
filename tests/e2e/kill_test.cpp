// The program killed without warning (SIGKILL) end to end: the command it was running dies with
// it, what the command started is ended by the next start, and a run killed at any moment is
// resumed by the next with its state whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kAgentMD =
    "# Test host\n\nKeep the machine healthy.\n\n```policy\nEXECUTION_MODE=unrestricted\n"
    "MAX_STEPS=100\n```\n";

// How many times the loop kills a run: fewer where a sanitizer makes every run slower;
// TIDEWELL_KILL_ROUNDS overrides both.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultRounds = 12;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultRounds = 12;
#else
constexpr int kDefaultRounds = 30;
#endif
#else
constexpr int kDefaultRounds = 30;
#endif

int killRounds() {
  const char* env = std::getenv("TIDEWELL_KILL_ROUNDS");  // NOLINT(concurrency-mt-unsafe)
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : kDefaultRounds;
}

// A project directory with its model server, whose replies the test adds as it goes.
class KillProject : public ScratchProject {
 public:
  KillProject()
      : ScratchProject(ParseOrderedJSON(R"({"replies":[]})").value(), {.agentMD = kAgentMD}) {}

  void Add(const ordered_json& reply) { ASSERT_TRUE(server().Add(reply).ok()); }
  void Call(const std::string& tool, ordered_json arguments) {
    Add(ordered_json{{"tool_calls", {{{"name", tool}, {"arguments", std::move(arguments)}}}}});
  }
  void Shell(const std::string& script) { Call("shell", {{"script", script}}); }
  void Done() { Add("done\nTASK_STATUS: DONE"); }
  std::filesystem::path Record() const { return path() / ".agent" / "running"; }
};

size_t lineCount(const std::filesystem::path& p) {
  std::string text = ReadFile(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls until the file holds at least n lines (true) or the bound passes.
bool waitForLines(const std::filesystem::path& p, size_t n, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (lineCount(p) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lines a tick file gains from settle after now until one second after now: a writer that
// died at now may still finish the tick it was writing (the 100 ms granularity), then nothing.
size_t ticksAfter(const std::filesystem::path& p, std::chrono::steady_clock::time_point now) {
  std::this_thread::sleep_until(now + 250ms);
  size_t settled = lineCount(p);
  while (std::chrono::steady_clock::now() < now + 1250ms) {
    if (lineCount(p) != settled) break;
    std::this_thread::sleep_for(20ms);
  }
  return lineCount(p) - settled;
}

// Field 22 of /proc/<pid>/stat: the start time that tells a process from a later one with its
// pid.
std::string startTime(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// Every line of agent.log is a whole record: a time stamp, a level or ACTION, the text.
void expectParseableLog(const std::string& log, int round) {
  ASSERT_TRUE(log.empty() || log.back() == '\n') << "round " << round << ": " << log;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_THAT(line, ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                    "(Z|[+-][0-9]{2}:[0-9]{2}) (DEBUG|INFO|WARN|ERROR|ACTION) "))
        << "round " << round;
  }
}

TEST(KillTest, CommandDiesWithTheProgramAndTheNextStartEndsWhatItStarted) {
  KillProject p;
  // The loop of the shell itself, which the kill reaches, and one in a background subshell,
  // which only the next start can end.
  p.Shell(
      "(while :; do date +%s%N >> far.tick; sleep 0.1; done) & "
      "while :; do date +%s%N >> near.tick; sleep 0.1; done");
  p.Write("a.md", "Tick.\n");
  std::unique_ptr<StartedProgram> run = p.Start();
  ASSERT_TRUE(waitForLines(p.path() / "near.tick", 3, 30s));
  ASSERT_TRUE(waitForLines(p.path() / "far.tick", 3, 30s));
  run->Signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  run->Wait();
  EXPECT_EQ(ticksAfter(p.path() / "near.tick", killed), 0u);
  // What the shell started in the background lives on: the parent-death signal reaches only the
  // program the agent started.
  EXPECT_TRUE(waitForLines(p.path() / "far.tick", lineCount(p.path() / "far.tick") + 2, 2s));
  // The record names what was running.
  EXPECT_THAT(ReadFile(p.Record()), HasSubstr("tidewell running commands"));

  p.Done();
  ProgramResult next = p.Run();
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(next.status, 0) << next.err;
  const std::string warning = "WARN ended a command left running by a killed run: process group ";
  EXPECT_THAT(next.err, HasSubstr(warning));
  EXPECT_THAT(p.Log(), HasSubstr(warning));
  EXPECT_EQ(ticksAfter(p.path() / "far.tick", started), 0u);
  // Where the command had a cgroup of its own, the warning names it and it is gone.
  size_t cgroup = next.err.find(", cgroup ");
  if (cgroup != std::string::npos) {
    size_t from = cgroup + std::string_view(", cgroup ").size();
    std::string dir = next.err.substr(from, next.err.find(" (", from) - from);
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  }
  EXPECT_FALSE(std::filesystem::exists(p.Record()));
  EXPECT_THAT(next.out, HasSubstr("DONE         a.md"));
}

TEST(KillTest, NextStartEndsOnlyWhatTheRecordProvesOurs) {
  KillProject p;
  // A command left by a run killed where neither the parent-death signal nor a cgroup reached
  // it: a process group of its own, in a session of its own.
  auto spawnSleep = [] {
    char arg0[] = "sleep";
    char arg1[] = "300";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    return pid;
  };
  pid_t left = spawnSleep();
  pid_t stranger = spawnSleep();  // recorded with another start time: its pid was reused
  ASSERT_GT(left, 0);
  ASSERT_GT(stranger, 0);
  std::filesystem::create_directories(p.path() / ".agent");
  p.Write(".agent/running", "tidewell running commands v1\n" + std::to_string(left) + " " +
                                startTime(left) + " 0123456789abcdef0123456789abcdef -\n" +
                                std::to_string(stranger) + " " + startTime(stranger) +
                                "7 0123456789abcdef0123456789abcdef -\n");
  p.Done();
  p.Write("a.md", "Go.\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string warning = "WARN ended a command left running by a killed run: process group " +
                        std::to_string(left) + "\n";
  EXPECT_THAT(r.err, HasSubstr(warning));
  EXPECT_THAT(p.Log(), HasSubstr(warning));
  EXPECT_THAT(p.Log(), HasSubstr("INFO recorded command " + std::to_string(stranger) +
                                 " has ended; its process id now names another process, which "
                                 "was left alone\n"));
  int status = 0;
  ASSERT_EQ(waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0);  // still running
  kill(stranger, SIGKILL);
  waitpid(stranger, &status, 0);
  EXPECT_FALSE(std::filesystem::exists(p.Record()));
}

TEST(KillTest, RunsKilledAtRandomMomentsAreResumedWhole) {
  KillProject p;
  const int rounds = killRounds();
  constexpr int steps = 8;
  std::mt19937 rng(20261221);
  auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    // A changed task runs again, in the killed run and in the one after it.
    std::string task = "Work through the steps, round " + std::to_string(round) + ".\n";
    p.Write("a.md", task);
    for (int i = 0; i < steps; ++i) {
      switch (i % 3) {
        case 0:
          p.Call("exec", {{"command", "echo"}, {"args", {"step"}}});
          break;
        case 1:
          // A command that runs a while, so that kills land during commands too. Not through the
          // shell tool: bash -l killed inside the operator's profile can leave that profile's
          // lock files behind (pyenv's rehash lock makes every later login shell wait a minute).
          p.Call("exec", {{"command", "sh"},
                          {"args",
                           {"-c", "for i in 1 2 3; do echo " + std::to_string(round) +
                                      " >> ticks; sleep 0.02; done"}}});
          break;
        default:
          p.Call("write_file",
                 {{"path", "notes.txt"}, {"content", "round " + std::to_string(round) + "\n"}});
      }
    }
    p.Done();
    size_t before = p.server().ChatRequestCount();
    std::unique_ptr<StartedProgram> run = p.Start();
    ASSERT_TRUE(p.server().WaitForChatRequests(before + 1 + rng() % steps, 30s))
        << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    run->Signal(SIGKILL);
    run->Wait();
    std::string state = ReadFile(p.path() / "contexto.mem");
    if (!state.empty()) {
      EXPECT_FALSE(json::parse(state, nullptr, false).is_discarded()) << "round " << round;
    }
    expectParseableLog(p.Log(), round);
    // A run that took its final answer but was killed before it recorded the task needs one
    // more for the resumed run.
    json killedState = json::parse(state, nullptr, false);
    json record = killedState.is_object()
                      ? killedState.value("tasks", json::object()).value("a.md", json::object())
                      : json::object();
    bool recordedDone =
        record.value("status", "") == "DONE" && record.value("hash", "") == hash::Sha256Hex(task);
    if (p.server().Remaining() == 0 && !recordedDone) p.Done();

    // The next run resumes the task (or finds it done, when the kill came after its end).
    ProgramResult resumed = p.Run();
    ASSERT_EQ(resumed.status, 0) << "round " << round << ": " << resumed.err;
    EXPECT_THAT(resumed.out, HasSubstr("DONE         a.md")) << "round " << round;
    json st = json::parse(ReadFile(p.path() / "contexto.mem"));
    EXPECT_EQ(st["tasks"]["a.md"]["status"], "DONE") << "round " << round;
    EXPECT_EQ(p.server().Remaining(), 0u) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(p.Record())) << "round " << round;
    expectParseableLog(p.Log(), round);
  }
  for (const auto& entry : std::filesystem::directory_iterator(p.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".corrupt-")));
  }
  std::cerr << rounds << " kills, each resumed, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
}

}  // namespace
}  // namespace tidewell::testing
