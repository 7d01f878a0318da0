// The program's own time to prepare a compaction of a 1 MiB history, beside the plain encoding
// of the same history as a chat request, measured in the same run.
//
// BM_PrepareCompaction: Compactor::compact on a history of 1 MiB (256 steps, each an assistant
//   call and a 4 KiB tool output, after the task message) in a window that it fills to 80 %,
//   with a model that answers at once: the estimates, the cut, the transcript rendering, the
//   journal text, the chunking, and every summarizing request built and encoded as the client
//   writes it. The history is restored, untimed, before each iteration. Counter: ratio, the
//   time of one compaction over the time of BM_EncodeRequest measured alternately in the same
//   iterations (target: below 2).
// BM_EncodeRequest: the same history as one chat request, encoded as the client writes it.
//
// Run: build/bench/agent/compaction_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent_internal.h"
#include "agent/compaction.h"
#include "agent/testing/fake_turn.h"
#include "ctxmgr/compressor.h"
#include "ctxmgr/manager.h"
#include "llm/chat.h"
#include "llm/message.h"

namespace {

namespace agent = tidewell::agent;
namespace llm = tidewell::llm;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 256;
constexpr size_t kOutputBytes = 4 * 1024;

std::string summaryText() {
  std::string s;
  for (std::string_view n : tidewell::ctxmgr::RequiredSections) {
    s += "## " + std::string(n) + "\n- none\n";
  }
  return s;
}

// A model that answers every request at once, after encoding it as the client does.
class InstantClient : public llm::Client {
 public:
  tidewell::Result<llm::ChatResponse> Chat(const tidewell::Context&,
                                           const llm::ChatRequest& request) override {
    body.clear();
    for (const llm::Message& m : request.messages) llm::AppendMessageJSON(body, m);
    benchmark::DoNotOptimize(body.data());
    llm::ChatResponse r;
    r.message.role = "assistant";
    r.message.content = summary;
    r.finishReason = "stop";
    return r;
  }
  std::string body;
  std::string summary = summaryText();
};

std::vector<llm::Message> history() {
  std::vector<llm::Message> h;
  h.push_back({.role = "user", .content = "TAREA AUTORIZADA (archivo a.md): upgrade the host"});
  std::string out;
  for (int i = 0; i < kSteps; ++i) {
    llm::Message call{.role = "assistant"};
    call.toolCalls.push_back(
        {.id = "call-" + std::to_string(i),
         .type = "function",
         .function = {.name = "exec", .arguments = R"({"command":"apt-get","args":["-s"]})"}});
    h.push_back(std::move(call));
    out.assign(kOutputBytes, static_cast<char>('a' + i % 26));
    h.push_back({.role = "tool",
                 .content = out,
                 .name = "exec",
                 .toolCallID = "call-" + std::to_string(i)});
  }
  return h;
}

struct Fixture {
  Fixture() : manager("system prompt", 0) {
    msgs = history();
    manager.Replace(msgs);
    int tokens = manager.RawEstimate();
    manager.SetContextSize(tokens * 100 / 80);  // the history fills 80 % of the window
    for (int i = 0; i < 400; ++i) {
      state.journal.push_back({.task = "a.md",
                               .kind = tidewell::memory::JournalKind::Tool,
                               .text = "exec: apt-get -s: exit 0"});
    }
    compactor = std::make_unique<agent::Compactor>(
        agent::CompactionCollaborators{
            .client = client, .history = manager, .audit = audit, .clock = clock},
        agent::CompactionTarget{.state = state,
                                .prevSession = prevSession,
                                .prevRecent = prevRecent,
                                .compactPending = pending},
        agent::CompactionHooks{}, nullptr);
  }
  void reset() {
    manager.Replace(msgs);
    state.summary.clear();
    for (auto& e : state.journal) e.summarized = false;
  }
  double encodeOnce() {
    Clock::time_point t0 = Clock::now();
    std::vector<llm::Message> all = manager.Messages();
    std::string body;
    for (const llm::Message& m : all) llm::AppendMessageJSON(body, m);
    benchmark::DoNotOptimize(body.data());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  InstantClient client;
  tidewell::ctxmgr::Manager manager;
  agent::testing::FakeAudit audit;
  agent::testing::FakeClock clock;
  tidewell::memory::State state = tidewell::memory::NewState();
  std::string prevSession;
  std::vector<llm::Message> prevRecent;
  bool pending = false;
  std::vector<llm::Message> msgs;
  std::unique_ptr<agent::Compactor> compactor;
};

void BM_PrepareCompaction(benchmark::State& st) {
  Fixture f;
  double compactSeconds = 0, encodeSeconds = 0;
  for (auto _ : st) {
    st.PauseTiming();
    f.reset();
    encodeSeconds += f.encodeOnce();
    st.ResumeTiming();
    Clock::time_point t0 = Clock::now();
    tidewell::Result<void> r = f.compactor->compact(tidewell::Context::Background(), "a.md");
    compactSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) st.SkipWithError(r.error().Message().c_str());
  }
  st.counters["ratio"] = compactSeconds / encodeSeconds;
  st.counters["history_mib"] = static_cast<double>(kSteps * kOutputBytes) / (1024.0 * 1024.0);
}

void BM_EncodeRequest(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) benchmark::DoNotOptimize(f.encodeOnce());
}

}  // namespace

BENCHMARK(BM_PrepareCompaction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRequest)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
