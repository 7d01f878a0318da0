// Start-up assembly: the Session put together in a fixed order, each step logging what the
// operator needs to see, every failure after the audit log is open going through fail.

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>

#include "agent/agent_internal.h"
#include "agent/compaction.h"
#include "agent/console.h"
#include "agent/own_files.h"
#include "audit/logger.h"
#include "base/text.h"
#include "ctxmgr/manager.h"
#include "http/client.h"
#include "llm/client.h"
#include "memory/memoria.h"
#include "policy/guard.h"
#include "sandbox/sandbox.h"
#include "tools/registry.h"
#include "tools/runner.h"
#include "tools/secrets.h"
#include "tools/web.h"

namespace tidewell::agent {

// The result carries its own leading space and is empty when Nearest finds nothing, so callers
// append it straight to a message. A near name of MODEL gives " (did you mean MODEL?)".
std::string didYouMean(std::string_view name, const std::vector<std::string>& known) {
  std::string near = text::Nearest(name, known);
  return near.empty() ? "" : fmt::format(" (did you mean {}?)", near);
}

namespace {

using namespace std::chrono_literals;

// Runs before the other steps because they read s.cfg: openState needs the context size,
// checkSecurity whether there is a key, startConversation the server settings. Unknown keys only
// warn. A missing file gets a message naming the project root, while other load errors pass on
// unchanged.
Result<void> openConfig(Session& s) {
  Result<config::Config> cfg = config::Load(s.project->Path("init.conf"));
  if (!cfg.ok()) {
    if (cfg.error().Is(ErrorKind::NotFound)) {
      return cfg.error().WrapAs(
          fmt::format("init.conf not found in PROJECT_ROOT ({})", s.opts.root.string()));
    }
    return cfg.error();
  }
  s.cfg = std::move(cfg).value();
  // The logger is given the key and its masked form before anything about the configuration is
  // logged, here or in later steps.
  s.log->AddSecret(s.cfg.apiKey, config::MaskSecret(s.cfg.apiKey));
  for (const std::string& key : s.cfg.unknown) {
    s.log->Warnf("init.conf: unknown key {} ignored{}", key, didYouMean(key, config::KeyNames()));
  }
  // A password written into the URL is shown masked, like the key.
  s.log->Infof("init.conf: API_URL={} MODEL={} CONTEXT_SIZE={} API key: {}",
               http::RedactURL(s.cfg.apiURL), s.cfg.model, s.cfg.contextSize, s.cfg.MaskedKey());
  return {};
}

// Keeps the file name that was really found, since findTasks, checkSecurity and the guard all take
// s.agentFile. The policy is parsed from the same text that is kept in s.agentMD, so the two
// cannot come from different reads of the file.
Result<void> openInstructions(Session& s) {
  TIDEWELL_ASSIGN_OR_RETURN(project::AgentFile file, s.project->FindAgentFile());
  if (file.variant) s.log->Warnf("using {} as agent.md (name differs only in case)", file.name);
  TIDEWELL_ASSIGN_OR_RETURN(std::string text, s.project->ReadInstructionFile(file.name));
  s.agentFile = file.name;
  s.agentMD = std::move(text);
  TIDEWELL_ASSIGN_OR_RETURN(s.policy, policy::Parse(s.agentMD));
  for (const std::string& key : s.policy.unknown) {
    s.log->Warnf("agent.md: unknown policy directive {} ignored{}", key,
                 didYouMean(key, policy::DirectiveNames()));
  }
  if (!s.policy.declared) {
    s.log->Warnf(
        "agent.md has no ```policy block: using defaults (guarded, all capabilities denied)");
  }
  s.log->Infof("policy: mode={} declared={}", policy::ModeName(s.policy.mode), s.policy.declared);
  return {};
}

// Makes sure the file exists before the store reads it, so a first run does not depend on the
// operator creating it. Permissions that are too open only warn; a failed read ends the start.
Result<void> openMemory(Session& s) {
  TIDEWELL_ASSIGN_OR_RETURN(project::MemoryFile file, s.project->EnsureMemoryFile());
  if (file.created) s.log->Infof("created {} with mode 0600", "memoria.md");
  if (file.tooOpen) {
    s.log->Warnf("{} is readable by group/others; consider chmod 600", "memoria.md");
  }
  s.mem = std::make_unique<memory::Store>(s.project->SharedDir(), "memoria.md");
  TIDEWELL_ASSIGN_OR_RETURN(s.memoryMD, s.mem->Read());
  return {};
}

// Must follow openConfig, because the rendering of the previous session depends on
// s.cfg.contextSize.
Result<void> openState(Session& s) {
  TIDEWELL_ASSIGN_OR_RETURN(memory::LoadedState loaded,
                            memory::LoadState(s.project->Dir(), "contexto.mem"));
  if (!loaded.warning.empty()) s.log->Warnf("{}", loaded.warning);
  s.state = std::move(loaded.st);
  s.prevRecent = std::move(s.state.recent);  // saves rebuild the state's list from these
  if (!s.prevRecent.empty()) {
    // The size is still 0 here when init.conf sets none. s.prevRecent is kept, so
    // discoverContextSize can render the same entries again once the server reports a real size.
    PreviousRendering shown = renderPrevious(s.prevRecent, s.cfg.contextSize);
    s.prevSession = std::move(shown.text);
    // A rendering that had to be cut short marks a compaction as pending; the flag is handed to
    // the Compactor in startConversation.
    s.compactPending = shown.truncated;
  }
  s.log->Infof("contexto.mem: summary={} bytes compactions={} journal={} recent={}",
               s.state.summary.size(), s.state.compactions, s.state.journal.size(),
               s.prevRecent.size());
  return {};
}

// Needs the agent file name and TASK_ORDER from openInstructions. Skipped files and missing
// TASK_ORDER names only warn, so a start with no tasks at all still succeeds here.
Result<void> findTasks(Session& s) {
  TIDEWELL_ASSIGN_OR_RETURN(project::Discovery found,
                            s.project->DiscoverTasks(s.agentFile, s.policy.taskOrder));
  for (const std::string& name : found.skipped) {
    s.log->Warnf(
        "task {} skipped: not a regular file directly inside PROJECT_ROOT (external symlink?) or "
        "too large",
        name);
  }
  // Suggestions for a misspelt TASK_ORDER entry come from the tasks really found. The names are
  // gathered before found.tasks is moved into the Session below.
  std::vector<std::string> taskNames;
  for (const project::Task& t : found.tasks) taskNames.push_back(t.name);
  for (const std::string& name : found.missing) {
    s.log->Warnf("TASK_ORDER lists {} but it does not exist{}", name, didYouMean(name, taskNames));
  }
  s.tasks = std::move(found.tasks);
  for (const project::Task& t : s.tasks) s.taskStatus[t.name] = TaskStatus::Pending;
  if (s.opts.rerun) s.log->Infof("--rerun: tasks recorded as DONE will be executed again");
  s.log->Infof("tasks discovered: {}", s.tasks.size());
  return {};
}

// The first fatal finding ends the start, and findings after it are not reported; warnings before
// it have already been logged. The check is told only whether a key is set, not the key itself.
// With opts.cli, findTasks has not run, so no discovered tasks are passed.
Result<void> checkSecurity(Session& s) {
  for (const project::Finding& f :
       s.project->CheckSecurity(s.agentFile, s.tasks, !s.cfg.apiKey.empty())) {
    if (f.fatal) return Error::Msg("insecure project: " + f.message);
    s.log->Warnf("security: {}", f.message);
  }
  return {};
}

Result<void> buildTools(Session& s) {
  TIDEWELL_ASSIGN_OR_RETURN(policy::Guard guard,
                            policy::NewGuard(s.policy, s.opts.root.string(), s.agentFile));
  // The guard moves to its final place on the heap first, because the sandbox is built from
  // *s.guard and the tool environment stores its address.
  s.guard = std::make_unique<policy::Guard>(std::move(guard));
  s.sandbox = sandbox::Sandbox::New(*s.guard, sandbox::ProbeKernel());
  std::string unavailable = sandbox::UnavailableText(s.sandbox->probe());
  // Only guarded mode warns about missing sandbox support; in other modes the text is dropped.
  if (s.policy.mode == policy::Mode::Guarded && !unavailable.empty()) {
    s.log->Warnf("{}", unavailable);  // once, to agent.log and the console
  }
  s.secrets = std::make_unique<tools::SecretStore>(s.log.get());
  s.escalation = std::make_unique<tools::EscalationProbe>();
  tools::Env& env = s.toolEnv;
  // These are plain pointers into objects the Session owns, apart from the shared HTTP client. The
  // log, memory store, guard, secrets, escalation probe and sandbox must therefore exist by now,
  // and must not be replaced while tools can still use them.
  env.guard = s.guard.get();
  env.policy = &s.policy;
  env.log = s.log.get();
  env.root = s.opts.root.string();
  env.dryRun = s.opts.dryRun;
  env.memory = s.mem.get();
  env.http = &tools::SharedHTTPClient();
  env.userAgent = std::string(http::DefaultUserAgent);
  env.searchURL = s.cfg.searchURL;
  env.secrets = s.secrets.get();
  env.escalation = s.escalation.get();
  env.sandbox = s.sandbox.get();
  env.projectDir = &s.project->Dir();
  s.tools = std::make_unique<tools::Registry>(tools::NewRegistry(env));
  return {};
}

// The chat client, the context manager, the conversation on them and the system prompt;
// returns the client, which the Session then holds through the Client interface.
std::unique_ptr<llm::OpenAIClient> startConversation(Session& s) {
  s.facts = CollectFacts();
  std::unique_ptr<llm::OpenAIClient> client = llm::NewOpenAIClient(llm::Options{
      .baseURL = s.cfg.apiURL,
      .apiKey = s.cfg.apiKey,
      .model = s.cfg.model,
      .userAgent = std::string(http::DefaultUserAgent),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.cfg.requestTimeout)});
  if (s.console->settings().feedback) {
    Console* console = s.console.get();
    // Captures the console pointer itself, not the Session. The wait is shown as fractional
    // seconds, so 1500 ms reads as 1.5.
    client->retryNotice = [console](std::chrono::milliseconds wait, int attempt, int attempts) {
      console->Notice(fmt::format("model server unavailable, retrying in {} s ({}/{})",
                                  std::chrono::duration<double>(wait).count(), attempt, attempts));
    };
  }
  // The raw pointer stays good when the unique_ptr is returned and later moved into s.llm, since
  // moving it does not move the client. s.listModels must not be called once that client is gone.
  llm::OpenAIClient* server = client.get();
  s.listModels = [server](const Context& ctx) { return server->ListModels(ctx); };
  // The size may be 0 at this point; discoverContextSize sets the server's figure later.
  s.history = std::make_unique<ctxmgr::Manager>("", static_cast<int>(s.cfg.contextSize));
  auto sink = std::make_unique<LoggerSink>(*s.log);
  // Set before the move below, which leaves sink empty.
  sink->SetDebug(s.opts.verbose);
  s.audit = std::move(sink);
  s.clock = std::make_unique<SystemClock>();
  // A name that ToolModeFromName does not know falls back to Native. The text fallback is decided
  // separately below, only by the setting "auto".
  ToolMode mode = ToolModeFromName(s.cfg.toolCalling).value_or(ToolMode::Native);
  // The hooks below keep this pointer. Bootstrap allocates the Session on the heap and hands on
  // only its unique_ptr, so the address holds for the Session's whole life; a Session that was
  // moved or copied would break them.
  Session* session = &s;
  // Built before the Conversation, which takes a pointer to it. Both work on the same client,
  // history, audit sink and clock.
  s.compactor = std::make_unique<Compactor>(
      CompactionCollaborators{
          .client = *client, .history = *s.history, .audit = *s.audit, .clock = *s.clock},
      CompactionTarget{.state = s.state,
                       .prevSession = s.prevSession,
                       .prevRecent = s.prevRecent,
                       .compactPending = s.compactPending},
      CompactionHooks{.promptChanged = [session] { refreshPrompt(*session); },
                      .saveState = [session] { saveState(*session); }},
      s.opts.out);
  s.conversation = std::make_unique<Conversation>(
      Collaborators{.client = *client,
                    .history = *s.history,
                    .tools = *s.tools,
                    .audit = *s.audit,
                    .clock = *s.clock,
                    .compactor = s.compactor.get()},
      ConversationOptions{.maxSteps = s.policy.maxSteps,
                          .toolMode = mode,
                          .textFallback = s.cfg.toolCalling == "auto",
                          .out = s.opts.out,
                          .console = s.console.get()},
      SessionHooks{
          .toolModeChanged =
              [session](ToolMode m) {
                // The same pair of calls, in the same order, as the one that ends
                // startConversation, here with the mode just switched to.
                refreshPrompt(*session);
                updateOverhead(*session, m);
              },
          .toolRan = [session](const tools::ToolResult& r) { reloadMemory(*session, r); },
          .journal = [session](memory::JournalEntry e) { session->state.AddJournal(std::move(e)); },
          .turnEnded = [session] { saveState(*session); },
      });
  refreshPrompt(s);
  updateOverhead(s, mode);
  return client;
}

// Returns nothing because no outcome here stops the start: a failed query is logged and the
// session goes on with the size it has.
void discoverContextSize(Session& s, const Context& ctx, const llm::OpenAIClient& client) {
  // A size in init.conf wins and the server is not asked. s.serverModels then stays unset, and
  // checkModelServer makes its own request.
  if (s.cfg.contextSize != 0) {
    s.ctxSource = "init.conf CONTEXT_SIZE";
    return;
  }
  auto [bounded, cancel] = Context::WithTimeout(ctx, 10s);
  Result<llm::ModelInfo> info = client.DiscoverModel(bounded);
  cancel();
  // Kept even when the context size turns out unknown, so checkModelServer need not ask again.
  if (info.ok()) s.serverModels = info->models;
  if (!info.ok()) {
    s.log->Warnf("could not query model server: {}", info.error().Message());
    return;
  }
  if (info->contextSize < 1) {
    s.log->Infof("context size UNKNOWN: server default will be used");
    return;
  }
  s.history->SetContextSize(info->contextSize);
  s.ctxSource = info->source;
  s.log->Infof("context size {} obtained from {}", info->contextSize, info->source);
  if (s.prevRecent.empty()) return;
  // Replaces the rendering from openState, which was made with size 0. The pending flag is worked
  // out afresh too, as text cut at one size may fit at another, and the prompt is refreshed to
  // follow the new text.
  PreviousRendering shown = renderPrevious(s.prevRecent, info->contextSize);
  s.prevSession = std::move(shown.text);
  s.compactPending = shown.truncated;
  refreshPrompt(s);
}

// Commands that a killed run left running end before anything else runs.
void endLeftoverCommands(Session& s, const Context& ctx) {
  tools::LeftoverReport r = tools::EndLeftoverCommands(ctx, s.project->Path(".agent/running"));
  for (const std::string& w : r.warnings) s.log->Warnf("{}", w);
  for (const std::string& n : r.notes) s.log->Infof("{}", n);
}

// The steps after the audit log is open; any failure goes through fail.
Result<void> assemble(Session& s, const Context& ctx) {
  s.log->Infof("starting tidewell {} in {}", s.opts.version, s.opts.root.string());
  TIDEWELL_TRY(openConfig(s));
  TIDEWELL_TRY(openInstructions(s));
  TIDEWELL_TRY(openMemory(s));
  TIDEWELL_TRY(openState(s));
  TIDEWELL_TRY(s.project->EnsureWorkDirs());
  // The lock comes before the two leftover steps: a second instance stops here instead of ending
  // the commands or removing the files of one that is still running.
  TIDEWELL_ASSIGN_OR_RETURN(s.instanceLock, s.project->Lock());
  endLeftoverCommands(s, ctx);
  removeLeftovers(s);
  if (!s.opts.cli) TIDEWELL_TRY(findTasks(s));
  TIDEWELL_TRY(checkSecurity(s));
  TIDEWELL_TRY(buildTools(s));
  // Held as an OpenAIClient until discoverContextSize has used DiscoverModel, then given to s.llm.
  std::unique_ptr<llm::OpenAIClient> client = startConversation(s);
  discoverContextSize(s, ctx, *client);
  s.llm = std::move(client);
  // Written last, so a start that fails in an earlier step does not record this entry.
  journal(s, memory::JournalEntry{
                 .kind = memory::JournalKind::Session,
                 .text = fmt::format("session start: mode={} policy={} dry_run={} model={}",
                                     s.opts.cli ? "cli" : "tasks", policy::ModeName(s.policy.mode),
                                     s.opts.dryRun, s.cfg.model)});
  return {};
}

// The check's failure in the operator's terms: which setting of init.conf to look at, and why.
Error serverCheckError(const Session& s, const Error& err) {
  std::string url = http::RedactURL(s.cfg.apiURL);
  // The 30s in the text repeats the limit set in checkModelServer; change both together.
  if (err.Is(ErrorKind::DeadlineExceeded)) {
    return err.WrapAs(
        fmt::format("init.conf: the model server at API_URL {} did not answer within 30s", url));
  }
  const llm::HTTPError* h = err.Find<llm::HTTPError>();
  // Only 401 and 403 point to the key. The server's own message is added when there is one, as in
  // "HTTP 401: bad key"; other statuses fall through to the general text.
  if (h != nullptr && (h->status == 401 || h->status == 403)) {
    return err.WrapAs(
        fmt::format("init.conf: the model server at API_URL {} refused API_KEY (HTTP {}{})", url,
                    h->status, h->message.empty() ? "" : ": " + h->message));
  }
  return err.Wrap(fmt::format("init.conf: the model server at API_URL {} is unavailable", url));
}

// The names a model list shows: the first few, then how many more.
std::string listedNames(const std::vector<std::string>& ids) {
  constexpr size_t shown = 8;
  // Up to 8 names are listed in full; with 10, the first 8 are followed by "and 2 more".
  if (ids.size() <= shown) return text::Join(ids, ", ");
  std::vector<std::string> first(ids.begin(), ids.begin() + shown);
  return fmt::format("{}, and {} more", text::Join(first, ", "), ids.size() - shown);
}

// The near name of a list for a MODEL that is not in it: the same name in other letter case
// first, then the nearest by spelling.
std::string nearModel(const std::string& model, const std::vector<std::string>& ids) {
  // For MODEL Alpha-7B and a listed alpha-7b, this pass picks that name even if another is as near
  // by spelling.
  for (const std::string& id : ids) {
    if (text::EqualFold(id, model)) return fmt::format(" (did you mean {}?)", id);
  }
  return didYouMean(model, ids);
}

}  // namespace

