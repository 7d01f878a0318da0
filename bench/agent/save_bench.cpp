// Peak memory of saving contexto.mem with a large conversation.
//
// BM_SaveState/<form>: a 10 MiB conversation (40 tool results of 256 KiB in the history, one
//   secret registered with the log) saved once to warm up and then again; each measurement runs
//   in a fresh child process with a fixed mmap threshold, so that the resident size follows what
//   is allocated. Counters: payload_mib, growth (the peak resident size during the second save
//   less the resident size just before it, in payloads) and peak (that peak less the resident
//   size before the conversation was built, in payloads: the conversation, what the state keeps
//   of it between saves, and what the save itself needs; target: below 3).
//   form 0 ("before"): the copies saving made before: the previous session's and this
//   session's messages copied into one list, the whole state copied for redaction, and the
//   messages kept in the state between saves. form 1 ("after"): saveState as it is.
//
// Run: build/bench/agent/save_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "base/text.h"
#include "ctxmgr/manager.h"
#include "fsutil/fsutil.h"

namespace {

namespace agent = tidewell::agent;
namespace memory = tidewell::memory;
namespace llm = tidewell::llm;

constexpr size_t kMessages = 40;
constexpr size_t kMessageBytes = 256 * 1024;
constexpr double kPayload = static_cast<double>(kMessages * kMessageBytes);

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream v(line.substr(field.size() + 1));
    double kib = 0;
    v >> kib;
    return kib * 1024;
  }
  return 0;
}

// Sets the peak resident size back to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Saving as it was done before: the messages copied into one list (and kept in the state), the
// history's copy alive through the save, the whole state copied for redaction.
void saveBefore(agent::Session& s) {
  std::vector<llm::Message> recent = s.prevRecent;
  std::vector<llm::Message> history = s.history->History();
  recent.insert(recent.end(), history.begin(), history.end());
  s.state.recent = std::move(recent);
  s.state.trim();
  tidewell::audit::Logger* log = s.log.get();
  memory::State out = s.state;
  out.summary = log->Redact(out.summary);
  for (llm::Message& m : out.recent) {
    m.content = tidewell::text::ClipBytesNoting(log->Redact(m.content), memory::maxPersistedChars,
                                                "\n[... ", " bytes not persisted ...]");
    for (llm::ToolCall& c : m.toolCalls) c.function.arguments = log->Redact(c.function.arguments);
  }
  for (memory::JournalEntry& e : out.journal) e.text = log->Redact(e.text);
  std::ignore = tidewell::fsutil::WriteAtomic(s.project->Path("contexto.mem"),
                                              memory::EncodeState(out), 0600);
}

struct Figures {
  double growth = 0;  // bytes
  double peak = 0;    // bytes
};

// In this (child) process: builds the conversation, saves twice, measures the second save.
Figures measure(const std::filesystem::path& dir, bool before) {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);  // large blocks go back to the system when freed
  double start = statusBytes("VmRSS");
  agent::Session s;
  std::ostringstream console;
  s.project = std::move(tidewell::project::Open(dir).value());
  s.log = std::move(tidewell::audit::Logger::New(console, "", false).value());
  s.log->AddSecret("hunter2-secret", "***");
  s.history = std::make_unique<tidewell::ctxmgr::Manager>("system", 0);
  for (size_t i = 0; i < kMessages; ++i) {
    s.history->Add(
        llm::Message{.role = "tool",
                     .content = std::string(kMessageBytes, static_cast<char>('a' + i % 26)),
                     .name = "exec",
                     .toolCallID = std::to_string(i)});
  }
  auto save = [&] { before ? saveBefore(s) : agent::saveState(s); };
  save();
  double ready = statusBytes("VmRSS");
  resetPeak();
  save();
  double peak = statusBytes("VmHWM");
  return {peak - ready, peak - start};
}

// measure() in a fresh child process.
Figures measureInChild(const std::filesystem::path& dir, bool before) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f = measure(dir, before);
    std::ignore = write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  std::ignore = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

void BM_SaveState(benchmark::State& state) {
  bool before = state.range(0) == 0;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tidewell-save-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Figures sum;
  for (auto _ : state) {
    Figures f = measureInChild(dir, before);
    sum.growth += f.growth;
    sum.peak += f.peak;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double n = static_cast<double>(state.iterations());
  state.SetLabel(before ? "before" : "after");
  state.counters["payload_mib"] = kPayload / (1024 * 1024);
  state.counters["growth"] = sum.growth / n / kPayload;
  state.counters["peak"] = sum.peak / n / kPayload;
}
BENCHMARK(BM_SaveState)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
