// Memory of one large chat exchange: a 10 MiB conversation goes out and a 10 MiB answer comes
// back from tidewell-model-server, run as a child process so that only the client's memory is
// measured. Before each exchange the kernel's peak mark of the resident set is reset to the
// current size (/proc/self/clear_refs), so that what the set-up touched does not hide what the
// exchange needs; the growth is the peak during the exchange, until the reply is decoded, less
// the resident size just before it. Reported: first_growth_MiB (the first exchange of a new
// client, which also builds what it keeps for the next request), peak_growth_MiB (the largest
// of all) and x_payload (peak_growth_MiB / 10). Next to it the same exchange made by the curl
// program (request read from a file, reply to /dev/null).
//
//   build/bench/llm/llm_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "llm/client.h"
#include "server_process.h"

namespace tidewell::llm {
namespace {

constexpr size_t kPayload = 10 * 1024 * 1024;
constexpr int kExchanges = 5;

// Text with the characters the encoder must escape, cut to n bytes.
std::string payload(size_t n) {
  static const std::string line =
      "Disk /dev/sda1 is 87% full; see \"df -h\" <output> & the journal.\n\tretrying...\n";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the peak mark of the resident set to its current size.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// 40 messages of 256 KiB: the shape of a long session with large tool outputs.
ChatRequest conversation() {
  ChatRequest request;
  const size_t parts = 40;
  for (size_t i = 0; i < parts; ++i) {
    const char* role = i == 0 ? "system" : i % 2 == 1 ? "user" : "assistant";
    request.messages.push_back(Message{.role = role, .content = payload(kPayload / parts)});
  }
  return request;
}

void BM_ChatTenMiBEachWay(benchmark::State& state) {
  std::filesystem::path dir = benchDir();
  {
    ordered_json reply = {{"content", payload(kPayload)}, {"repeat", 1000}};
    ServerProcess server(dir, ordered_json{{"replies", {reply}}});
    OpenAIClient client(Options{.baseURL = server.BaseURL(), .model = "bench"});
    ChatRequest request = conversation();
    double first = -1;
    double peak = 0;
    for (auto _ : state) {
      if (!resetPeak()) {
        state.SkipWithError("cannot reset the peak mark in /proc/self/clear_refs");
        break;
      }
      long before = statusKiB("VmRSS");
      Result<ChatResponse> r = client.Chat(Context::Background(), request);
      long after = statusKiB("VmHWM");
      if (!r.ok() || r->message.content.size() != kPayload) {
        state.SkipWithError(r.ok() ? "short reply" : r.error().Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r->message.content.data());
      double grown = static_cast<double>(after - before) / 1024.0;
      if (first < 0) first = grown;
      peak = std::max(peak, grown);
    }
    state.counters["first_growth_MiB"] = first;
    state.counters["peak_growth_MiB"] = peak;
    state.counters["x_payload"] = peak / 10.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPayload);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChatTenMiBEachWay)->Iterations(kExchanges)->Unit(benchmark::kMillisecond);

// The same exchange made by the curl program, for comparison: its whole peak resident set.
void BM_CurlProgramTenMiBEachWay(benchmark::State& state) {
  std::filesystem::path dir = benchDir();
  {
    ordered_json reply = {{"content", payload(kPayload)}, {"repeat", 1000}};
    ServerProcess server(dir, ordered_json{{"replies", {reply}}});
    std::filesystem::path body = dir / "request.json";
    std::ofstream(body) << EncodeJSON(ordered_json{
        {"model", "bench"}, {"messages", ToJSON(conversation().messages)}, {"stream", false}});
    std::string url = server.BaseURL() + "/chat/completions";
    std::string data = "@" + body.string();
    char* argv[] = {const_cast<char*>("curl"),
                    const_cast<char*>("-sf"),
                    const_cast<char*>("-o"),
                    const_cast<char*>("/dev/null"),
                    const_cast<char*>("-H"),
                    const_cast<char*>("Content-Type: application/json"),
                    const_cast<char*>("--data-binary"),
                    data.data(),
                    url.data(),
                    nullptr};
    long peak = 0;
    for (auto _ : state) {
      pid_t pid = -1;
      if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("curl is not installed");
        break;
      }
      int status = 0;
      rusage usage{};
      wait4(pid, &status, 0, &usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("curl failed");
        break;
      }
      peak = std::max(peak, usage.ru_maxrss);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kPayload);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CurlProgramTenMiBEachWay)->Iterations(kExchanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidewell::llm

BENCHMARK_MAIN();
