// What the kernel confinement adds to one command: each iteration starts /bin/true three ways,
// one after the other, so that all three see the same machine state:
//   bare        posix_spawn + waitpid, nothing else;
//   unconfined  RunCommand without a confinement;
//   confined    Sandbox::Prepare of a guarded read-only profile, then RunCommand with it (the
//               child is cloned from the spawner thread that holds no_new_privs, the smaller
//               bounding set and the seccomp filter, then enters the mount namespace and applies
//               Landlock).
// Counters (microseconds per command): bare_us, unconfined_us, confined_us, setup_us =
// confined_us - unconfined_us, and setup_ratio = setup_us / bare_us (target: below 0.20). On a
// loaded machine the difference of two whole runs is mostly noise; BM_ApplyInChild times the
// confinement's own steps.
// Arg 0: the strategy of the protected files (0 automatic: the mount namespace as root; 1 Landlock
// rules per entry of PROJECT_ROOT, what a non-root agent gets).
//
// The scratch project is made in the working directory (not /tmp, whose entries other programs
// change all the time, which would make each command rebuild the per-entry rules), and left
// unchanged for a second before measuring, as between two of the model's calls.
//
// Run (as root for the mount namespace): cd build && bench/sandbox/sandbox_bench

#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "sandbox/sandbox.h"
#include "tools/runner.h"

extern char** environ;  // NOLINT: passed on to the program started directly

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tidewell::Context;
using tidewell::tools::CommandResult;
using tidewell::tools::CommandSpec;
using tidewell::tools::RunCommand;
namespace fs = std::filesystem;
namespace sandbox = tidewell::sandbox;
namespace policy = tidewell::policy;

