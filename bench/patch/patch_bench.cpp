// Unified and Parse + Apply against GNU diff -u and GNU patch on the same files in one run: a
// 50,000-line configuration-like file with 400 scattered edits (lines replaced, inserted and
// deleted). The GNU tools are timed as whole processes (start, read, work, write); ours both in
// the process and as a whole process (patch_cli, started the same way), so that the start-up
// cost is compared too.
//
//   build/bench/patch/patch_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "patch/patch.h"

// POSIX leaves this declaration to the program. runProgram hands it to its children, so they run
// with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The texts and the files hold the same bytes, so the in-process and whole-process variants work
// on equal input. outFile is only named during set-up; the apply benchmarks create and overwrite
// it.
struct Inputs {
  fs::path dir;
  fs::path oldFile, newFile, patchFile, outFile;
  std::string oldText, newText, patchText;
};

std::string configLike(int n, std::mt19937& rng) {
  std::string out;
  static const char* const kSections[] = {"server", "upstream", "location", "listener", "cache"};
  for (int i = 0; i < n; ++i) {
    switch (i % 12) {
      case 0:
        out += fmt::format("[{}.{}]\n", kSections[rng() % 5], i / 12);
        break;
      case 11:
        out += "\n";
        break;
      case 5:
        out += "    # defaults follow\n";
        break;
      default:
        out += fmt::format("    option_{} = {} ; weight {}\n", i % 97, rng() % 100000, i % 7);
    }
  }
  return out;
}

// Applies the edits one after another to the list of lines. With 400 edits, e % 3 gives 134
// replacements, 133 insertions and 133 deletions, so the line count stays the same. A later edit
// may hit a line that an earlier one changed or added.
std::string withEdits(const std::string& text, int edits, std::mt19937& rng) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Needs text whose last line ends in a newline, as configLike writes it: with npos, nl + 1
    // would wrap to 0 and the loop would start again from the top.
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  for (int e = 0; e < edits; ++e) {
    // The position is drawn from the current size, because insertions and deletions change it
    // between edits.
    size_t at = rng() % lines.size();
    switch (e % 3) {
      case 0:
        lines[at] = fmt::format("    changed_{} = {}\n", e, rng() % 1000);
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(at), fmt::format("    added_{} = on\n", e));
        break;
      default:
        lines.erase(lines.begin() + static_cast<long>(at));
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

void writeFile(const fs::path& p, const std::string& s) {
  // The temporary stream is closed at the end of the statement, so the data has left its buffer
  // before a child process opens the file.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Inputs& inputs() {
  // Built once, on the first call; later calls return the same object.
  static const Inputs in = [] {
    Inputs x;
    char tmpl[] = "/tmp/patch-bench-XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.oldFile = x.dir / "old.conf";
    x.newFile = x.dir / "new.conf";
    x.patchFile = x.dir / "change.patch";
    x.outFile = x.dir / "out.conf";
    // The fixed seed gives the same texts in every run. Both generators draw from this one engine,
    // so swapping their calls would change the input.
    std::mt19937 rng(424242);
    x.oldText = configLike(50000, rng);
    x.newText = withEdits(x.oldText, 400, rng);
    // Three lines of context, the default of diff -u. The resulting patch is also the one GNU
    // patch is given.
    tidewell::Result<std::string> d =
        tidewell::patch::Unified("old.conf", "new.conf", x.oldText, x.newText, 3);
    if (!d.ok()) std::abort();
    x.patchText = *d;
    writeFile(x.oldFile, x.oldText);
    writeFile(x.newFile, x.newText);
    writeFile(x.patchFile, x.patchText);
    return x;
  }();
  return in;
}

// Starts the program with its standard output to `out` (or /dev/null) and waits for it;
// returns its exit status, -1 when it could not be started.
int runProgram(std::vector<std::string> args, const char* out = "/dev/null") {
  // The pointers lead into the strings of args, which is this function's own copy and outlives the
  // spawn call.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for a bare name such as "diff", and returns an error number instead of setting
  // errno.
  int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Call it after the timing loop, when iterations() holds the final count. Every variant that uses
// it is credited with the old plus the new text, the apply ones too, so their throughputs compare
// directly.
void setBytes(benchmark::State& state) {
  const Inputs& in = inputs();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.oldText.size() + in.newText.size()));
}

