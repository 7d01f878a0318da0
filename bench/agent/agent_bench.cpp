// Start-up and per-step cost of the real program against the local model server, each measured
// in the same run as the bare cost it is compared with, the two interleaved so that both see the
// same load on the machine.
//
// BM_StartupToFirstRequest: from starting build/tidewell until its first chat request reaches the
//   server. Counters: bare_ms, the start of /bin/true through the same launcher (fork, pipes,
//   chdir, exec, until it has exited), and ratio = start-up / bare_ms (target: below 20).
// BM_AgentStep: the agent's own time per step of a 40-step task, each step one chat request that
//   the server answers at once and one exec tool call of /bin/true (registry, Guard, command
//   runner, audit log): (40-step run - 1-step run) / 40, less the server's own time per request
//   (from the request read to its reply written, as the server records it). Counters: step_ms
//   (the same with the server's time), server_ms, spawn_ms (posix_spawn + waitpid of /bin/true:
//   the process the step runs), overhead_ms = agent - spawn_ms, and overhead_ratio =
//   overhead_ms / spawn_ms (target: below 1).
//   CPU counters of the same runs: cpu_ms, the CPU time of the whole agent process per step (every
//   thread, user and system, from getrusage of the waited-for children: (40-step run - 1-step
//   run) / 40, less the CPU of the program each step runs, true_cpu_ms: /bin/true with one
//   argument under the UTF-8 locale the runner gives every program, as the step runs it, measured
//   by spawning it so here; with an argument, true sets up its locale, which loads the locale's
//   files), and cpu_ratio = cpu_ms / spawn_ms, the wall time of a bare posix_spawn of /bin/true in
//   the same iterations (target: below 1). cpu_less_bare_ms: the same CPU less that of a bare
//   /bin/true (no argument, the benchmark's own environment) instead, which counts the program's
//   locale set-up as the agent's. self_cpu_ms: the same CPU read from /proc/<pid>/stat of
//   the exited agent (utime + stime, which leave out its children; clock-tick resolution, so
//   only the average over the iterations means something), and self_cpu_ratio against spawn_ms.
// BM_AgentStepUnconfined: BM_AgentStep with EXECUTION_MODE=unrestricted, whose commands run
//   without the kernel confinement of guarded mode: the difference is what the confinement costs
//   per command, most of it in the child before it runs the program (counted in cpu_ms, not in
//   self_cpu_ms).
// BM_BareProcessStart and BM_BareSpawnOfTrue: the two bare costs on their own.
//
// Run: build-*/bench/agent/agent_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/run_program.h"

namespace {

using tidewell::testing::ModelServer;
using tidewell::testing::ProgramOptions;
using tidewell::testing::ProgramResult;
using tidewell::testing::RecordedRequest;
using tidewell::testing::RunProgram;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 40;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// posix_spawn + waitpid of path, with one argument and the environment envp when given; false
// when it could not be started.
bool spawnWait(const char* path, const char* arg = nullptr, char* const* envp = environ) {
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) return false;
  int status;
  waitpid(pid, &status, 0);
  return true;
}

// The CPU time (user and system) of every child this process has waited for so far.
Clock::duration childrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<Clock::duration>(tv(ru.ru_utime) + tv(ru.ru_stime));
}

// The CPU time of an exited, not yet reaped process itself (all its threads, not its children),
// from /proc/<pid>/stat.
Clock::duration ownCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))));
}

// The average cost of spawning /bin/true n times.
Clock::duration spawnCost(int n) {
  Clock::time_point a = Clock::now();
  for (int i = 0; i < n; ++i) spawnWait("/bin/true");
  return (Clock::now() - a) / n;
}

