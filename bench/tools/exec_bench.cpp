// The cost of one exec tool call of /bin/true through the registry (argument checks, the Guard,
// the command runner with its process group and output capture, the debug line, redaction and
// the audit record in agent.log) against spawning /bin/true directly with posix_spawn + waitpid.
// What tidewell adds is the difference; it should stay below the cost of the process start.
//
// Run: build-*/bench/tools/tools_bench --benchmark_filter='Exec|Spawn'

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "audit/logger.h"
#include "base/context.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/registry.h"
#include "tools/secrets.h"

extern char** environ;  // NOLINT: passed on to the program started directly

namespace {

namespace fs = std::filesystem;
using namespace tidewell;

// A project directory with its agent.log, the Guard of the default policy and the registry.
class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "exec-bench-XXXXXX").string();
    root_ = fs::canonical(mkdtemp(tmpl.data()));
    Result<std::unique_ptr<audit::Logger>> log =
        audit::Logger::New(console_, root_ / "agent.log", false);
    Result<policy::Guard> guard = policy::NewGuard(policy::Default(), root_.string(), "agent.md");
    if (!log.ok() || !guard.ok()) return;
    log_ = std::move(log).value();
    guard_.emplace(std::move(guard).value());
    secrets_ = std::make_unique<tools::SecretStore>(log_.get());
    env_.guard = &*guard_;
    env_.policy = &guard_->policy();
    env_.log = log_.get();
    env_.root = root_.string();
    env_.secrets = secrets_.get();
    registry_.emplace(tools::NewRegistry(env_));
  }
  ~Project() {
    registry_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const tools::Registry* registry() const { return registry_ ? &*registry_ : nullptr; }

 private:
  fs::path root_;
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  std::optional<policy::Guard> guard_;
  std::unique_ptr<tools::SecretStore> secrets_;
  tools::Env env_;
  std::optional<tools::Registry> registry_;
};

void BM_ExecToolTrue(benchmark::State& state) {
  Project project;
  if (project.registry() == nullptr) return state.SkipWithError("no project");
  for (auto _ : state) {
    tools::ToolResult r = project.registry()->Execute(Context::Background(), "bench", "exec",
                                                      R"({"command":"/bin/true"})");
    if (!r.ok) return state.SkipWithError(r.output.c_str());
    benchmark::DoNotOptimize(r.output.data());
  }
}
BENCHMARK(BM_ExecToolTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SpawnTrueDirectly(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      return state.SkipWithError("posix_spawn failed");
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SpawnTrueDirectly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