// Fails when the server cannot be asked or when it lists models without MODEL among them. A list
// already fetched by discoverContextSize is used again.
Result<void> checkModelServer(Session& s, const Context& ctx) {
  if (!s.serverModels && s.listModels) {
    auto [bounded, cancel] = Context::WithTimeout(ctx, 30s);
    Result<llm::ModelList> asked = s.listModels(bounded);
    cancel();
    // ctx is the caller's context, while the 30s limit belongs to bounded. Testing ctx first keeps
    // an interruption by the operator from being reported as a fault of the server.
    if (!asked.ok() && ctx.Done()) {
      return asked.error().Wrap("interrupted while checking the model server");
    }
    if (!asked.ok()) return serverCheckError(s, asked.error());
    s.serverModels = std::move(asked).value();
  }
  // With nothing to compare against, the check passes rather than blocking a server that does not
  // list its models.
  if (!s.serverModels || !s.serverModels->listed || s.serverModels->ids.empty()) {
    s.log->Infof("model server check: the server lists no models; MODEL {} not checked",
                 s.cfg.model);
    return {};
  }
  const std::vector<std::string>& ids = s.serverModels->ids;
  // The comparison is exact: a name differing only in letter case is refused, and nearModel then
  // suggests the listed form.
  if (std::find(ids.begin(), ids.end(), s.cfg.model) != ids.end()) {
    s.log->Infof("model server check: MODEL {} is listed by the server", s.cfg.model);
    return {};
  }
  return Error::Msg(fmt::format(
      "init.conf: MODEL {} is not among the models the server at API_URL {} lists ({}){}",
      s.cfg.model, http::RedactURL(s.cfg.apiURL), listedNames(ids), nearModel(s.cfg.model, ids)));
}

