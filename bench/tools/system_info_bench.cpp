// system_info against what a model would otherwise run for the same picture: the whole report
// (os-release, /proc, the interface list; no program started) against starting `uname -a` as a
// process and reading its output, in the same run. The report should stay under 5 ms.
//
// Run: build-*/bench/tools/tools_bench --benchmark_filter='SystemInfo|Uname'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "tools/system_info.h"

extern char** environ;  // NOLINT: passed on to the program started directly

namespace {

void BM_SystemInfoReport(benchmark::State& state) {
  for (auto _ : state) {
    std::string report = tidewell::tools::CollectSystemInfo();
    benchmark::DoNotOptimize(report.data());
  }
}
BENCHMARK(BM_SystemInfoReport)->UseRealTime()->Unit(benchmark::kMicrosecond);

// uname -a started with posix_spawn, its output read through a pipe, then reaped.
void BM_UnameProcess(benchmark::State& state) {
  char program[] = "/usr/bin/uname";
  char flag[] = "-a";
  char* argv[] = {program, flag, nullptr};
  for (auto _ : state) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int started = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (started != 0) {
      ::close(fds[0]);
      return state.SkipWithError("posix_spawn failed");
    }
    std::string out;
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), n);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnameProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
