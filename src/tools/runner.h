#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tidewell::audit {
class Replacer;
}
namespace tidewell::sandbox {
class Confinement;
}

namespace tidewell::tools {

// What to run: the one way the agent starts a program.
struct CommandSpec {
  std::string name;                     // program name or path; a bare name is looked up in PATH
  std::vector<std::string> args;        // arguments, without the program name
  std::string dir;                      // working directory; empty: the agent's own
  std::chrono::nanoseconds timeout{0};  // hard limit for the whole run; must be positive
  std::string tmpDir;            // directory for spill files; empty: long output is not saved
  std::vector<std::string> env;  // extra NAME=value entries, after the fixed ones
  // The registered secrets (audit::Logger::CurrentReplacer), masked in the spill files as they
  // are written so that no secret reaches the disk; null: none registered. runWithRetry fills it
  // in from the tool environment's logger.
  std::shared_ptr<const audit::Replacer> secrets = nullptr;
  // The kernel confinement the child gets before exec (sandbox::Sandbox::Prepare); null: none.
  std::shared_ptr<const sandbox::Confinement> confinement = nullptr;
};

// How a run ended.
struct CommandResult {
  int exitCode = 0;  // 0..255 for a process that exited; -1 for a signal, start failure, time-out
  std::string stdoutText;                // standard output as shaped by its spill writer
  std::string stderrText;                // standard error, likewise
  std::chrono::nanoseconds duration{0};  // from the start to the end of the wait
  bool timedOut = false;
  std::optional<Error> err;          // why the run did not end with a plain exit status
  std::vector<std::string> spilled;  // spill files created: standard output's first
};

// Runs one program without a shell: in its own process group (and, where the agent may create
// one, its own cgroup), with the agent's environment plus the fixed non-interactive entries (a
// UTF-8 locale among them), spec.env and a TIDEWELL_COMMAND_ID of this run, standard input
// from /dev/null, a hard time limit, and the kernel confinement of spec.confinement applied in
// the child before exec (a confinement that cannot be applied fails the start: "confine <name>:
// <cause>"). On time-out or when ctx ends, the whole process group (and cgroup) is killed with
// SIGKILL. The program gets SIGKILL when the agent dies, and is in the record of running
// commands (EndLeftoverCommands) until it is reaped.
// Output streams still held open by descendants are waited for at most 5 seconds after the
// program ends (or is killed). Blocks until the program is reaped; never fails by exception:
// every failure is in err (DeadlineExceeded for the time limit, Cancelled when ctx was
// cancelled) and exitCode.
CommandResult RunCommand(const Context& ctx, const CommandSpec& spec);

// What EndLeftoverCommands did.
struct LeftoverReport {
  std::vector<std::string> warnings;  // commands it ended, a damaged record it removed
  std::vector<std::string> notes;     // recorded programs whose ids now name other processes
};

// Ends what the record at path (PROJECT_ROOT/.agent/running) names: the commands a run that was
// killed without warning left running. A process is signalled only when it is provably the one
// recorded: every process of the command's own cgroup (cgroup.kill), else the process group
// whose leader has the recorded start time, or whose members carry the recorded
// TIDEWELL_COMMAND_ID. The record is removed; from then on every program RunCommand starts is
// written to it while it runs. Call once at start-up, while holding the instance lock and before
// any command runs. Blocks (up to about 2 seconds for each cgroup that still held processes, no
// longer than ctx lasts). Without cgroups, what left the process group (setsid) is not found.
LeftoverReport EndLeftoverCommands(const Context& ctx, const std::string& path);

// Which privilege-escalation programs the agent could use, for the hint that follows a denied
// permission: "sudo (passwordless: true)" and the like. One per session, reached through the
// tools' environment. Thread-safe.
class EscalationProbe {
 public:
  // The escalation items: for sudo and doas, when on PATH, whether "<program> -n true" succeeds
  // (each run at most 5 seconds, and no longer than ctx lasts); su when on PATH. The first
  // answer that ctx did not cut short is kept for the rest of the session. Blocks while probing.
  std::vector<std::string> Items(const Context& ctx);

 private:
  std::mutex mu_;
  std::optional<std::vector<std::string>> items_;  // guarded by mu_
};

}  // namespace tidewell::tools
