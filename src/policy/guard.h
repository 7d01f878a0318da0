#pragma once

// The Guard: the one place where the effective policy is enforced. Every tool asks it before it
// acts: the file tools about each path, the exec tool about an argument vector, the shell tool
// about a whole script, the web and download tools about their capabilities. It never runs or
// changes anything and holds nothing besides the policy and the project root, so any number of
// threads may use one Guard at the same time. Its answers depend on the file system at the
// moment of the check (symbolic links, existing directories).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "policy/classify.h"
#include "policy/policy.h"

namespace tidewell::policy {

// The kind of access to a path.
enum Op : int {
  OpRead = 0,
  OpWrite = 1,
  OpDelete = 2,
};

// The detail that every policy denial carries; its error text is "denied by policy: " followed
// by the reason. Find it through any wrapping with err.Find<DeniedError>(); the error's kind is
// ErrorKind::PolicyDenied.
struct DeniedError {
  std::string reason;
};

// A policy denial with the given reason.
Error NewDenied(std::string reason);

// True when err, or any error it wraps, is a policy denial.
bool IsDenied(const Error& err);

// What a check of a command or script found: the classification (empty when the check stopped
// before classifying) and the verdict: success, a denial, or the plain error "empty command".
struct Verdict {
  Classification classification;
  Result<void> status;

  bool allowed() const { return status.ok(); }
};

// A call of the exec or shell tool as the Guard sees it: the working directory and, for exec,
// the argument vector built exactly as the tool builds them, and the verdict on them.
struct ToolCheck {
  std::string cwd;                // Resolve of the call's cwd (PROJECT_ROOT when absent)
  std::vector<std::string> argv;  // exec: command followed by args; shell: empty
  Verdict verdict;
};

class Guard;
struct Dir;

// The Guard for policy p and the project root (made absolute and cleaned; its symbolic links
// resolved once). agentFile is the actual name of the instruction file in the root. Fails with
// "failed to resolve project root <root>: <cause>" when the root's links cannot be resolved.
// Reads the user's home directory once (HOME, else the password database). Does not block
// beyond file-system look-ups.
Result<Guard> NewGuard(Policy p, std::string_view root, std::string_view agentFile);

// abs with every symbolic link resolved as the kernel would resolve it, also for paths that do
// not exist yet: the longest existing prefix is resolved and the missing elements are appended.
// When followLast is false the last element itself is not resolved (a link is deleted, not its
// target); a path ending in "/" always has its last element followed. Elements that cannot be
// examined are taken as missing. Never fails; does file-system look-ups.
std::string RealPath(std::string_view abs, bool followLast);

// True for the fixed system directories that can never be deleted, moved or overwritten
// (compared with the cleaned absolute path exactly).
bool IsCriticalPath(std::string_view path);

// path cleaned lexically: duplicate separators, "." and ".." removed ("/" for the root).
std::string CleanPath(std::string_view path);

class Guard {
 public:
  const Policy& policy() const { return policy_; }
  // PROJECT_ROOT as an absolute, cleaned path (links not resolved); used in messages.
  const std::string& root() const { return root_; }
  // PROJECT_ROOT with every symbolic link resolved; all inside/outside decisions use it.
  const std::string& realRoot() const { return realRoot_; }
  const std::string& agentFile() const { return agentFile_; }
  // The user's home directory as read at NewGuard; empty when unknown.
  const std::string& home() const { return home_; }

  // p as an absolute, cleaned path: "~" and "~/..." start at the home directory (not "~user"),
  // a relative path is joined to base, or to the root when base is empty (so an empty p is the
  // base itself). Pure apart from the home directory read at NewGuard.
  std::string Resolve(std::string_view p, std::string_view base) const;

  // True when the resolved path real is the real root or lies below it.
  bool Inside(std::string_view real) const;

  // Whether op on the path p (relative to base; the root when base is empty) is allowed: the
  // critical system paths, wildcard deletions, the protected files of the root, the .agent
  // directory, the tools directory and the outside-project capabilities. Fails only with a
  // denial. Does file-system look-ups.
  Result<void> CheckPath(Op op, std::string_view p, std::string_view base = {}) const;

  // The reason op on the resolved path real is refused as one of the root's own protected files
  // (init.conf, the instruction file, agent.log, ...); nullopt when it is not protected for op.
  // The kernel confinement holds the same files. Pure.
  std::optional<std::string_view> ProtectedReason(std::string_view real, Op op) const;

  // Nothing when every capability in caps is allowed, else the denial "<what> requires
  // <first missing capability>=true". Pure.
  Result<void> CheckCapability(std::string_view what, std::initializer_list<Capability> caps) const;

  // The classification of argv (run without a shell in the absolute working directory cwd) and
  // the verdict: "empty command" (a plain error) for an empty vector or program, a denial when
  // the working directory may not be read or the command is refused. Does file-system look-ups.
  Verdict CheckArgv(const std::vector<std::string>& argv, std::string_view cwd) const;

  // The classification of the whole script (program "shell", every command nested) and the
  // verdict, checking every command with its redirections in order while following cd. In
  // guarded mode a script that cannot be fully analysed is refused (its classification then
  // holds the parse's opaque reasons but no commands). Does file-system look-ups.
  Verdict CheckScript(std::string_view script, std::string_view cwd) const;

  // The exec tool's check: "command is required" when command is blank; otherwise the working
  // directory is Resolve(cwd, ""), the vector is command followed by args exactly as given, and
  // the verdict is CheckArgv's. The tool and tidewell-policy both call this.
  ToolCheck CheckExecCall(std::string_view command, const std::vector<std::string>& args,
                          std::string_view cwd) const;

  // The shell tool's check: "script is required" when script is blank; otherwise the working
  // directory is Resolve(cwd, "") and the verdict is CheckScript's.
  ToolCheck CheckShellCall(std::string_view script, std::string_view cwd) const;

 private:
  friend Result<Guard> NewGuard(Policy p, std::string_view root, std::string_view agentFile);

  class Checker;  // the walk over commands, scripts and redirections (guard.cpp)

  Guard() = default;

  // The working directory of a check: Resolve(cwd, "") and its real location.
  Dir workingDir(std::string_view cwd) const;
  // The real location of p relative to base, links resolved as the kernel resolves them.
  std::string realOf(std::string_view p, const Dir& base, bool followLast) const;
  // CheckPath with the base directory already resolved.
  Result<void> checkPathIn(Op op, std::string_view p, const Dir& base) const;
  // The rules of CheckPath for the path p (relative to base) whose real location is real.
  Result<void> checkResolved(Op op, std::string_view p, std::string_view base,
                             const std::string& real) const;
  Result<void> checkDeletion(const std::string& path, const std::string& real) const;

  Policy policy_;
  std::string root_;
  std::string realRoot_;
  std::string agentFile_;
  std::string home_;              // empty when unknown
  bool inheritedCdpath_ = false;  // CDPATH is set for the commands the tools start
};

}  // namespace tidewell::policy
