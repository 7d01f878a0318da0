// Start-up and per-step cost of the real program against the local model server, in the same
// run as the bare cost of starting a process.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/run_program.h"

namespace {

using tidewell::testing::ModelServer;
using Clock = std::chrono::steady_clock;

void spawnWait(const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return;
  int status;
  waitpid(pid, &status, 0);
}

// A fresh project whose one task the scripted model works through.
struct Project {
  explicit Project(const std::string& replies, int steps) {
    dir = std::filesystem::temp_directory_path() /
          ("tidewell-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    tidewell::Result<tidewell::testing::Script> script =
        tidewell::testing::ParseScript(tidewell::ParseOrderedJSON(replies).value());
    server = std::move(ModelServer::Start(std::move(script).value()).value());
    write("agent.md", "```policy\nMAX_STEPS=" + std::to_string(steps + 5) + "\n```\n");
    write("init.conf", "API_URL=" + server->BaseURL() + "\nMODEL=bench\nCONTEXT_SIZE=100000\n");
    chmod((dir / "init.conf").c_str(), 0600);
    write("task.md", "Run true.\n");
  }
  ~Project() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }
  // Runs tidewell to its end; returns when the first request arrived, relative to the start.
  Clock::duration run() {
    Clock::time_point start = Clock::now();
    tidewell::testing::ProgramResult r =
        tidewell::testing::RunProgram({TIDEWELL_BINARY}, {.cwd = dir});
    if (r.status != 0) throw std::runtime_error("tidewell failed: " + r.err);
    return server->Requests().front().received - start;
  }
  static inline int counter = 0;
  std::filesystem::path dir;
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

// Time from starting tidewell until its first chat request reaches the server.
void BM_StartupToFirstRequest(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Project p(answerOnly(), 1);
    state.ResumeTiming();
    Clock::duration first = p.run();
    state.SetIterationTime(std::chrono::duration<double>(first).count());
  }
}
BENCHMARK(BM_StartupToFirstRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The bare start of a process, for comparison with the start-up above.
void BM_BareProcessStart(benchmark::State& state) {
  for (auto _ : state) spawnWait("/bin/true");
}
BENCHMARK(BM_BareProcessStart)->Unit(benchmark::kMillisecond);

// A 40-step task minus a one-step task: the agent's time for 40 steps (each a model request
// answered at once and an exec of /bin/true), reported per step.
void BM_AgentStep(benchmark::State& state) {
  constexpr int steps = 40;
  for (auto _ : state) {
    Project longRun(trueSteps(steps), steps);
    Project shortRun(answerOnly(), 1);
    Clock::time_point a = Clock::now();
    longRun.run();
    Clock::time_point b = Clock::now();
    shortRun.run();
    Clock::time_point c = Clock::now();
    double perStep = std::chrono::duration<double>((b - a) - (c - b)).count() / steps;
    state.SetIterationTime(perStep);
  }
}
BENCHMARK(BM_AgentStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Spawning /bin/true 40 times, reported per spawn: the cost of the process each step runs.
void BM_BareSpawnOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    Clock::time_point a = Clock::now();
    for (int i = 0; i < 40; ++i) spawnWait("/bin/true");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - a).count() / 40);
  }
}
BENCHMARK(BM_BareSpawnOfTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
