#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "fsutil/project_dir.h"

namespace tidewell::project {

// The largest instruction or task file that is read; a file of exactly this size is accepted.
inline constexpr std::uintmax_t MaxInstructionSize = 1048576;

// No usable instruction file in the project root. Test with Error::Is(kAgentNotFound).
inline constexpr Sentinel kAgentNotFound{"agent.md not found in PROJECT_ROOT"};
// Another process holds the instance lock. Test with Error::Is(kLocked).
inline constexpr Sentinel kLocked{"another tidewell instance is running in this PROJECT_ROOT"};

// One task file.
struct Task {
  std::string name;            // the file name as listed in the directory
  std::filesystem::path path;  // root joined with name
  std::string content;         // the whole file
};

// One permission finding. A fatal one stops start-up; the others are warnings.
struct Finding {
  bool fatal = false;
  std::string message;

  bool operator==(const Finding&) const = default;
};

// The instruction file that FindAgentFile chose.
struct AgentFile {
  std::string name;      // "agent.md" or a name that differs only in letter case
  bool variant = false;  // true when the name is not exactly "agent.md"
};

// What DiscoverTasks found.
struct Discovery {
  std::vector<Task> tasks;           // in run order
  std::vector<std::string> skipped;  // rejected candidates, e.g. "big.md (larger than 1 MiB)"
  std::vector<std::string> missing;  // order entries that name no task, once per occurrence
};

// What EnsureMemoryFile did.
struct MemoryFile {
  bool created = false;  // the file did not exist and was created with mode 0600
  bool tooOpen = false;  // the existing file has permission bits for group or others
};

// The instance lock on .agent/lock, held while this object lives. The file holds the owner's
// process id while locked; the operating system drops the lock when the process ends.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      Unlock();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  // Empties the lock file, releases the lock and closes the file. Does nothing when not held.
  void Unlock();
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// PROJECT_ROOT: the directory the agent works from.
class Project {
 public:
  // The absolute, cleaned root path (symbolic links not resolved).
  const std::filesystem::path& root() const { return root_; }
  // root joined with `name`.
  std::filesystem::path Path(std::string_view name) const;
  // The root held open: the program's own files (agent.log, contexto.mem, memoria.md,
  // .context-history, everything under .agent) are opened through it, never through a link.
  const fsutil::ProjectDir& Dir() const { return *dir_; }
  const std::shared_ptr<const fsutil::ProjectDir>& SharedDir() const { return dir_; }

  // The instruction file: "agent.md" when usable, else the one name that equals it ignoring
  // letter case. Fails with kAgentNotFound, "ambiguous agent file: found A, B; keep only one",
  // "failed to list <root>: <cause>" or a resolution failure. Does not block beyond file I/O.
  Result<AgentFile> FindAgentFile() const;

  // The content of an instruction file directly inside the root, at most MaxInstructionSize
  // bytes. Fails with "<name> is not a regular file directly inside <root>",
  // "<path> is <n> bytes; instruction files are limited to 1048576 bytes" or
  // "failed to read <path>: <cause>".
  Result<std::string> ReadInstructionFile(std::string_view name) const;

  // The task files (every other *.md directly inside the root) in run order: first the names
  // of `order` (the policy's TASK_ORDER list, matched exactly), then the rest in byte order.
  // Fails with "failed to list <root>: <cause>" or "failed to read task <path>: <cause>".
  Result<Discovery> DiscoverTasks(std::string_view agentName,
                                  const std::vector<std::string>& order) const;

  // Creates memoria.md (mode 0600, with its header, in one atomic write) when it does not
  // exist, or reports whether the existing one is open to group or others. A link in its place
  // is refused. Fails with "failed to stat|create <path>: <cause>".
  Result<MemoryFile> EnsureMemoryFile() const;

  // Creates .agent and its tmp, downloads, patches and logs directories (mode 0700) where
  // missing; a link in place of one of them is refused. Fails with
  // "failed to create <path>: <cause>".
  Result<void> EnsureWorkDirs() const;

  // Removes the temporary files that the program's own atomic writes (contexto.mem, memoria.md,
  // the run reports under .agent/logs) leave when a run is killed between writing and renaming.
  // Only those names are touched, never another file. Call it while holding the lock. Returns
  // the paths removed; fails with "failed to list|remove <path>: <cause>".
  Result<std::vector<std::filesystem::path>> RemoveLeftovers() const;

  // Permission findings for the root, the agent file, init.conf and each task, in that order,
  // then the init.conf readability warning when `hasAPIKey`. Never fails.
  std::vector<Finding> CheckSecurity(std::string_view agentFile, const std::vector<Task>& tasks,
                                     bool hasAPIKey) const;

  // Takes the exclusive instance lock on .agent/lock (never through a link) without waiting and
  // writes this process's id into it. Fails with kLocked, as "<kLocked> (pid <owner>)" when the
  // file names the owner, "failed to open lock file <path>: <cause>" or "failed to lock <path>:
  // <cause>".
  Result<FileLock> Lock() const;

 private:
  friend Result<Project> Open(const std::filesystem::path& dir);

  // Tested on each candidate: yes (with its status) only for a regular file directly inside
  // the root, after following symbolic links.
  struct Candidate {
    bool ok = false;
    std::filesystem::path resolved;
    struct stat st {};
  };
  Result<Candidate> isInstructionFile(std::string_view name) const;
  Result<std::vector<std::string>> list() const;

  std::filesystem::path root_;
  std::filesystem::path realRoot_;  // root_ with every symbolic link resolved
  std::shared_ptr<const fsutil::ProjectDir> dir_;
};

// The project at `dir` made absolute and cleaned, held open. Fails with
// "failed to resolve project root <dir>: <cause>" (the absolute path once it is known).
Result<Project> Open(const std::filesystem::path& dir);

}  // namespace tidewell::project
