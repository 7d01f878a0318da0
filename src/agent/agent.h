#pragma once

// The session of one run: every component, wired together at start-up, and the two modes that
// drive it. One Session per process, used by one thread at a time.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "llm/chat.h"
#include "llm/client.h"
#include "llm/message.h"
#include "memory/state.h"
#include "policy/policy.h"
#include "project/project.h"
#include "sandbox/sandbox.h"
#include "tools/tool.h"

namespace tidewell::audit {
class Logger;
}
namespace tidewell::ctxmgr {
class Manager;
}
namespace tidewell::memory {
class Store;
}
namespace tidewell::policy {
class Guard;
}
namespace tidewell::tools {
class EscalationProbe;
class Registry;
}  // namespace tidewell::tools

namespace tidewell::agent {

class AuditSink;
class Clock;
class Compactor;
class Console;
class Conversation;

// A task's state in this run.
enum class TaskStatus { Pending, InProgress, Done, Blocked, Failed };

// "PENDING", "IN_PROGRESS", "DONE", "BLOCKED" or "FAILED": the form shown, logged and stored.
std::string_view TaskStatusName(TaskStatus status);
// The status of one of those names (exact spelling); nullopt for any other text.
std::optional<TaskStatus> TaskStatusFromName(std::string_view name);

// How tool calls travel: as native tool declarations, or written as text blocks.
enum class ToolMode { Native, JSON };

// "native" or "json".
std::string_view ToolModeName(ToolMode mode);
// The mode of one of those names; nullopt for any other text.
std::optional<ToolMode> ToolModeFromName(std::string_view name);

// The start-up options, filled by main.
struct Options {
  std::filesystem::path root;  // PROJECT_ROOT: the working directory at start, absolute
  bool cli = false;            // interactive mode requested
  bool dryRun = false;
  bool verbose = false;
  bool rerun = false;  // tasks recorded as DONE are executed again
  std::string version;
  std::ostream* out = nullptr;  // operator output
  std::ostream* err = nullptr;  // console for log lines
};

// Facts about the machine, collected once at start-up.
struct SystemFacts {
  std::string hostname;
  std::string os;
  int uid = 0;
  int euid = 0;
  bool IsRoot() const { return euid == 0; }
};

// Everything a run owns. Members are filled by Bootstrap in its fixed order; a partly assembled
// Session is safe to Close. Not movable: the tool environment, the registry and the
// conversation point into it.
struct Session {
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Options opts;
  std::optional<project::Project> project;
  config::Config cfg;
  policy::Policy policy;
  std::unique_ptr<audit::Logger> log;
  std::unique_ptr<llm::Client> llm;          // the model server connection
  std::unique_ptr<ctxmgr::Manager> history;  // system prompt, history, token accounting
  std::unique_ptr<policy::Guard> guard;
  std::unique_ptr<sandbox::Sandbox> sandbox;           // kernel confinement of guarded commands
  std::unique_ptr<tools::EscalationProbe> escalation;  // the privilege hint's probe
  std::unique_ptr<tools::Registry> tools;              // the tools offered to the model
  tools::Env toolEnv;                                  // what every tool shares
  std::unique_ptr<tools::SecretStore> secrets;
  project::FileLock instanceLock;        // one agent per PROJECT_ROOT; released by Close or fail
  std::string agentFile;                 // name of the instruction file used
  std::string agentMD;                   // its full text
  std::string memoryMD;                  // current text of memoria.md
  std::unique_ptr<memory::Store> mem;    // the knowledge file
  memory::State state;                   // contexto.mem
  memory::SaveCache saveCache;           // its parts as last saved
  std::string prevSession;               // rendering of the previous session's last messages
  std::vector<llm::Message> prevRecent;  // those messages as loaded, not yet summarized
  bool compactPending = false;  // they were too long to show whole: the first request folds them
  std::vector<project::Task> tasks;  // task files of this run, in execution order
  SystemFacts facts;
  std::string ctxSource;  // where the context size came from; empty when none is known
  std::map<std::string, TaskStatus> taskStatus;  // states of this run's tasks
  std::unique_ptr<AuditSink> audit;              // the log as the conversation sees it
  std::unique_ptr<Clock> clock;                  // the system's clocks
  std::unique_ptr<Compactor> compactor;          // keeps the history inside the window
  std::unique_ptr<Conversation> conversation;    // the turns; owns the tool mode
  std::unique_ptr<Console> console;              // the terminal's extras (feedback, colour)
  // The model server's list of models: what the context-size question got, else asked before
  // the first task.
  std::optional<llm::ModelList> serverModels;
  // Asks the server for its list of models; may be empty.
  std::function<Result<llm::ModelList>(const Context&)> listModels;
};

// Assembles the Session in its fixed order (project, audit log, init.conf, agent.md and its
// policy, memoria.md, contexto.mem, work directories, lock, tasks, permission checks, Guard,
// tools, tool mode, facts, system prompt, context manager, chat client, context-size discovery).
// ctx bounds the server discovery only. Every failure after the audit log is open has released
// the lock and written the failed-start-up record. Blocks on the disk and, for at most 10
// seconds, on the model server.
Result<std::unique_ptr<Session>> Bootstrap(const Context& ctx, Options options);

// Task mode: runs every task file as one conversation turn, prints the summary table. Fails with
// "interrupted during task <name>" or "task <name> failed: <cause>" when a turn ends with an
// error; a task that ends BLOCKED or FAILED is an outcome, not an error. Blocks for the whole
// run.
Result<void> RunTasks(Session& s, const Context& ctx);

// Ends the session in order: journals "session end", saves contexto.mem, releases the lock and
// writes "tidewell stopped" as the log's last line. Safe on a partly assembled Session.
void Close(Session& s);

// Collects the host name, the OS name of /etc/os-release and the user ids. Never fails.
SystemFacts CollectFacts(const std::filesystem::path& osRelease = "/etc/os-release");

}  // namespace tidewell::agent
