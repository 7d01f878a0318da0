#pragma once

// What makes a command end with the run that started it, inside the runner: the record of the
// programs running now (kept under .agent/ so that the next start can end what a run killed
// without warning left behind), a cgroup of its own for each command where the agent may create
// one, and the look-ups that prove a process is ours before it is signalled.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tidewell::tools {

// The variable in the environment of every program the runner starts (and so of whatever it
// starts in turn) whose value names that one run: how a process left behind is known as ours.
inline constexpr std::string_view commandIdVar = "TIDEWELL_COMMAND_ID";

// One running program as the record holds it.
struct RunningCommand {
  pid_t pid = 0;           // the program, leader of its own process group
  uint64_t startTime = 0;  // its start time (field 22 of /proc/<pid>/stat): defeats pid reuse
  std::string id;          // the value of commandIdVar in its environment
  std::string cgroup;      // the command's cgroup directory; empty: none
};

// The record's text: a header line, then one line per program ("<pid> <start> <id> <cgroup>",
// "-" for no cgroup).
std::string encodeRecord(const std::vector<RunningCommand>& running);
// The programs of a record's text; a failure says what is wrong with it.
Result<std::vector<RunningCommand>> parseRecord(std::string_view text);

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  pid_t pgid = 0;
  uint64_t startTime = 0;  // clock ticks after boot
};
// nullopt when the process does not exist (or its entry cannot be read).
std::optional<ProcStat> readProcStat(pid_t pid);

// A new random value for commandIdVar (32 hexadecimal digits).
std::string newCommandId();

// One program in the record in use (the one EndLeftoverCommands chose; none: nothing is
// written), from Add until the destructor. The record appears whole, changes so that a reader
// after the agent's death never sees half of it, and is removed when no program runs. A hidden
// file beside it ("." + its name + ".tmp") is kept for the run and removed at its end (or by
// the next EndLeftoverCommands). Thread-safe; blocks on disk I/O.
class RecordEntry {
 public:
  RecordEntry() = default;
  RecordEntry(const RecordEntry&) = delete;
  RecordEntry& operator=(const RecordEntry&) = delete;
  ~RecordEntry();

  void Add(const RunningCommand& c);

 private:
  pid_t pid_ = 0;  // 0: not recorded
};

// True when commands get cgroups of their own: the agent's cgroup v2 directory is writable.
bool commandCgroupsAvailable();

// The cgroup v2 directory of one command, under the agent's own cgroup when that is writable.
// Making and removing a cgroup costs more than starting a small program, so a cgroup its command
// left empty (and unfrozen, with no controller whose limits the command could have changed) is
// kept for a later command of this run instead of being removed; the kept ones go at the end of
// the run (ReleaseCommandCgroups, also when the process exits), and those of a run killed before
// that are removed by the next start (EndLeftoverCommands), as their creator is gone.
class CommandCgroup {
 public:
  CommandCgroup() = default;
  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;
  ~CommandCgroup() { Remove(); }

  // Takes a kept empty cgroup or creates one; false (and no cgroup) where cgroups cannot be used.
  bool Create();
  // The directory, "" when there is none.
  const std::string& dir() const { return dir_; }
  // The file a process writes "0" to in order to join; "" when there is none.
  const std::string& procsFile() const { return procs_; }
  // That file open for writing (close on exec), so that a child joins with one write; -1 when
  // there is none.
  int procsFd() const { return procsFd_.get(); }
  // True when no process is in it.
  bool Empty() const;
  // SIGKILL to every process in it (including those that left the process group).
  void Kill() const;
  // Gives the directory up: an empty one is kept for a later command (or removed when enough
  // are kept); a cgroup that still holds processes stays until they have ended, then goes.
  void Remove();

 private:
  std::string dir_;
  std::string procs_;
  UniqueFd events_;       // its cgroup.events, read again for each question
  UniqueFd controllers_;  // its cgroup.controllers, read before it is kept
  UniqueFd procsFd_;
};

// Removes the empty cgroups kept for later commands: the end of the run.
void ReleaseCommandCgroups();

// Kills every process of the cgroup dir and waits (at most two seconds, and no longer than ctx
// lasts) until it is empty. Returns the number of processes it held.
size_t killCgroup(const Context& ctx, const std::string& dir);

}  // namespace tidewell::tools
