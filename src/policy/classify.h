#pragma once

// Classification of one command line into risks: the program is named, wrappers such as sudo,
// env or timeout are looked through to the command that really runs, sh -c style scripts are
// opened with the shell parser, and the program risk table decides. The Guard maps the risks to
// the execution mode and the capabilities of the policy.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_parser.h"

namespace tidewell::policy {

// What a command may do, as far as the Guard is concerned.
enum class Risk {
  ReadOnly,     // "read-only": inspects the system or files, changes nothing
  Write,        // "write": creates or modifies files
  Delete,       // "delete": deletes files or data
  Admin,        // "admin": changes system configuration or state
  Network,      // "network": talks to other hosts
  Download,     // "download": stores files fetched from the network
  Package,      // "package": installs, removes or updates software packages
  Service,      // "service": starts, stops, restarts, enables or reloads services
  Reboot,       // "reboot": reboots, halts, suspends or powers off the machine
  Destructive,  // "destructive": can destroy disks, file systems, users or data beyond recovery
  Unknown,      // "unknown": cannot be classified; guarded mode refuses it
};

// The risk's name: "read-only", "write", ..., "unknown".
std::string_view RiskName(Risk risk);
// The names of the risks, in order ({"network", "download", "write"}).
std::vector<std::string> RiskNames(const std::vector<Risk>& risks);

// The classification of one argument vector. Built fresh for every check, never shared.
struct Classification {
  // The program's name: the last path element of the first word (/usr/bin/rm is rm); for a
  // wrapper the wrapped program; "shell" for the whole script of the shell tool.
  std::string program;
  // The vector that was classified (for a wrapper: the wrapped command's vector).
  std::vector<std::string> argv;
  // The risks of this command itself, in the order the rules produce them.
  std::vector<Risk> risks;
  // Every non-option argument names a file, so the Guard checks each one as a path.
  bool allArgsArePaths = false;
  // The commands this command runs itself: those of an sh -c script, of find -exec, or of the
  // command that a wrapper such as sudo -s or time -o runs besides its own effect.
  std::vector<Classification> nested;
  // The parsed script of an sh -c style command (or of the shell tool); may be null.
  std::shared_ptr<const ShellScript> script;

  // The own risks followed, in order, by AllRisks of every nested classification. The script is
  // not walked: its commands contribute through nested.
  std::vector<Risk> AllRisks() const;
  // True when every risk of AllRisks is read-only or network (an empty list is read-only).
  bool ReadOnly() const;
};

// Classifies the argument vector argv (element 0 is the program as written). Never fails:
// whatever cannot be understood gets the risk unknown. Pure; does not block; the work is bounded
// by the size of argv (nesting stops at 8 levels).
Classification Classify(const std::vector<std::string>& argv);

// Classify for a command written after variable assignments (NAME=value cmd ...): an assignment
// other than the harmless ones (LC_*, LANG, TZ, TERM, ...) changes what the command does
// (LD_PRELOAD, PATH, LESSOPEN, GIT_*), so the command is unknown besides its own risks. With no
// command, the assignments set shell variables, unknown when they change how later commands are
// found or run (PATH, IFS, LD_*).
Classification ClassifyWithAssignments(const std::vector<std::string>& assignments,
                                       const std::vector<std::string>& argv);

}  // namespace tidewell::policy
