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
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/shell_bench.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "policy/shell_parser.h"
#include "policy/shell_parser_corpus.h"

namespace tidewell::policy {
namespace {

namespace fs = std::filesystem;

const std::vector<corpus::ScriptFile>& scripts() {
  static const std::vector<corpus::ScriptFile> files = corpus::FindScripts();
  return files;
}

int64_t corpusBytes() {
  int64_t n = 0;
  for (const corpus::ScriptFile& f : scripts()) n += static_cast<int64_t>(f.text.size());
  return n;
}

// A project root for the checks, removed at exit. The directory is removed by the destructor
// of the object that owns its name, so the name outlives the removal.
struct ScratchRoot {
  ScratchRoot() {
    char tmpl[] = "/tmp/guard-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = fs::canonical(tmpl).string();
    std::ofstream(path + "/agent.md") << "# Agent\n";
  }
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

const std::string& projectRoot() {
  static const ScratchRoot root;
  return root.path;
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
    for (const corpus::ScriptFile& f : scripts()) {
      Verdict v = g.CheckScript(f.text, projectRoot());
      allowed += v.allowed() ? 1 : 0;
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  state.counters["files"] = static_cast<double>(scripts().size());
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
    for (const corpus::ScriptFile& f : scripts()) benchmark::DoNotOptimize(ParseShell(f.text));
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// shfmt -l parses every file given to it (and prints it to compare with the original) in one
// process; its output and complaints are discarded.
void BM_Shfmt(benchmark::State& state) {
  std::vector<std::string> args = {"-l"};
  for (const corpus::ScriptFile& f : scripts()) args.push_back(f.path);
  for (auto _ : state) {
    if (!bench::RunShfmt(args)) {
      state.SkipWithError("shfmt cannot be started");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// A short script that moves through twenty places and then names 49000 files: the check's cost
// must stay bounded (it is refused as too costly to check).
std::string costlyScript(bool guarded) {
  std::string s;
  for (int i = 1; i <= 20; ++i) {
    std::string dir = "s" + std::to_string(i);
    fs::create_directories(projectRoot() + "/" + dir);
    s += guarded ? "(cd " + dir + "; cd ..;)" : "(cd " + dir + ";cd ..)";
  }
  return s + (guarded ? " cat {1..49000}" : ";cat {1..49000}");
}

void BM_CostlyScript(benchmark::State& state, bool guarded) {
  Guard g = guarded ? guardFor("") : guardFor("EXECUTION_MODE=unrestricted\n");
  std::string script = costlyScript(guarded);
  for (auto _ : state) benchmark::DoNotOptimize(g.CheckScript(script, projectRoot()));
  state.SetLabel(std::to_string(script.size()) + " bytes");
}

BENCHMARK_CAPTURE(BM_CostlyScript, guarded, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CostlyScript, unrestricted, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckScriptGuarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckScriptUnrestricted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shfmt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: %zu files, %lld bytes\n", tidewell::policy::scripts().size(),
              static_cast<long long>(tidewell::policy::corpusBytes()));
  tidewell::bench::ThroughputRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto shfmt = recorder.throughput.find("BM_Shfmt/iterations:5/real_time");
  if (shfmt == recorder.throughput.end() || shfmt->second <= 0) return 0;
  for (const auto& [name, bps] : recorder.throughput) {
    std::printf("%-40s %8.1f MB/s  %6.2fx shfmt\n", name.c_str(), bps / 1e6, bps / shfmt->second);
  }
  benchmark::Shutdown();
  return 0;
}
