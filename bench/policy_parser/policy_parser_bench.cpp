// Speed of ParseShell.
//
// Growth: a realistic script, deeply nested parentheses and substitutions, many here-documents
// and a line of quotes, each at several sizes, so that linear growth shows as a constant time
// per byte (the "per_byte" counter).
//
// Real scripts: ParseShell over every shell script this machine carries, against shfmt parsing
// (and printing) the same files in one process ("shfmt -l"), in the same run; the last line
// gives the ratio of the two throughputs.
//
//   bench/policy_parser/policy_parser_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/shell_bench.h"
#include "policy/shell_parser.h"
#include "policy/shell_parser_corpus.h"

namespace tidewell::policy {
namespace {

std::string repeat(const std::string& part, size_t n) {
  std::string s;
  s.reserve(part.size() * n);
  for (size_t k = 0; k < n; ++k) s += part;
  return s;
}

// An administration script of roughly the given size, made of the constructs real scripts use.
std::string adminScript(size_t bytes) {
  static const std::string block =
      "#!/bin/bash\n"
      "set -eu\n"
      "LOG=/var/log/setup.log; export PATH=\"/usr/sbin:$PATH\"\n"
      "if ! id -u deploy >/dev/null 2>&1; then useradd -m -s /bin/bash deploy; fi\n"
      "for pkg in nginx curl 'jq' \"$EXTRA\"; do\n"
      "  dpkg -s \"$pkg\" 2>/dev/null | grep -q '^Status: install' || apt-get install -y $pkg\n"
      "done\n"
      "cat > /etc/nginx/conf.d/site.conf <<EOF\n"
      "server { listen 80; server_name $(hostname -f); root /srv/www; }\n"
      "EOF\n"
      "count=$(find /srv/www -type f -name '*.html' | wc -l)\n"
      "echo \"pages: ${count:-0} at $(date +%F) by `whoami`\" >> \"$LOG\"\n"
      "[[ -d /srv/backup ]] && tar -czf /srv/backup/www-$(date +%s).tgz -C /srv www\n"
      "systemctl reload nginx || { echo 'reload failed' >&2; exit 1; }\n";
  return repeat(block, bytes / block.size() + 1);
}

void perByte(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    ShellScript s = ParseShell(script);
    benchmark::DoNotOptimize(s);
  }
  perByte(state, script.size());
}

void BM_AdminScript(benchmark::State& state) {
  run(state, adminScript(static_cast<size_t>(state.range(0)) << 10));
}

void BM_NestedSubshells(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  run(state, repeat("( ", n) + "ls" + std::string(n, ')'));
}

void BM_NestedArithmetic(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  run(state, repeat("(", n) + "x" + std::string(n, ')'));
}

void BM_NestedSubstitutions(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  run(state, repeat("echo $(", n) + "ls" + std::string(n, ')'));
}

void BM_HereDocuments(benchmark::State& state) {
  run(state, repeat("cat <<EOF\nline $HOME\nEOF\n", static_cast<size_t>(state.range(0))));
}

void BM_PendingHereDocuments(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  run(state, "cat" + repeat(" <<E", n) + "\n" + repeat("x\nE\n", n));
}

void BM_LineOfQuotes(benchmark::State& state) {
  run(state, "echo " + std::string(static_cast<size_t>(state.range(0)), '\''));
}

BENCHMARK(BM_AdminScript)->RangeMultiplier(2)->Range(256, 2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedSubshells)
    ->RangeMultiplier(2)
    ->Range(2500, 20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedArithmetic)
    ->RangeMultiplier(2)
    ->Range(2500, 20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedSubstitutions)
    ->RangeMultiplier(2)
    ->Range(2500, 20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HereDocuments)
    ->RangeMultiplier(2)
    ->Range(25000, 200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingHereDocuments)
    ->RangeMultiplier(2)
    ->Range(25000, 200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineOfQuotes)
    ->RangeMultiplier(2)
    ->Range(250000, 2000000)
    ->Unit(benchmark::kMillisecond);

// ---- real scripts against shfmt ----

const std::vector<corpus::ScriptFile>& scripts() {
  static const std::vector<corpus::ScriptFile> files = [] {
    std::vector<corpus::ScriptFile> all = corpus::FindScripts();
    std::vector<corpus::ScriptFile> shell;
    for (corpus::ScriptFile& f : all) {
      if (f.shell) shell.push_back(std::move(f));
    }
    return shell;
  }();
  return files;
}

int64_t scriptBytes() {
  int64_t n = 0;
  for (const corpus::ScriptFile& f : scripts()) n += static_cast<int64_t>(f.text.size());
  return n;
}

void BM_CorpusParseShell(benchmark::State& state) {
  if (scripts().empty()) {
    state.SkipWithError("no shell scripts on this machine");
    return;
  }
  size_t commands = 0;
  for (auto _ : state) {
    commands = 0;
    for (const corpus::ScriptFile& f : scripts()) {
      ShellScript s = ParseShell(f.text);
      commands += s.commands.size();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * scriptBytes());
  state.counters["files"] = static_cast<double>(scripts().size());
  state.counters["commands"] = static_cast<double>(commands);
}

// One shfmt process parses every file given to it (and prints it, to compare with the original);
// its output is discarded. Wall time, since the work happens in the child.
void BM_CorpusShfmt(benchmark::State& state) {
  std::vector<std::string> args = {"-ln", "bash", "-l"};
  for (const corpus::ScriptFile& f : scripts()) args.push_back(f.path);
  for (auto _ : state) {
    if (!bench::RunShfmt(args)) {
      state.SkipWithError("shfmt cannot be started");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * scriptBytes());
}

BENCHMARK(BM_CorpusShfmt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CorpusParseShell)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tidewell::bench::ThroughputRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto& t = recorder.throughput;
  auto ours = t.find("BM_CorpusParseShell/real_time");
  auto shfmt = t.find("BM_CorpusShfmt/iterations:5/real_time");
  if (ours != t.end() && shfmt != t.end() && shfmt->second > 0) {
    std::printf("ParseShell over %zu scripts: %.1f MB/s, shfmt: %.1f MB/s, ratio %.1fx\n",
                tidewell::policy::scripts().size(), ours->second / 1e6, shfmt->second / 1e6,
                ours->second / shfmt->second);
  }
  benchmark::Shutdown();
  return 0;
}