void BM_UnifiedInProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    tidewell::Result<std::string> d =
        tidewell::patch::Unified("old.conf", "new.conf", in.oldText, in.newText, 3);
    benchmark::DoNotOptimize(d);
  }
  setBytes(state);
}
BENCHMARK(BM_UnifiedInProcess)->Unit(benchmark::kMillisecond);

void BM_UnifiedProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // Exit status 1 means that differences were found, the expected result here; 0 (no difference)
    // and 2 (trouble) both count as failure.
    if (runProgram({TIDEWELL_PATCH_CLI, "diff", in.oldFile, in.newFile}) != 1) {
      state.SkipWithError("patch_cli diff failed");
      break;
    }
  }
  setBytes(state);
}
// The work happens in a child, whose CPU time is not counted as this process's, so wall time has
// to drive the measurement.
BENCHMARK(BM_UnifiedProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuDiffProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    if (runProgram({"diff", "-u", in.oldFile, in.newFile}) != 1) {
      state.SkipWithError("diff -u failed (is GNU diff installed?)");
      break;
    }
  }
  setBytes(state);
}
BENCHMARK(BM_GnuDiffProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseApplyInProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    tidewell::Result<std::vector<tidewell::patch::FilePatch>> fps =
        tidewell::patch::Parse(in.patchText);
    tidewell::Result<std::string> out = fps->front().Apply(in.oldText);
    // The comparison runs inside the loop, so its cost is part of each iteration.
    if (!out.ok() || *out != in.newText) {
      state.SkipWithError("Apply did not give the new file");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_ParseApplyInProcess)->Unit(benchmark::kMillisecond);

void BM_ApplyProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    if (runProgram({TIDEWELL_PATCH_CLI, "apply", in.oldFile, in.patchFile, in.outFile}) != 0) {
      state.SkipWithError("patch_cli apply failed");
      break;
    }
  }
  // Checked once, outside the timing. Each run truncates outFile, so this sees the result of the
  // last one.
  if (readFile(in.outFile) != in.newText) state.SkipWithError("patch_cli apply gave another file");
  setBytes(state);
}
BENCHMARK(BM_ApplyProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuPatchProcess(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // -o leaves oldFile untouched, so each iteration patches the same input; --batch keeps patch
    // from stopping to ask questions.
    if (runProgram({"patch", "--batch", "--silent", "-o", in.outFile, in.oldFile, in.patchFile}) !=
        0) {
      state.SkipWithError("GNU patch failed (is it installed?)");
      break;
    }
  }
  if (readFile(in.outFile) != in.newText) state.SkipWithError("GNU patch gave another file");
  setBytes(state);
}
BENCHMARK(BM_GnuPatchProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// What starting a process costs by itself: patch_cli without work (it prints its usage) and
// /bin/true, to read the process figures above against.
void BM_StartOnlyPatchCli(benchmark::State& state) {
  // The exit status is ignored, since patch_cli returns 2 when it only prints its usage.
  for (auto _ : state) runProgram({TIDEWELL_PATCH_CLI});
}
BENCHMARK(BM_StartOnlyPatchCli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartOnlyTrue(benchmark::State& state) {
  for (auto _ : state) runProgram({"/bin/true"});
}
BENCHMARK(BM_StartOnlyTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This first call generates the texts and files, which keeps that work out of the first
  // benchmark's time.
  const Inputs& in = inputs();
  std::printf("old: %zu bytes, new: %zu bytes, patch: %zu bytes, files in %s\n", in.oldText.size(),
              in.newText.size(), in.patchText.size(), in.dir.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, so the exit status stays 0.
  fs::remove_all(in.dir, ec);
  return 0;
}
