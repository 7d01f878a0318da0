// Throughput of RunCommand on a long output stream compared with cat writing the same stream to
// a file, and the fixed cost of one RunCommand compared with a bare posix_spawn + waitpid.
//
// Run: build-*/bench/tools/tools_bench   (the stream cases move 1 GiB per iteration)

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/replacer.h"
#include "base/context.h"
#include "tools/runner.h"

extern char** environ;  // NOLINT: passed on to the programs started directly

namespace {

using namespace std::chrono_literals;
using tidewell::Context;
using tidewell::tools::CommandResult;
using tidewell::tools::CommandSpec;
using tidewell::tools::RunCommand;

// The same producer for every stream case: dd writing in 1 MiB blocks.
std::string producer(int64_t bytes) {
  return "dd if=/dev/zero bs=1048576 count=" + std::to_string(bytes >> 20) + " status=none";
}

// A scratch directory for spill files and cat's output, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tools-bench-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void Clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::filesystem::path path_;
};

int spawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RunCommandStream(benchmark::State& state) {
  Scratch scratch;
  CommandSpec spec;
  spec.name = "sh";
  spec.args = {"-c", producer(state.range(0))};
  spec.timeout = 600s;
  spec.tmpDir = (scratch.path() / "tmp").string();
  for (auto _ : state) {
    CommandResult r = RunCommand(Context::Background(), spec);
    if (r.exitCode != 0) state.SkipWithError("the producer failed");
    benchmark::DoNotOptimize(r.stdoutText.data());
    state.PauseTiming();
    scratch.Clear();  // the 256 MiB spill file
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunCommandStream)
    ->Arg(int64_t{1} << 30)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The stream while a secret is registered (as the model server's key always is), so that the
// spill file goes through the stream redactor. Args: bytes; 1 for a producer that puts the
// secret into the stream every 4 KiB (yes), 0 for dd's zeros; 1 to register the secret.
void BM_RunCommandStreamSecrets(benchmark::State& state) {
  Scratch scratch;
  CommandSpec spec;
  spec.name = "sh";
  std::string stream = producer(state.range(0));
  if (state.range(1) != 0) {
    stream = "yes \"$(head -c 4081 /dev/zero | tr '\\0' x)sk-bench-secret\" | head -c " +
             std::to_string(state.range(0));
  }
  spec.args = {"-c", stream};
  spec.timeout = 600s;
  spec.tmpDir = (scratch.path() / "tmp").string();
  if (state.range(2) != 0) {
    spec.secrets = std::make_shared<const tidewell::audit::Replacer>(
        std::vector<tidewell::audit::SecretPair>{{"sk-bench-secret", "sk-ben...ret"}});
  }
  for (auto _ : state) {
    CommandResult r = RunCommand(Context::Background(), spec);
    if (r.exitCode != 0) state.SkipWithError("the producer failed");
    benchmark::DoNotOptimize(r.stdoutText.data());
    state.PauseTiming();
    scratch.Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunCommandStreamSecrets)
    ->Args({int64_t{1} << 30, 0, 1})
    ->Args({int64_t{1} << 30, 1, 0})
    ->Args({int64_t{1} << 30, 1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void catStream(benchmark::State& state, const std::string& target) {
  std::string script = producer(state.range(0)) + " | cat > " + target;
  for (auto _ : state) {
    if (spawnAndWait({"/bin/sh", "-c", script}) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CatToFile(benchmark::State& state) {
  Scratch scratch;
  catStream(state, (scratch.path() / "out").string());
}
BENCHMARK(BM_CatToFile)
    ->Arg(int64_t{1} << 30)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CatToDevNull(benchmark::State& state) { catStream(state, "/dev/null"); }
BENCHMARK(BM_CatToDevNull)
    ->Arg(int64_t{1} << 30)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RunCommandTrue(benchmark::State& state) {
  CommandSpec spec;
  spec.name = "/bin/true";
  spec.timeout = 10s;
  for (auto _ : state) {
    CommandResult r = RunCommand(Context::Background(), spec);
    if (r.exitCode != 0) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_PosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (spawnAndWait({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
