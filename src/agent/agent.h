#pragma once

// The assembled agent: every component of a run, wired together at start-up, and the two modes
// that drive it. One Agent per process, used by one thread at a time.

#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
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
class Registry;
}

namespace tidewell::agent {

// A task's state in this run: "PENDING", "IN_PROGRESS", "DONE", "BLOCKED" or "FAILED".
using TaskStatus = std::string;

// The start-up options, filled by main.
struct Options {
  std::filesystem::path root;  // PROJECT_ROOT: the working directory at start, absolute
  bool cli = false;            // interactive mode requested
  bool dryRun = false;
  bool verbose = false;
  bool rerun = false;          // tasks recorded as DONE are executed again
  std::string version;
  std::istream* in = nullptr;   // operator input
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

// Everything a run owns. Fields are filled by Bootstrap in its fixed order; a partly assembled
// Agent is safe to Close. Not movable: the tool environment and the registry point into it.
struct Agent {
  Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  Options opts;
  std::optional<project::Project> project;
  config::Config cfg;
  policy::Policy policy;
  std::unique_ptr<audit::Logger> log;
  std::unique_ptr<llm::Client> llm;        // the model server connection
  std::unique_ptr<ctxmgr::Manager> ctx;    // system prompt, history, token accounting
  std::unique_ptr<policy::Guard> guard;
  std::unique_ptr<sandbox::Sandbox> sandbox;  // kernel confinement of guarded commands
  std::unique_ptr<tools::Registry> tools;  // the tools offered to the model
  tools::Env toolEnv;                      // what every tool shares
  std::unique_ptr<tools::SecretStore> secrets;
  project::FileLock unlock;                // the project lock; released by Close or fail
  std::string toolMode = "native";         // "native" or "json" (text protocol)
  std::string agentFile;                   // name of the instruction file used
  std::string agentMD;                     // its full text
  std::string memoryMD;                    // current text of memoria.md
  std::unique_ptr<memory::Store> mem;      // the knowledge file
  memory::State state;                     // contexto.mem
  std::string prevSession;                 // rendering of the previous session's last messages
  std::vector<llm::Message> prevRecent;    // those messages as loaded
  bool compactPending = false;             // prevRecent did not fit whole and awaits folding
  std::string currentTask;                 // text of the request being worked on
  std::vector<project::Task> tasks;        // task files of this run, in execution order
  SystemFacts facts;
  std::string ctxSource;                   // where the context size came from; "" when unknown
  std::map<std::string, TaskStatus> taskStatus;  // states of this run's tasks
};

// Assembles the Agent in its fixed order (project, audit log, init.conf, agent.md and its policy,
// memoria.md, contexto.mem, work directories, lock, tasks, permission checks, Guard, tools, tool
// mode, facts, system prompt, context manager, chat client, context-size discovery). ctx bounds
// the server discovery only. Every failure after the audit log is open has released the lock
// and written the failed-start-up record. Blocks on the disk and, for at most 10 seconds, on the
// model server.
Result<std::unique_ptr<Agent>> Bootstrap(const Context& ctx, Options options);

// Task mode: runs every task file as one conversation turn, prints the summary table. Fails with
// "interrupted during task %s" or "task %s failed: %w" when a turn ends with an error; a task
// that ends BLOCKED or FAILED is an outcome, not an error. Blocks for the whole run.
Result<void> RunTasks(Agent& a, const Context& ctx);

// Ends the session in order: journals "session end", saves contexto.mem, releases the lock and
// writes "tidewell stopped" as the log's last line. Safe on a partly assembled Agent.
void Close(Agent& a);

// Collects the host name, the OS name of /etc/os-release and the user ids. Never fails.
SystemFacts CollectFacts(const std::filesystem::path& osRelease = "/etc/os-release");

}  // namespace tidewell::agent
