// Start-up assembly: the Agent put together in a fixed order, each step logging what the
// operator needs to see, every failure after the audit log is open going through fail.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "base/text.h"
#include "ctxmgr/manager.h"
#include "llm/client.h"
#include "memory/memoria.h"
#include "policy/guard.h"
#include "tools/registry.h"
#include "tools/secrets.h"

namespace tidewell::agent {
namespace {

using namespace std::chrono_literals;

Result<void> openConfig(Agent& a) {
  Result<config::Config> cfg = config::Load(a.project->Path("init.conf"));
  if (!cfg.ok()) {
    if (cfg.error().Is(ErrorKind::NotFound)) {
      return cfg.error().WrapAs(
          fmt::format("init.conf not found in PROJECT_ROOT ({})", a.opts.root.string()));
    }
    return cfg.error();
  }
  a.cfg = std::move(cfg).value();
  a.log->AddSecret(a.cfg.apiKey, config::MaskSecret(a.cfg.apiKey));
  for (const std::string& key : a.cfg.unknown) a.log->Warnf("init.conf: unknown key {} ignored", key);
  // A password written into the URL is shown masked, like the key.
  a.log->Infof("init.conf: API_URL={} MODEL={} CONTEXT_SIZE={} API key: {}",
               llm::RedactURL(a.cfg.apiURL),
               a.cfg.model, a.cfg.contextSize, a.cfg.MaskedKey());
  return {};
}

Result<void> openInstructions(Agent& a) {
  TIDEWELL_ASSIGN_OR_RETURN(project::AgentFile file, a.project->FindAgentFile());
  if (file.variant) a.log->Warnf("using {} as agent.md (name differs only in case)", file.name);
  TIDEWELL_ASSIGN_OR_RETURN(std::string text, a.project->ReadInstructionFile(file.name));
  a.agentFile = file.name;
  a.agentMD = std::move(text);
  TIDEWELL_ASSIGN_OR_RETURN(a.policy, policy::Parse(a.agentMD));
  for (const std::string& key : a.policy.unknown) {
    a.log->Warnf("agent.md: unknown policy directive {} ignored", key);
  }
  if (!a.policy.declared) {
    a.log->Warnf("agent.md has no ```policy block: using defaults (guarded, all capabilities denied)");
  }
  a.log->Infof("policy: mode={} declared={}", policy::ModeName(a.policy.mode), a.policy.declared);
  return {};
}

Result<void> openMemory(Agent& a) {
  TIDEWELL_ASSIGN_OR_RETURN(project::MemoryFile file, a.project->EnsureMemoryFile());
  if (file.created) a.log->Infof("created {} with mode 0600", "memoria.md");
  if (file.tooOpen) {
    a.log->Warnf("{} is readable by group/others; consider chmod 600", "memoria.md");
  }
  a.mem = std::make_unique<memory::Store>(a.project->Path("memoria.md"));
  TIDEWELL_ASSIGN_OR_RETURN(a.memoryMD, a.mem->Read());
  return {};
}

Result<void> openState(Agent& a) {
  TIDEWELL_ASSIGN_OR_RETURN(memory::LoadedState loaded,
                            memory::LoadState(a.project->Path("contexto.mem")));
  if (!loaded.warning.empty()) a.log->Warnf("{}", loaded.warning);
  a.state = std::move(loaded.st);
  a.prevRecent = a.state.recent;
  if (!a.prevRecent.empty()) {
    previousRendering prev = renderPrevious(a.prevRecent, a.cfg.contextSize);
    a.prevSession = std::move(prev.text);
    a.compactPending = prev.truncated;
  }
  a.log->Infof("contexto.mem: summary={} bytes compactions={} journal={} recent={}",
               a.state.summary.size(), a.state.compactions, a.state.journal.size(),
               a.state.recent.size());
  return {};
}

Result<void> findTasks(Agent& a) {
  TIDEWELL_ASSIGN_OR_RETURN(project::Discovery found,
                            a.project->DiscoverTasks(a.agentFile, a.policy.taskOrder));
  for (const std::string& name : found.skipped) {
    a.log->Warnf(
        "task {} skipped: not a regular file directly inside PROJECT_ROOT (external symlink?) or "
        "too large",
        name);
  }
  for (const std::string& name : found.missing) {
    a.log->Warnf("TASK_ORDER lists {} but it does not exist", name);
  }
  a.tasks = std::move(found.tasks);
  for (const project::Task& t : a.tasks) a.taskStatus[t.name] = "PENDING";
  if (a.opts.rerun) a.log->Infof("--rerun: tasks recorded as DONE will be executed again");
  a.log->Infof("tasks discovered: {}", a.tasks.size());
  return {};
}

Result<void> checkSecurity(Agent& a) {
  for (const project::Finding& f :
       a.project->CheckSecurity(a.agentFile, a.tasks, !a.cfg.apiKey.empty())) {
    if (f.fatal) return Error::Msg("insecure project: " + f.message);
    a.log->Warnf("security: {}", f.message);
  }
  return {};
}

Result<void> buildTools(Agent& a) {
  TIDEWELL_ASSIGN_OR_RETURN(policy::Guard guard,
                            policy::NewGuard(a.policy, a.opts.root.string(), a.agentFile));
  a.guard = std::make_unique<policy::Guard>(std::move(guard));
  a.secrets = std::make_unique<tools::SecretStore>(a.log.get());
  tools::Env& env = a.toolEnv;
  env.guard = a.guard.get();
  env.policy = &a.policy;
  env.log = a.log.get();
  env.root = a.opts.root.string();
  env.dryRun = a.opts.dryRun;
  env.memory = a.mem.get();
  env.secrets = a.secrets.get();
  a.tools = std::make_unique<tools::Registry>(tools::NewRegistry(env));
  a.toolMode = a.cfg.toolCalling == "json" ? "json" : "native";
  return {};
}

// The system prompt, the context manager and the chat client; returns the client, which the
// Agent then holds through the Client interface.
std::unique_ptr<llm::OpenAIClient> startConversation(Agent& a) {
  a.facts = CollectFacts();
  a.ctx = std::make_unique<ctxmgr::Manager>(buildSystemPrompt(a),
                                            static_cast<int>(a.cfg.contextSize));
  updateOverhead(a);
  if (a.cfg.contextSize > 0) a.ctxSource = "init.conf CONTEXT_SIZE";
  return llm::NewOpenAIClient(llm::Options{
      .baseURL = a.cfg.apiURL,
      .apiKey = a.cfg.apiKey,
      .model = a.cfg.model,
      .userAgent = "tidewell/" + a.opts.version,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(a.cfg.requestTimeout)});
}

void discoverContextSize(Agent& a, const Context& ctx, const llm::OpenAIClient& client) {
  if (a.cfg.contextSize != 0) return;
  auto [bounded, cancel] = Context::WithTimeout(ctx, 10s);
  Result<llm::ModelInfo> info = client.DiscoverModel(bounded);
  cancel();
  if (!info.ok()) {
    a.log->Warnf("could not query model server: {}", info.error().Message());
    return;
  }
  if (info->contextSize < 1) {
    a.log->Infof("context size UNKNOWN: server default will be used");
    return;
  }
  a.ctx->SetContextSize(info->contextSize);
  a.ctxSource = info->source;
  a.log->Infof("context size {} obtained from {}", info->contextSize, info->source);
  if (a.prevRecent.empty()) return;
  previousRendering prev = renderPrevious(a.prevRecent, info->contextSize);
  a.prevSession = std::move(prev.text);
  a.compactPending = prev.truncated;
  refreshPrompt(a);
}

// The steps after the audit log is open; any failure goes through fail.
Result<void> assemble(Agent& a, const Context& ctx) {
  a.log->Infof("starting tidewell {} in {}", a.opts.version, a.opts.root.string());
  TIDEWELL_TRY(openConfig(a));
  TIDEWELL_TRY(openInstructions(a));
  TIDEWELL_TRY(openMemory(a));
  TIDEWELL_TRY(openState(a));
  TIDEWELL_TRY(a.project->EnsureWorkDirs());
  TIDEWELL_ASSIGN_OR_RETURN(a.unlock, a.project->Lock());
  if (!a.opts.cli) TIDEWELL_TRY(findTasks(a));
  TIDEWELL_TRY(checkSecurity(a));
  TIDEWELL_TRY(buildTools(a));
  std::unique_ptr<llm::OpenAIClient> client = startConversation(a);
  discoverContextSize(a, ctx, *client);
  a.llm = std::move(client);
  journal(a, memory::JournalEntry{
                 .kind = "session",
                 .text = fmt::format("session start: mode={} policy={} dry_run={} model={}",
                                     a.opts.cli ? "cli" : "tasks", policy::ModeName(a.policy.mode), a.opts.dryRun,
                                     a.cfg.model)});
  return {};
}

}  // namespace

Agent::Agent() = default;
Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> Bootstrap(const Context& ctx, Options options) {
  auto a = std::make_unique<Agent>();
  a->opts = std::move(options);
  TIDEWELL_ASSIGN_OR_RETURN(project::Project p, project::Open(a->opts.root));
  a->project = std::move(p);
  std::ostream& console = a->opts.err != nullptr ? *a->opts.err : std::cerr;
  TIDEWELL_ASSIGN_OR_RETURN(a->log,
                            audit::Logger::New(console, a->project->Path("agent.log"),
                                               a->opts.verbose));
  Result<void> built = assemble(*a, ctx);
  if (!built.ok()) return fail(*a, built.error());
  return a;
}

SystemFacts CollectFacts(const std::filesystem::path& osRelease) {
  SystemFacts f;
  f.uid = static_cast<int>(getuid());
  f.euid = static_cast<int>(geteuid());
  char host[256] = {};
  f.hostname = gethostname(host, sizeof host - 1) == 0 ? host : "UNKNOWN";
  f.os = "UNKNOWN";
  std::ifstream in(osRelease);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > 65536 || !text::HasPrefix(line, "PRETTY_NAME=")) continue;
    std::string_view v = std::string_view(line).substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    f.os = std::string(v);
    break;
  }
  return f;
}

}  // namespace tidewell::agent