// A project like an operator's: the protected files and a few entries, removed at exit.
class Project {
 public:
  Project() {
    std::string tmpl = (fs::current_path() / "sandbox-bench-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    for (const char* name : {"agent.md", "init.conf", "agent.log", "memoria.md", "contexto.mem",
                             "task1.md", "task2.md", "notes.txt", "report.txt"}) {
      std::ofstream(root_ / name) << "x\n";
    }
    for (const char* dir : {".agent/tmp", "src", "logs", "tools"}) {
      fs::create_directories(root_ / dir);
    }
    std::this_thread::sleep_for(1100ms);  // older than the racy window of the sandbox's scans
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

double spawnTrue() {
  Clock::time_point t0 = Clock::now();
  char arg0[] = "/bin/true";
  char* args[] = {arg0, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A project with the default policy's Guard, its sandbox (arg 0: the strategy the machine
// allows; 1: Landlock rules per entry) and the profile of a read-only command.
struct ConfinedProject {
  explicit ConfinedProject(int64_t arg) {
    tidewell::Result<policy::Guard> made =
        policy::NewGuard(policy::Default(), project.root().string(), "agent.md");
    if (!made.ok()) return;
    guard.emplace(std::move(made).value());
    auto strategy = arg == 0 ? sandbox::Strategy::Auto : sandbox::Strategy::PerEntry;
    box = sandbox::Sandbox::New(*guard, sandbox::ProbeKernel(),
                                sandbox::Options{.strategy = strategy});
    std::vector<policy::Risk> readOnly = {policy::Risk::ReadOnly};
    profile = box->ProfileFor(&readOnly, (project.root() / ".agent" / "tmp").string());
  }

  Project project;
  std::optional<policy::Guard> guard;
  std::unique_ptr<sandbox::Sandbox> box;  // null when the Guard could not be made
  sandbox::Profile profile;
};

void BM_ConfinementSetup(benchmark::State& state) {
  ConfinedProject p(state.range(0));
  if (!p.box) return state.SkipWithError("guard");
  sandbox::Sandbox* box = p.box.get();
  const sandbox::Profile& profile = p.profile;

  CommandSpec spec;
  spec.name = "/bin/true";
  spec.timeout = 10s;
  double bare = 0;
  double unconfined = 0;
  double confined = 0;
  for (auto _ : state) {
    bare += spawnTrue();
    Clock::time_point t0 = Clock::now();
    CommandResult plain = RunCommand(Context::Background(), spec);
    Clock::time_point t1 = Clock::now();
    CommandSpec withBox = spec;
    tidewell::Result<std::shared_ptr<const sandbox::Confinement>> c = box->Prepare(profile);
    if (!c.ok() || !*c) return state.SkipWithError("no confinement on this kernel");
    withBox.confinement = std::move(c).value();
    CommandResult r = RunCommand(Context::Background(), withBox);
    Clock::time_point t2 = Clock::now();
    if (plain.exitCode != 0 || r.exitCode != 0) return state.SkipWithError("/bin/true failed");
    unconfined += std::chrono::duration<double, std::micro>(t1 - t0).count();
    confined += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n;
  state.counters["unconfined_us"] = unconfined / n;
  state.counters["confined_us"] = confined / n;
  state.counters["setup_us"] = (confined - unconfined) / n;
  state.counters["setup_ratio"] = (confined - unconfined) / bare;
}
BENCHMARK(BM_ConfinementSetup)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// Prepare alone: what the parent does per command before the fork.
void BM_Prepare(benchmark::State& state) {
  ConfinedProject p(state.range(0));
  if (!p.box) return state.SkipWithError("guard");
  sandbox::Sandbox* box = p.box.get();
  const sandbox::Profile& profile = p.profile;
  for (auto _ : state) {
    auto c = box->Prepare(profile);
    if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The child's part alone, timed inside the child (it shares our memory until it exits, and
// clock_gettime is async-signal-safe), so that the machine's scheduling noise around fork and exit
// stays out: apply_us is the mean time of Confinement::Apply, prepare_us that of Sandbox::Prepare
// in the parent, setup_us their sum, and setup_ratio = setup_us / bare_us, with bare_us a
// posix_spawn + waitpid of /bin/true in the same iterations. Arg 0 as above.

// The child as the runner starts it (Confinement::Clone: from the spawner thread that holds the
// shared part), Apply timed in the child, _exit; the child's time in nanoseconds, or -1 when
// Apply failed.
struct TimedChild {
  const sandbox::Confinement* conf;
  int64_t ns = -1;
};

int timedApply(void* arg) {
  auto* t = static_cast<TimedChild*>(arg);
  timespec a{};
  timespec b{};
  ::clock_gettime(CLOCK_MONOTONIC, &a);
  int rc = t->conf->Apply();
  ::clock_gettime(CLOCK_MONOTONIC, &b);
  if (rc == 0) t->ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
  ::_exit(0);
}

int64_t applyInChild(const sandbox::Confinement* conf) {
  constexpr size_t stackSize = 64 * 1024;
  static char stack[stackSize];
  TimedChild t{conf};
  pid_t pid = conf->Clone(timedApply, stack + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &t);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return t.ns;
}

void BM_ApplyInChild(benchmark::State& state) {
  ConfinedProject p(state.range(0));
  if (!p.box) return state.SkipWithError("guard");
  sandbox::Sandbox* box = p.box.get();
  const sandbox::Profile& profile = p.profile;
  double bare = 0;
  double prepare = 0;
  double apply = 0;
  for (auto _ : state) {
    bare += spawnTrue();
    Clock::time_point t0 = Clock::now();
    auto c = box->Prepare(profile);
    Clock::time_point t1 = Clock::now();
    if (!c.ok() || !*c) return state.SkipWithError("no confinement on this kernel");
    prepare += std::chrono::duration<double, std::micro>(t1 - t0).count();
    int64_t childNs = applyInChild(c->get());
    if (childNs < 0) return state.SkipWithError("Apply failed");
    apply += static_cast<double>(childNs) / 1000.0;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n;
  state.counters["prepare_us"] = prepare / n;
  state.counters["apply_us"] = apply / n;
  state.counters["setup_us"] = (prepare + apply) / n;
  state.counters["setup_ratio"] = (prepare + apply) / bare;
}
BENCHMARK(BM_ApplyInChild)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
