// tidewell's entry point: flags, signals, the chosen mode and the exit status.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/cli.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "base/text.h"
#include "project/project.h"

namespace {

using tidewell::text::ListText;
using tidewell::text::Quote;

// One row of the flag table. The name has no dashes: it is the key in Flags::values and what
// printUsage prints after "-". A new row is parsed and listed without further work, but takes
// effect only once run or main asks for it with Get.
struct FlagDef {
  const char* name;
  const char* help;
};

// Sorted by name: the usage listing prints them in this order.
constexpr FlagDef kFlags[] = {
    {"cli", "start an interactive session (task *.md files are ignored)"},
    {"dry-run", "describe actions without modifying the system"},
    {"rerun", "execute again tasks that contexto.mem records as DONE"},
    {"verbose", "show DEBUG/INFO logs on the console"},
    {"version", "print version and exit"},
};

struct Flags {
  // Holds a key for each row of kFlags once parseFlags has begun; parseOne takes a missing key to
  // mean an undefined flag.
  std::map<std::string, bool> values;
  std::vector<std::string> positional;
  // Throws std::out_of_range for a name that is not in kFlags, or when called before parseFlags.
  bool Get(const std::string& name) const { return values.at(name); }
};

// What --help adds to the flag listing: the project it works on and what its exit status says.
constexpr char kHelpDetails[] =
    "\n"
    "tidewell runs in the project directory (PROJECT_ROOT is the working directory).\n"
    "\n"
    "Project files:\n"
    "  agent.md       standing instructions and the ```policy block (what the agent may do)\n"
    "  init.conf      the model server: API_URL, MODEL, API_KEY, CONTEXT_SIZE, REQUEST_TIMEOUT,\n"
    "                 TOOL_CALLING, SEARCH_URL, STRICT_EXIT_STATUS (keep it mode 0600)\n"
    "  *.md           task files, run in name order or in the policy's TASK_ORDER; agent.md,\n"
    "                 memoria.md and README.md are never tasks\n"
    "\n"
    "Written by tidewell:\n"
    "  agent.log      the audit log\n"
    "  contexto.mem   session state: summary, journal, each task's outcome and file hash\n"
    "  memoria.md     durable knowledge (created when missing)\n"
    "  .agent/        work area: tmp/, downloads/, patches/, lock\n"
    "  .agent/logs/   run-*.json and last-run.json: each run's outcome, time and steps per task\n"
    "\n"
    "Exit status:\n"
    "  0    the run finished (whatever each task's outcome), or there was nothing to do\n"
    "  1    start-up failed, a task's turn failed, or the run was interrupted\n"
    "  2    bad command line\n"
    "  3    only with STRICT_EXIT_STATUS=true in init.conf: the run finished and a task ended\n"
    "       BLOCKED or FAILED\n"
    "  130  a second Ctrl+C or SIGTERM forced the exit\n"
    "\n"
    "See tidewell(1) and the README.\n";

void printUsage(std::ostream& out, bool details = false) {
  out << "Usage of tidewell:\n";
  for (const FlagDef& f : kFlags) out << "  -" << f.name << "\n    \t" << f.help << "\n";
  if (details) out << kHelpDetails;
}

// Matches the exact spellings in the table, so "tRuE" or "yes" gives nullopt, which parseOne turns
// into a complaint.
std::optional<bool> parseBool(const std::string& v) {
  static const std::map<std::string, bool> kValues = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
  };
  auto it = kValues.find(v);
  if (it == kValues.end()) return std::nullopt;
  return it->second;
}

// main goes on after Ok, exits with 0 after Help and with 2 after Error.
enum class ParseOutcome { Ok, Help, Error };

// One flag argument (with its dashes). Returns the parser's complaint, or "" when it was taken.
std::string parseOne(const std::string& arg, Flags& flags, bool* help) {
  // Reading arg[1] relies on parseFlags passing on only arguments of two or more characters.
  size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string name = arg.substr(dashes);
  // At most two dashes were removed, so "---cli" arrives here as "-cli" and is refused, as is
  // "-=true".
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + arg;
  std::optional<std::string> value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    // The value is taken before name is cut at the first "=", since the cut drops it.
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  if (flags.values.count(name) == 0) {
    // Help needs no row in kFlags, and a value given with it is ignored: "--help=false" still asks
    // for help.
    if (name == "h" || name == "help") {
      *help = true;
      return "";
    }
    return "flag provided but not defined: -" + name;
  }
  // A bare flag means true and never takes the next argument: "-cli false" sets cli and leaves
  // "false" as a positional, which main rejects.
  if (!value) {
    flags.values[name] = true;
    return "";
  }
  std::optional<bool> b = parseBool(*value);
  if (!b) return "invalid boolean value " + Quote(*value) + " for -" + name + ": parse error";
  // A repeated flag overwrites the earlier one, so "-cli -cli=false" ends as false.
  flags.values[name] = *b;
  return "";
}

// Parses like the usual Go-style flag sets: one or two dashes, "-flag=value" for booleans,
// parsing stops at the first non-flag argument or after "--".
ParseOutcome parseFlags(int argc, char** argv, Flags& flags) {
  // Seeding comes first because parseOne recognises a flag by its key being present.
  for (const FlagDef& f : kFlags) flags.values[f.name] = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      // Steps over "--" itself, so that it is not collected as a positional.
      ++i;
      break;
    }
    bool help = false;
    std::string complaint = parseOne(arg, flags, &help);
    // The first help request or complaint ends parsing: "--help -bad" exits with 0, while "-bad
    // --help" exits with 2.
    if (help) {
      printUsage(std::cerr, true);
      return ParseOutcome::Help;
    }
    if (!complaint.empty()) {
      std::cerr << complaint << "\n";
      printUsage(std::cerr);
      return ParseOutcome::Error;
    }
  }
  // Takes the rest unparsed, dashes included: "x -cli" gives two positionals and leaves cli false.
  for (; i < argc; ++i) flags.positional.emplace_back(argv[i]);
  return ParseOutcome::Ok;
}

