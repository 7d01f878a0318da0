/*
 * Inspects the permissions of the project root, the agent file, init.conf and the task files, and
 * reports who besides the agent's user could alter them. CheckSecurity passes each path to
 * checkPath, which appends to one shared list, so findings keep that order. A last check covers
 * who can read a stored API key.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project/project.h"

namespace tidewell::project {

namespace {

// The findings for one path: at most one about its mode, then the ownership warning.
void checkPath(const std::filesystem::path& path, std::string_view label, uid_t euid,
               std::vector<Finding>& out) {
  struct stat st {};
  // A path that cannot be examined adds no finding; links are followed, so the target's mode and
  // owner count.
  if (::stat(path.c_str(), &st) != 0) return;
  unsigned perm = st.st_mode & 0777;
  // The sticky bit lies outside the 0777 mask, so it is read from st_mode: 1777 gives perm 0777
  // and sharedDir true.
  bool sharedDir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  std::string p = path.string();
  if ((perm & 0002) != 0 && !sharedDir) {
    out.push_back({true, fmt::format("{} {} is writable by any user (mode {:04o}): anyone could "
                                     "control the agent; fix with chmod o-w",
                                     label, p, perm)});
  } else if ((perm & 0002) != 0) {
    out.push_back({true, fmt::format("{} {} is a shared world-writable directory (like /tmp): "
                                     "any user could add task files; use a private directory",
                                     label, p)});
  } else if ((perm & 0020) != 0) {
    out.push_back({false, fmt::format("{} {} is group-writable (mode {:04o}); members of its "
                                      "group can change the agent's instructions",
                                      label, p, perm)});
  }
  // Independent of the mode: an owner can rewrite even a 0644 file, or chmod it first.
  if (euid == 0 && st.st_uid != 0) {
    out.push_back({false, fmt::format("{} {} is owned by uid {} but the agent runs as root: that "
                                      "user controls a root process",
                                      label, p, st.st_uid)});
  }
}

}  // namespace

std::vector<Finding> Project::CheckSecurity(std::string_view agentFile,
                                            const std::vector<Task>& tasks, bool hasAPIKey) const {
  uid_t euid = ::geteuid();
  std::vector<Finding> out;
  checkPath(root_, "PROJECT_ROOT", euid, out);
  checkPath(Path(agentFile), "agent file", euid, out);
  std::filesystem::path conf = Path("init.conf");
  checkPath(conf, "init.conf", euid, out);
  for (const Task& task : tasks) checkPath(task.path, "task file", euid, out);
  struct stat st {};
  // Group or other read access suffices: 0640 & 0044 is 0040, reported; 0600 gives 0.
  if (hasAPIKey && ::stat(conf.c_str(), &st) == 0 && (st.st_mode & 0044) != 0) {
    out.push_back({false, fmt::format("init.conf contains API_KEY and is readable by other users "
                                      "(mode {:04o}); fix with chmod 600 init.conf",
                                      st.st_mode & 0777)});
  }
  return out;
}

}  // namespace tidewell::project