// Defined here, where the types behind the Session's unique_ptr members are complete, as
// destroying them requires.
Session::Session() = default;
Session::~Session() = default;

// Failures of project::Open and openAuditLog go straight back to the caller. After a failure in
// assemble, fail still gets the partly built Session, which is destroyed on return.
Result<std::unique_ptr<Session>> Bootstrap(const Context& ctx, Options options) {
  // Up to 16 MiB free at the top of the heap is kept instead of being given back after each
  // step and faulted in again: in a process with threads, each shrinking of the heap interrupts
  // every CPU it ran on. (Blocks of 128 KiB and more stay mapped apart and go back when freed.)
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  auto s = std::make_unique<Session>();
  s->opts = std::move(options);
  TIDEWELL_ASSIGN_OR_RETURN(project::Project p, project::Open(s->opts.root));
  s->project = std::move(p);
  // A null opts.err means std::cerr. The caller's stream is only referred to, not owned.
  std::ostream& console = s->opts.err != nullptr ? *s->opts.err : std::cerr;
  s->console = std::make_unique<Console>(ConsoleSettings::Detect(s->opts.out, &console));
  TIDEWELL_ASSIGN_OR_RETURN(s->log, openAuditLog(*s->project, console, s->opts.verbose));
  Result<void> built = assemble(*s, ctx);
  if (!built.ok()) return fail(*s, built.error());
  return s;
}

SystemFacts CollectFacts(const std::filesystem::path& osRelease) {
  SystemFacts f;
  f.uid = static_cast<int>(getuid());
  f.euid = static_cast<int>(geteuid());
  // The buffer starts zeroed and gethostname is offered one byte less than its size, so a cut-off
  // name still ends in a null character.
  char host[256] = {};
  f.hostname = gethostname(host, sizeof host - 1) == 0 ? host : "UNKNOWN";
  // Stays UNKNOWN when the file cannot be opened or has no PRETTY_NAME line.
  f.os = "UNKNOWN";
  std::ifstream in(osRelease);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > 65536 || !text::HasPrefix(line, "PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". Quotes are then stripped from both ends, so
    // PRETTY_NAME="Example 1" gives Example 1, and an empty value gives an empty string instead of
    // UNKNOWN.
    std::string_view v = std::string_view(line).substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    f.os = std::string(v);
    // The first matching line wins.
    break;
  }
  return f;
}

}  // namespace tidewell::agent