// The CPU of the program one step runs, as the command runner starts it: /bin/true with one
// argument, under the runner's fixed UTF-8 locale (over the benchmark's own environment).
Clock::duration stepProgramCPU(int n) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("LANG=") && !entry.starts_with("LC_")) entries.emplace_back(entry);
  }
  entries.emplace_back("LANG=C.UTF-8");
  entries.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  Clock::duration before = childrenCPU();
  for (int i = 0; i < n; ++i) spawnWait("/bin/true", "0", envp.data());
  return (childrenCPU() - before) / n;
}

// What one run of tidewell took.
struct RunTimes {
  Clock::duration firstRequest{};  // from its start until the first request arrived
  Clock::duration total{};         // from its start until it had exited
  Clock::duration server{};        // the server's own time, summed over all requests
  Clock::duration cpu{};           // CPU of tidewell and of the programs it ran
  Clock::duration self{};          // CPU of tidewell alone
  std::string error;               // why the run does not count
};

RunTimes failed(std::string why) {
  RunTimes t;
  t.error = std::move(why);
  return t;
}

// RunProgram's options for a run in dir.
ProgramOptions inDir(const std::filesystem::path& dir) {
  ProgramOptions opts;
  opts.cwd = dir;
  return opts;
}

// A fresh project whose one task the scripted model works through.
class Project {
 public:
  // policyLines: further lines of the policy block, each ended by a line feed.
  Project(const std::string& replies, int steps, const std::string& policyLines = "") {
    dir = std::filesystem::temp_directory_path() /
          ("tidewell-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    tidewell::Result<tidewell::testing::Script> script =
        tidewell::testing::ParseScript(tidewell::ParseOrderedJSON(replies).value());
    server = std::move(ModelServer::Start(std::move(script).value()).value());
    write("agent.md",
          "```policy\nMAX_STEPS=" + std::to_string(steps + 5) + "\n" + policyLines + "```\n");
    write("init.conf",
          "API_URL=" + server->BaseURL() + "\nMODEL=test-model\nCONTEXT_SIZE=100000\n");
    chmod((dir / "init.conf").c_str(), 0600);
    write("task.md", "Run true.\n");
  }
  ~Project() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  // Runs tidewell to its end, once.
  RunTimes run() {
    RunTimes t;
    Clock::duration cpuBefore = childrenCPU();
    Clock::time_point start = Clock::now();
    tidewell::testing::StartedProgram program({TIDEWELL_BINARY}, inDir(dir));
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOWAIT);
    t.self = ownCPU(program.pid());
    ProgramResult r = program.Wait();
    t.total = Clock::now() - start;
    t.cpu = childrenCPU() - cpuBefore;
    if (r.status != 0) return failed("tidewell failed: " + r.err);
    server->Stop();  // every reply has been written and timed once the server has stopped
    std::vector<RecordedRequest> requests = server->Requests();
    if (requests.empty()) return failed("tidewell sent no request");
    t.firstRequest = requests.front().received - start;
    for (const RecordedRequest& q : requests) {
      if (q.replied < q.received) return failed("a request has no reply time");
      t.server += q.replied - q.received;
    }
    return t;
  }

  // The bare start of a process through the same launcher, in the same directory.
  Clock::duration bareStart() const {
    Clock::time_point start = Clock::now();
    RunProgram({"/bin/true"}, inDir(dir));
    return Clock::now() - start;
  }

  std::filesystem::path dir;

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }

  static inline int counter = 0;
  std::unique_ptr<ModelServer> server;
};

std::string answerOnly() { return R"(["done\nTASK_STATUS: DONE"])"; }

// n steps that each run /bin/true with a different argument (identical calls would be stopped
// by the loop detector), then the final answer.
std::string trueSteps(int n) {
  std::string replies;
  for (int i = 0; i < n; ++i) {
    replies += R"({"tool_calls":[{"name":"exec","arguments":{"command":"/bin/true","args":[")" +
               std::to_string(i) + R"("]}}]},)";
  }
  return R"({"replies":[)" + replies + R"("done\nTASK_STATUS: DONE"]})";
}