// Task mode's watcher: the first signal cancels the run, the second ends the process at once.
std::jthread watchInterrupts(tidewell::SignalQueue& interrupts, const tidewell::Context& done,
                             tidewell::Context::CancelFunc cancel) {
  // The queue is captured by reference and must outlive the thread; done and cancel are copied
  // into it.
  return std::jthread([&interrupts, done, cancel] {
    std::optional<int> first = interrupts.Wait(done);
    if (!first) return;
    std::cerr << "\nreceived " << tidewell::SignalQueue::Name(*first)
              << ", stopping (press Ctrl+C again to force)...\n";
    cancel();
    // Without a second signal this wait lasts until run calls stopWatching, and the thread then
    // ends normally.
    if (!interrupts.Wait(done)) return;
    std::cerr << "forced exit\n";
    // _Exit runs no destructors or exit handlers, so a run that is slow to stop cannot hold up the
    // exit; agent::Close is not reached either.
    std::_Exit(130);
  });
}

// The status of a finished run with a BLOCKED or FAILED task, when init.conf asks for it.
constexpr int kUnfinishedStatus = 3;

bool anyUnfinished(const tidewell::agent::Session& s) {
  for (const auto& [name, st] : s.taskStatus) {
    if (st == tidewell::agent::TaskStatus::Blocked || st == tidewell::agent::TaskStatus::Failed) {
      return true;
    }
  }
  return false;
}

int run(const Flags& flags, const std::filesystem::path& root, tidewell::SignalQueue& interrupts) {
  namespace agent = tidewell::agent;
  auto [ctx, cancel] = tidewell::Context::WithCancel(tidewell::Context::Background());
  agent::Options opts{.root = root,
                      .cli = flags.Get("cli"),
                      .dryRun = flags.Get("dry-run"),
                      .verbose = flags.Get("verbose"),
                      .rerun = flags.Get("rerun"),
                      .version = TIDEWELL_VERSION,
                      .out = &std::cout,
                      .err = &std::cerr};
  tidewell::Result<std::unique_ptr<agent::Session>> boot = agent::Bootstrap(ctx, opts);
  if (!boot.ok()) {
    if (boot.error().Is(tidewell::project::kAgentNotFound)) {
      std::cerr << "ERROR: agent.md not found in PROJECT_ROOT\n";
    } else {
      std::cerr << "ERROR: " << boot.error().Message() << "\n";
    }
    // There is no session to close on this path.
    cancel();
    return 1;
  }
  // Borrowed from boot, which owns the session, so boot must stay untouched until after Close.
  agent::Session& session = *boot.value();
  if (opts.cli) {
    // The interactive session reads the signal queue itself, so no watcher is started to compete
    // for the same signals.
    tidewell::Result<void> ran = agent::RunCLI(session, ctx, interrupts);
    if (!ran.ok()) std::cerr << "ERROR: " << ran.error().Message() << "\n";
    agent::Close(session);
    cancel();
    return ran.ok() ? 0 : 1;
  }
  // Ends the watcher when the run is over, whether or not a signal came.
  auto [watching, stopWatching] = tidewell::Context::WithCancel(tidewell::Context::Background());
  // The watcher cancels ctx but waits on a separate context. If it waited on ctx, its own cancel
  // would end the second wait and a second Ctrl+C could no longer force the exit.
  std::jthread watcher = watchInterrupts(interrupts, watching, cancel);
  tidewell::Result<void> ran = agent::RunTasks(session, ctx);
  int status = 0;
  // A failed run gives 1 even when tasks are also BLOCKED or FAILED; the strict status applies
  // only to a run that finished.
  if (!ran.ok()) {
    std::cerr << "ERROR: " << ran.error().Message() << "\n";
    status = 1;
  } else if (session.cfg.strictExitStatus && anyUnfinished(session)) {
    status = kUnfinishedStatus;
  }
  // Closing comes before stopWatching, so a second signal can still force the exit while the
  // session closes.
  agent::Close(session);
  cancel();
  // Must come before the return: the jthread destructor joins, and the watcher's lambda takes no
  // stop token, so it would otherwise keep waiting for signals.
  stopWatching();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  switch (parseFlags(argc, argv, flags)) {
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Error:
      return 2;
    case ParseOutcome::Ok:
      break;
  }
  // Checked before the positionals, so "-version extra" prints the version and exits with 0.
  if (flags.Get("version")) {
    std::cout << "tidewell " << TIDEWELL_VERSION << "\n";
    return 0;
  }
  if (!flags.positional.empty()) {
    std::cerr << "ERROR: unexpected arguments: " << ListText(flags.positional) << "\n";
    return 2;
  }
  std::error_code ec;
  // The error_code overload reports a failure, such as a deleted working directory, through ec
  // instead of throwing.
  std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) {
    std::cerr << "ERROR: cannot determine current directory: "
              << tidewell::Error::FromErrno(ec.value(), "getwd").Message() << "\n";
    return 1;
  }
  // Before any other thread exists, so that every thread inherits the blocked signals.
  tidewell::SignalQueue interrupts;
  interrupts.Start();
  // The queue lives in main and so outlasts the watcher, which run joins before it returns.
  return run(flags, root, interrupts);
}
