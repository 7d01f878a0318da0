// A long task under a small context window: the model keeps calling a tool whose output is
// about 20 KiB (`seq` of a distinct range each step) for N steps under CONTEXT_SIZE=16384, then
// answers. Every summarizing request gets a valid summary. Reports what the run shows:
//   status      the exit status of tidewell (0: the task ended DONE)
//   requests    chat requests received; summaries: those that were summarizing requests
//   compactions the count contexto.mem records
//   overflow    "context overflow" lines in agent.log (the target is 0)
//   max_est     the largest estimated_tokens of a chat request in agent.log, against the window
//   rss_kib     resident set of the agent (VmRSS of /proc/<pid>/status) after the first tenth
//               of the steps and at the last step, and its peak (VmHWM at the last step)
//
// Run: build/bench/agent/compaction_run [STEPS]   (default 300)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/run_program.h"

namespace {

using tidewell::testing::ModelServer;

constexpr int kWindow = 16384;

std::string summaryText() {
  const char* names[] = {"OBJECTIVE",     "CURRENT_STATE",          "COMPLETED_TASKS",
                         "PENDING_TASKS", "IMPORTANT_FACTS",        "SYSTEM_STATE",
                         "FILES_CHANGED", "COMMANDS_OF_IMPORTANCE", "ERRORS",
                         "DECISIONS",     "CREDENTIAL_REFERENCES",  "HOSTS",
                         "SERVICES",      "LESSONS_LEARNED"};
  std::string s;
  for (const char* n : names) s += std::string("## ") + n + "\n- counting ranges with seq\n";
  return s;
}

// A field of /proc/<pid>/status in KiB; -1 when the process is gone.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? std::stoi(argv[1]) : 300;
  char tmpl[] = "/tmp/tidewell-compaction-run-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  std::filesystem::path dir(tmpl);

  tidewell::ordered_json script;
  script["standing"] =
      tidewell::ordered_json::array({{{"match", "You compress the historical execution context"},
                                      {"reply", {{"content", summaryText()}}}}});
  tidewell::ordered_json replies = tidewell::ordered_json::array();
  for (int i = 1; i <= steps; ++i) {
    long from = 1000000L * i;
    replies.push_back({{"tool_calls",
                        {{{"name", "exec"},
                          {"arguments",
                           {{"command", "seq"},
                            {"args", {std::to_string(from), std::to_string(from + 2600)}}}}}}}});
  }
  replies.push_back("Counted every range.\nTASK_STATUS: DONE");
  script["replies"] = replies;
  auto parsed = tidewell::testing::ParseScript(script);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().Message().c_str());
    return 2;
  }
  std::unique_ptr<ModelServer> server =
      std::move(ModelServer::Start(std::move(parsed).value()).value());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  write("agent.md",
        "```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=" + std::to_string(steps + 5) + "\n```\n");
  write("init.conf", "API_URL=" + server->BaseURL() +
                         "\nMODEL=test-model\nCONTEXT_SIZE=" + std::to_string(kWindow) + "\n");
  chmod((dir / "init.conf").c_str(), 0600);
  write("a.md", "Count every range the tool gives you.\n");

  tidewell::testing::StartedProgram run({TIDEWELL_BINARY}, {.cwd = dir});
  long early = -1, late = -1, peak = -1;
  size_t earlyAt = static_cast<size_t>(steps) / 10;
  std::thread sampler([&] {
    for (;;) {
      long rss = statusKiB(run.pid(), "VmRSS");
      long hwm = statusKiB(run.pid(), "VmHWM");
      if (rss < 0) return;  // exited (a zombie has no VmRSS)
      size_t seen = server->Requests().size();
      if (early < 0 && seen >= earlyAt) early = rss;
      late = rss;
      peak = hwm;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  tidewell::testing::ProgramResult r = run.Wait();
  sampler.join();

  std::string log = readFile(dir / "agent.log");
  size_t overflow = 0, maxEst = 0;
  for (size_t at = log.find("context overflow"); at != std::string::npos;
       at = log.find("context overflow", at + 1)) {
    ++overflow;
  }
  const std::string key = "estimated_tokens=\"";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    maxEst = std::max(maxEst, std::stoul(log.substr(at + key.size())));
  }
  size_t summaries = 0;
  std::vector<tidewell::testing::RecordedRequest> reqs = server->Requests();
  for (const auto& q : reqs) {
    if (q.body.find("You compress the historical execution context") != std::string::npos) {
      ++summaries;
    }
  }
  tidewell::json st = tidewell::json::parse(readFile(dir / "contexto.mem"), nullptr, false);
  std::printf(
      "steps=%d status=%d task=%s requests=%zu summaries=%zu compactions=%d overflow=%zu "
      "max_est=%zu/%d rss_kib(after %zu requests)=%ld rss_kib(end)=%ld peak_rss_kib=%ld\n",
      steps, r.status,
      st.is_discarded() ? "?" : st["tasks"]["a.md"]["status"].get<std::string>().c_str(),
      reqs.size(), summaries, st.is_discarded() ? -1 : st["compactions"].get<int>(), overflow,
      maxEst, kWindow, earlyAt, early, late, peak);
  std::filesystem::remove_all(dir);
  return r.status;
}