void BM_StartupToFirstRequest(benchmark::State& state) {
  Clock::duration startup{};
  Clock::duration bare{};
  for (auto _ : state) {
    Project p(answerOnly(), 1);
    RunTimes t = p.run();
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    bare += p.bareStart();
    startup += t.firstRequest;
    state.SetIterationTime(seconds(t.firstRequest));
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = ms(bare) / n;
  state.counters["ratio"] = ms(startup) / ms(bare);
}
BENCHMARK(BM_StartupToFirstRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The per-step measurement of BM_AgentStep for a project with these further policy lines.
void agentSteps(benchmark::State& state, const std::string& policyLines) {
  double agentMs = 0;
  double stepMs = 0;
  double serverMs = 0;
  double spawnMs = 0;
  double cpuMs = 0;
  double trueCpuMs = 0;
  double cpuLessBareMs = 0;
  double selfMs = 0;
  for (auto _ : state) {
    Project longRun(trueSteps(kSteps), kSteps, policyLines);
    Project shortRun(answerOnly(), 1, policyLines);
    RunTimes a = longRun.run();
    RunTimes b = shortRun.run();
    if (!a.error.empty() || !b.error.empty()) {
      return state.SkipWithError((a.error.empty() ? b.error : a.error).c_str());
    }
    Clock::duration step = (a.total - b.total) / kSteps;
    Clock::duration server = (a.server - b.server) / kSteps;
    stepMs += ms(step);
    serverMs += ms(server);
    agentMs += ms(step - server);
    Clock::duration trueBefore = childrenCPU();
    spawnMs += ms(spawnCost(kSteps));
    Clock::duration bareTrueCpu = (childrenCPU() - trueBefore) / kSteps;
    Clock::duration trueCpu = stepProgramCPU(kSteps);
    trueCpuMs += ms(trueCpu);
    cpuMs += ms((a.cpu - b.cpu) / kSteps - trueCpu);
    cpuLessBareMs += ms((a.cpu - b.cpu) / kSteps - bareTrueCpu);
    selfMs += ms((a.self - b.self) / kSteps);
    state.SetIterationTime(seconds(step - server));
  }
  double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = stepMs / n;
  state.counters["server_ms"] = serverMs / n;
  state.counters["spawn_ms"] = spawnMs / n;
  state.counters["overhead_ms"] = (agentMs - spawnMs) / n;
  state.counters["overhead_ratio"] = (agentMs - spawnMs) / spawnMs;
  state.counters["cpu_ms"] = cpuMs / n;
  state.counters["true_cpu_ms"] = trueCpuMs / n;
  state.counters["cpu_ratio"] = cpuMs / spawnMs;
  state.counters["cpu_less_bare_ms"] = cpuLessBareMs / n;
  state.counters["self_cpu_ms"] = selfMs / n;
  state.counters["self_cpu_ratio"] = selfMs / spawnMs;
}

void BM_AgentStep(benchmark::State& state) { agentSteps(state, ""); }
BENCHMARK(BM_AgentStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same steps with the commands unconfined (EXECUTION_MODE=unrestricted: no Landlock, seccomp
// or mount namespace in the child before it runs /bin/true), to show what the confinement costs.
void BM_AgentStepUnconfined(benchmark::State& state) {
  agentSteps(state, "EXECUTION_MODE=unrestricted\n");
}
BENCHMARK(BM_AgentStepUnconfined)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The bare start of a process through the launcher tidewell is started with.
void BM_BareProcessStart(benchmark::State& state) {
  Project p(answerOnly(), 1);
  for (auto _ : state) state.SetIterationTime(seconds(p.bareStart()));
}
BENCHMARK(BM_BareProcessStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Spawning /bin/true 40 times, reported per spawn: the cost of the process each step runs.
void BM_BareSpawnOfTrue(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(seconds(spawnCost(kSteps)));
}
BENCHMARK(BM_BareSpawnOfTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
