// Task mode: every task file becomes one conversation turn, its outcome is recorded with a hash
// of the file, and unchanged DONE tasks are skipped on later runs.

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "ctxmgr/manager.h"

namespace tidewell::agent {
namespace {

bool isUnchangedDone(const Agent& a, const project::Task& task) {
  if (a.opts.rerun) return false;
  auto it = a.state.tasks.find(task.name);
  return it != a.state.tasks.end() && it->second.status == "DONE" &&
         it->second.hash == taskHash(task.content);
}

// Runs one task; returns the run's error when its turn failed.
std::optional<Error> runTask(Agent& a, const Context& ctx, const project::Task& task) {
  if (isUnchangedDone(a, task)) {
    a.taskStatus[task.name] = "DONE";
    say(a, fmt::format("\n===== {} [DONE, skipped] =====\ncompleted on {} and unchanged since; use "
                       "--rerun to execute it again",
                       task.name, timeutil::RFC3339(a.state.tasks.at(task.name).updated)));
    return std::nullopt;
  }
  setStatus(a, task.name, "IN_PROGRESS");
  say(a, fmt::format("\n===== {} [{}] =====", task.name, "IN_PROGRESS"));
  a.ctx->ElideToolOutputs(0);
  turnResult r = converse(a, ctx, task.name, taskMessage(task.name, task.content), true);
  if (r.err) {
    setTaskStatus(a, task, "FAILED");
    Error runErr = r.err->Is(ErrorKind::Cancelled)
                       ? r.err->WrapAs(fmt::format("interrupted during task {}", task.name))
                       : r.err->Wrap(fmt::format("task {} failed", task.name));
    a.log->Action({{"task", task.name}, {"action", "run"}, {"result", "error"},
                   {"error", runErr.Message()}});
    return runErr;
  }
  if (!r.final.empty()) say(a, r.final);
  if (r.final.empty() && !r.reason.empty()) say(a, fmt::format("(stopped: {})", r.reason));
  setTaskStatus(a, task, r.status);
  return std::nullopt;
}

}  // namespace

std::string taskHash(std::string_view content) { return hash::Sha256Hex(content); }

std::string taskMessage(std::string_view name, std::string_view content) {
  return fmt::format("TAREA AUTORIZADA (archivo {} del PROJECT_ROOT, autoridad nivel 4):\n\n{}",
                     name, text::TrimSpace(content));
}

void setStatus(Agent& a, const std::string& name, const TaskStatus& status) {
  a.taskStatus[name] = status;
  a.log->Action({{"task", name}, {"action", "status"}, {"result", status}});
  journal(a, memory::JournalEntry{.task = name, .kind = "status", .text = status});
  saveState(a);
}

void setTaskStatus(Agent& a, const project::Task& task, const TaskStatus& status) {
  a.state.tasks[task.name] = memory::TaskRecord{
      .status = status, .hash = taskHash(task.content), .updated = timeutil::WallClock::now()};
  setStatus(a, task.name, status);
}

Result<void> RunTasks(Agent& a, const Context& ctx) {
  if (a.tasks.empty()) {
    say(a, "No task files (*.md) found in PROJECT_ROOT. Nothing to do.");
    say(a, "Use --cli for an interactive session.");
    return {};
  }
  say(a, fmt::format("tidewell {} | model {} | mode {} | tools {} | {} task(s){}", a.opts.version,
                     a.cfg.model, policy::ModeName(a.policy.mode), a.toolMode, a.tasks.size(),
                     a.opts.dryRun ? " | DRY-RUN" : ""));
  std::optional<Error> runErr;
  for (const project::Task& task : a.tasks) {
    runErr = runTask(a, ctx, task);
    if (runErr) break;
  }
  say(a, "\n===== Resumen =====");
  for (const project::Task& task : a.tasks) {
    say(a, fmt::format("{:<12} {}", a.taskStatus[task.name], task.name));
  }
  if (runErr) return *runErr;
  return {};
}

}  // namespace tidewell::agent
