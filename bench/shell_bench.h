#pragma once

// What the shell benchmarks share: shfmt, the reference they compare with, run as one process
// over many files, and a reporter that keeps each benchmark's throughput for the comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tidewell::bench {

// Starts shfmt with these arguments (files included), its output and complaints discarded, and
// waits for it. False when shfmt cannot be started.
inline bool RunShfmt(std::vector<std::string> args) {
  args.insert(args.begin(), "shfmt");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  bool started = posix_spawnp(&pid, "shfmt", &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

// Prints as the console reporter does and remembers the bytes_per_second of every run that did
// not fail, by benchmark name.
class ThroughputRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) throughput[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> throughput;
};

}  // namespace tidewell::bench
