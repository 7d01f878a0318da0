// Speed of the Guard's script check over the shell scripts this machine carries, against shfmt
// parsing (and printing) the same files in one process, in the same run. The check is run with
// the default guarded policy (real scripts are usually refused early: a case statement is
// enough) and with an unrestricted policy that allows everything, where every command of every
// script is classified and its paths, redirections and directory changes are checked.
//
//   bench/guard/guard_bench [--benchmark_filter=...]
//
// The last lines compare each variant's throughput with shfmt's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/shell_corpus.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "policy/shell_parser.h"

extern char** environ;

namespace tidewell::policy {
namespace {

namespace fs = std::filesystem;

const std::vector<bench::ShellFile>& corpus() {
  static const std::vector<bench::ShellFile> files = bench::FindShellCorpus();
  return files;
}

int64_t corpusBytes() {
  int64_t n = 0;
  for (const bench::ShellFile& f : corpus()) n += static_cast<int64_t>(f.text.size());
  return n;
}

// A project root for the checks, removed at exit.
const std::string& projectRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/guard-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl) != nullptr ? fs::canonical(tmpl).string() : "/tmp";
    std::ofstream(dir + "/agent.md") << "# Agent\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(projectRoot(), ec);
    });
    return dir;
  }();
  return root;
}

Guard guardFor(const std::string& block) {
  Result<Policy> p = Parse("```policy\n" + block + "```\n");
  Result<Guard> g = NewGuard(p.ok() ? *p : Default(), projectRoot(), "agent.md");
  if (!g.ok()) std::abort();
  return std::move(g).value();
}

void runChecks(benchmark::State& state, const Guard& g) {
  int64_t allowed = 0;
  for (auto _ : state) {
    for (const bench::ShellFile& f : corpus()) {
      Verdict v = g.CheckScript(f.text, projectRoot());
      allowed += v.allowed() ? 1 : 0;
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  state.counters["files"] = static_cast<double>(corpus().size());
  state.counters["allowed"] =
      benchmark::Counter(static_cast<double>(allowed), benchmark::Counter::kAvgIterations);
}

void BM_CheckScriptGuarded(benchmark::State& state) { runChecks(state, guardFor("")); }

void BM_CheckScriptUnrestricted(benchmark::State& state) {
  runChecks(state, guardFor("EXECUTION_MODE=unrestricted\nALLOW_NETWORK=true\n"
                            "ALLOW_DOWNLOADS=true\nALLOW_PACKAGE_INSTALL=true\n"
                            "ALLOW_SERVICE_RESTART=true\nALLOW_OUTSIDE_PROJECT_READ=true\n"
                            "ALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_DELETE=true\n"
                            "ALLOW_REBOOT=true\nALLOW_SELF_TOOL_CREATION=true\n"));
}

void BM_ParseShell(benchmark::State& state) {
  for (auto _ : state) {
    for (const bench::ShellFile& f : corpus()) benchmark::DoNotOptimize(ParseShell(f.text));
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// shfmt -l parses every file given to it (and prints it to compare with the original) in one
// process; its output and complaints are discarded.
void BM_Shfmt(benchmark::State& state) {
  std::vector<std::string> args = {"shfmt", "-l"};
  for (const bench::ShellFile& f : corpus()) args.push_back(f.path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "shfmt", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("shfmt cannot be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}

BENCHMARK(BM_CheckScriptGuarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckScriptUnrestricted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shfmt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Remembers each benchmark's throughput for the comparison printed at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) throughput[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> throughput;
};

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: %zu files, %lld bytes\n", tidewell::policy::corpus().size(),
              static_cast<long long>(tidewell::policy::corpusBytes()));
  tidewell::policy::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto shfmt = recorder.throughput.find("BM_Shfmt/iterations:5/real_time");
  if (shfmt == recorder.throughput.end() || shfmt->second <= 0) return 0;
  for (const auto& [name, bps] : recorder.throughput) {
    std::printf("%-40s %8.1f MB/s  %6.2fx shfmt\n", name.c_str(), bps / 1e6, bps / shfmt->second);
  }
  benchmark::Shutdown();
  return 0;
}
