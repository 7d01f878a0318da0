// The client's own cost of one step of an agent's conversation: a chat request of a
// conversation of the size a task reaches (system prompt, task, 20 tool calls with 1 KiB
// results, 8 tool declarations) answered at once by tidewell-model-server, run as a child
// process so that its time is not counted. The CPU column is this process's time per request
// (encoding, libcurl, decoding); Time is the whole round trip.
//
//   build/bench/llm/llm_bench --benchmark_filter=Step

#include <benchmark/benchmark.h>

#include <string>

#include "llm/client.h"
#include "server_process.h"

namespace tidewell::llm {
namespace {

ChatRequest agentConversation() {
  ChatRequest request;
  request.messages.push_back({.role = "system", .content = std::string(6000, 's')});
  request.messages.push_back({.role = "user", .content = "TAREA AUTORIZADA: check the disks"});
  for (int i = 0; i < 20; ++i) {
    std::string id = "call_" + std::to_string(i);
    request.messages.push_back(
        {.role = "assistant",
         .toolCalls = {{.id = id, .function = {"exec", R"({"command":"df -h /var"})"}}}});
    request.messages.push_back({.role = "tool",
                                .content = std::string(1024, 'o') + "\n",
                                .name = "exec",
                                .toolCallID = id});
  }
  for (int i = 0; i < 8; ++i) {
    request.tools.push_back(
        {.function = {.name = "tool" + std::to_string(i),
                      .description = std::string(300, 'd'),
                      .parameters = json::parse(R"({"type":"object","properties":{"command":)"
                                                R"({"type":"string","description":"what"}},)"
                                                R"("required":["command"]})")}});
  }
  return request;
}

void BM_ChatStep(benchmark::State& state) {
  std::filesystem::path dir = benchDir();
  {
    ordered_json reply = {
        {"tool_calls", {{{"name", "exec"}, {"arguments", {{"command", "true"}}}}}},
        {"repeat", 1000000}};
    ServerProcess server(dir, ordered_json{{"replies", {reply}}});
    OpenAIClient client(Options{.baseURL = server.BaseURL(), .model = "bench"});
    ChatRequest request = agentConversation();
    for (auto _ : state) {
      Result<ChatResponse> r = client.Chat(Context::Background(), request);
      if (!r.ok() || r->message.toolCalls.empty()) {
        state.SkipWithError(r.ok() ? "no tool call" : r.error().Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r->message.toolCalls.data());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChatStep)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace tidewell::llm
