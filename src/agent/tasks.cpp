// Task mode: every task file becomes one conversation turn, its outcome is recorded with a hash
// of the file, and unchanged DONE tasks are skipped on later runs.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/agent_internal.h"
#include "agent/console.h"
#include "audit/logger.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "ctxmgr/manager.h"
#include "fsutil/project_dir.h"

namespace tidewell::agent {
namespace {

bool isUnchangedDone(const Session& s, const project::Task& task) {
  if (s.opts.rerun) return false;
  auto it = s.state.tasks.find(task.name);
  return it != s.state.tasks.end() && TaskStatusFromName(it->second.status) == TaskStatus::Done &&
         it->second.hash == taskHash(task.content);
}

// What one task's turn came to, for the run report.
struct TaskRun {
  std::optional<Error> err;  // the run's error when the turn failed
  int steps = 0;             // model requests made
  bool skipped = false;      // DONE before and unchanged
};

// Runs one task.
TaskRun runTask(Session& s, const Context& ctx, const project::Task& task) {
  if (isUnchangedDone(s, task)) {
    s.taskStatus[task.name] = TaskStatus::Done;
    say(s, fmt::format("\n===== {} [DONE, skipped] =====\ncompleted on {} and unchanged since; use "
                       "--rerun to execute it again",
                       task.name, timeutil::RFC3339(s.state.tasks.at(task.name).updated)));
    return {.err = std::nullopt, .skipped = true};
  }
  // Recorded and saved before the first request: a run that ends without a word (killed) then
  // leaves a task that is run again, not the DONE record of an earlier run that --rerun replaces.
  setTaskStatus(s, task, TaskStatus::InProgress);
  say(s, fmt::format("\n===== {} [{}] =====", task.name, TaskStatusName(TaskStatus::InProgress)));
  s.history->ElideToolOutputs(0);
  TurnResult r =
      s.conversation->converse(ctx, task.name, taskMessage(task.name, task.content), true);
  if (r.err) {
    setTaskStatus(s, task, TaskStatus::Failed);
    Error runErr = r.err->Is(ErrorKind::Cancelled)
                       ? r.err->WrapAs(fmt::format("interrupted during task {}", task.name))
                       : r.err->Wrap(fmt::format("task {} failed", task.name));
    s.log->Action(
        {{"task", task.name}, {"action", "run"}, {"result", "error"}, {"error", runErr.Message()}});
    return {.err = std::move(runErr), .steps = r.steps};
  }
  if (!r.final.empty()) say(s, r.final);
  if (r.final.empty() && !r.reason.empty()) say(s, fmt::format("(stopped: {})", r.reason));
  setTaskStatus(s, task, r.status.value_or(TaskStatus::Done));
  return {.err = std::nullopt, .steps = r.steps};
}

// The closing line of a task that ran, on a terminal only: its outcome, time and steps.
void sayTaskEnd(Session& s, const project::Task& task, const TaskRun& r,
                std::chrono::steady_clock::duration took) {
  if (r.skipped || !s.console || !s.console->settings().feedback) return;
  TaskStatus status = s.taskStatus[task.name];
  Tone tone = status == TaskStatus::Done      ? Tone::Ok
              : status == TaskStatus::Blocked ? Tone::Denied
                                              : Tone::Error;
  s.console->Notice(s.console->PaintErr(
      tone, fmt::format("===== {} {} in {}, {} step{}{} =====", task.name, TaskStatusName(status),
                        timeutil::DurationText(took), r.steps, r.steps == 1 ? "" : "s",
                        s.opts.dryRun ? " (dry run)" : "")));
}

// A task's entry in the run report when it was not reached.
ordered_json pendingReport(const project::Task& task) {
  return {{"name", task.name}, {"status", TaskStatusName(TaskStatus::Pending)},
          {"skipped", false},  {"started", nullptr},
          {"seconds", 0},      {"steps", 0}};
}

// Whether any task of the run is to be executed (not skipped as DONE and unchanged).
bool anyToRun(const Session& s) {
  return std::any_of(s.tasks.begin(), s.tasks.end(),
                     [&s](const project::Task& t) { return !isUnchangedDone(s, t); });
}

// The machine-readable record of one run, `tasks` one entry per task in run order:
// .agent/logs/run-<YYYYMMDD-HHMMSS>.json, and the same text as .agent/logs/last-run.json for
// monitoring that reads one fixed name. A dry run leaves last-run.json alone: its outcomes
// stand for no work done.
void writeRunReport(Session& s, timeutil::TimePoint started, ordered_json tasks,
                    const std::optional<Error>& runErr) {
  ordered_json counts = ordered_json::object();
  for (TaskStatus st :
       {TaskStatus::Pending, TaskStatus::Done, TaskStatus::Blocked, TaskStatus::Failed}) {
    counts[std::string(TaskStatusName(st))] = 0;
  }
  for (const ordered_json& t : tasks) {
    std::string status = t["status"].get<std::string>();
    counts[status] = counts.value(status, 0) + 1;
  }
  ordered_json report = {
      {"version", s.opts.version},
      {"started", timeutil::RFC3339(started)},
      {"finished", timeutil::RFC3339(timeutil::WallClock::now())},
      {"dry_run", s.opts.dryRun},
      {"error", runErr ? ordered_json(runErr->Message()) : ordered_json(nullptr)},
      {"counts", std::move(counts)},
      {"tasks", std::move(tasks)},
  };
  std::string text = s.log->Redact(EncodeJSON(report, 2)) + "\n";
  std::vector<std::string> names = {
      fmt::format(".agent/logs/run-{}.json", timeutil::FileStamp(started))};
  if (!s.opts.dryRun) names.emplace_back(".agent/logs/last-run.json");
  for (const std::string& name : names) {
    Result<bool> written = s.project->Dir().WriteAtomic(name, text, 0600);
    if (!written.ok()) s.log->Warnf("could not write {}: {}", name, written.error().Message());
  }
}

// Before the first task that runs: the model server answers and lists MODEL. A failure is the
// run's error, recorded in agent.log and in the run report with every task still PENDING.
Result<void> checkBeforeFirstTask(Session& s, const Context& ctx) {
  if (!anyToRun(s)) return {};  // nothing will be asked of the model
  Result<void> checked = checkModelServer(s, ctx);
  if (checked.ok()) return {};
  s.log->Action({{"task", "startup"},
                 {"action", "server_check"},
                 {"result", "error"},
                 {"error", checked.error().Message()}});
  ordered_json pending = ordered_json::array();
  for (const project::Task& task : s.tasks) pending.push_back(pendingReport(task));
  writeRunReport(s, timeutil::WallClock::now(), std::move(pending), checked.error());
  return checked;
}

}  // namespace

namespace {

// The one table of task states and their names.
constexpr std::pair<TaskStatus, std::string_view> kTaskStatuses[] = {
    {TaskStatus::Pending, "PENDING"}, {TaskStatus::InProgress, "IN_PROGRESS"},
    {TaskStatus::Done, "DONE"},       {TaskStatus::Blocked, "BLOCKED"},
    {TaskStatus::Failed, "FAILED"},
};

}  // namespace

std::string_view TaskStatusName(TaskStatus status) {
  for (const auto& [st, name] : kTaskStatuses) {
    if (st == status) return name;
  }
  return "FAILED";
}

std::optional<TaskStatus> TaskStatusFromName(std::string_view name) {
  for (const auto& [st, n] : kTaskStatuses) {
    if (n == name) return st;
  }
  return std::nullopt;
}

std::string taskHash(std::string_view content) { return hash::Sha256Hex(content); }

std::string taskMessage(std::string_view name, std::string_view content) {
  return fmt::format("TAREA AUTORIZADA (archivo {} del PROJECT_ROOT, autoridad nivel 4):\n\n{}",
                     name, text::TrimSpace(content));
}

void setStatus(Session& s, const std::string& name, TaskStatus status) {
  s.taskStatus[name] = status;
  std::string text(TaskStatusName(status));
  std::vector<audit::Field> fields = {{"task", name}, {"action", "status"}, {"result", text}};
  if (s.opts.dryRun) {
    fields.push_back({"dry_run", "true"});
    text += " (dry run)";
  }
  s.log->Action(fields);
  journal(s, memory::JournalEntry{.task = name, .kind = memory::JournalKind::Status, .text = text});
  saveState(s);
}

void setTaskStatus(Session& s, const project::Task& task, TaskStatus status) {
  // A dry run did none of the work: its outcome must not make the next run skip the task.
  if (!s.opts.dryRun) {
    s.state.tasks[task.name] = memory::TaskRecord{.status = std::string(TaskStatusName(status)),
                                                  .hash = taskHash(task.content),
                                                  .updated = timeutil::WallClock::now()};
  }
  setStatus(s, task.name, status);
}

Result<void> RunTasks(Session& s, const Context& ctx) {
  if (s.tasks.empty()) {
    say(s, "No task files (*.md) found in PROJECT_ROOT. Nothing to do.");
    say(s, "Use --cli for an interactive session.");
    writeRunReport(s, timeutil::WallClock::now(), ordered_json::array(), std::nullopt);
    return {};
  }
  TIDEWELL_TRY(checkBeforeFirstTask(s, ctx));
  say(s, fmt::format("tidewell {} | model {} | mode {} | tools {} | {} task(s){}", s.opts.version,
                     s.cfg.model, policy::ModeName(s.policy.mode),
                     ToolModeName(s.conversation->toolMode()), s.tasks.size(),
                     s.opts.dryRun ? " | DRY-RUN" : ""));
  timeutil::TimePoint started = timeutil::WallClock::now();
  ordered_json taskReports = ordered_json::array();
  std::optional<Error> runErr;
  for (const project::Task& task : s.tasks) {
    timeutil::TimePoint taskStart = timeutil::WallClock::now();
    auto t0 = std::chrono::steady_clock::now();
    TaskRun r = runTask(s, ctx, task);
    std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - t0;
    sayTaskEnd(s, task, r, took);
    double seconds = std::chrono::duration<double>(took).count();
    taskReports.push_back({{"name", task.name},
                           {"status", TaskStatusName(s.taskStatus[task.name])},
                           {"skipped", r.skipped},
                           {"started", timeutil::RFC3339(taskStart)},
                           {"seconds", std::round(seconds * 1000) / 1000},
                           {"steps", r.steps}});
    runErr = std::move(r.err);
    if (runErr) break;
  }
  for (size_t i = taskReports.size(); i < s.tasks.size(); ++i) {  // not reached: interrupted
    taskReports.push_back(pendingReport(s.tasks[i]));
  }
  say(s, "\n===== Resumen =====");
  for (const project::Task& task : s.tasks) {
    say(s, fmt::format("{:<12} {}", TaskStatusName(s.taskStatus[task.name]), task.name));
  }
  if (s.opts.dryRun) {
    say(s,
        "(dry run: nothing was changed and these outcomes are not recorded; a run without "
        "--dry-run executes the tasks)");
  }
  writeRunReport(s, started, std::move(taskReports), runErr);
  if (runErr) return *runErr;
  return {};
}

}  // namespace tidewell::agent
