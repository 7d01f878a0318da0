#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/file_change.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

constexpr int maxBackupCounter = 100;

struct RemoveFileArgs {
  std::string path;
  bool recursive = false;
  std::string reason;

  ArgFields fields() { return {{"path", &path}, {"recursive", &recursive}, {"reason", &reason}}; }
};

using DirCloser = int (*)(DIR*);

// True when the directory at path has any entry besides "." and "..".
tidewell::Result<bool> hasEntries(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Error::FromErrno(errno, "failed to open directory " + path);
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

// Removes the entry name of the directory dirFd and, for a directory, everything below it. Works
// through descriptors opened without following links, so a link inside the tree (or one swapped
// in while the tree is removed) is removed itself and never leads outside it.
tidewell::Result<void> removeAt(const Context& ctx, int dirFd, const std::string& name,
                                const std::string& shown) {
  if (ctx.Done()) return ctx.Err();
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::FromErrno(errno, "failed to stat " + shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      return Error::FromErrno(errno, "failed to remove " + shown);
    }
    return {};
  }
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "failed to open directory " + shown);
  std::vector<std::string> children;
  {
    int listFd = ::dup(fd.get());
    if (listFd < 0) return Error::FromErrno(errno, "failed to open directory " + shown);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd), &::closedir);
    if (!dir) {
      ::close(listFd);
      return Error::FromErrno(errno, "failed to open directory " + shown);
    }
    // Names first, removal after: entries removed while a directory is read may be skipped.
    while (const dirent* e = ::readdir(dir.get())) {
      std::string child = e->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
    }
  }
  for (const std::string& child : children) {
    TIDEWELL_TRY(removeAt(ctx, fd.get(), child, shown + "/" + child));
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
    return Error::FromErrno(errno, "failed to remove " + shown);
  }
  return {};
}

// Deletes path: the whole tree when recursive, else the single entry.
tidewell::Result<void> removePath(const Context& ctx, const std::string& path, bool isDir,
                                  bool recursive) {
  std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  UniqueFd dirFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return Error::FromErrno(errno, "failed to open directory " + parent);
  std::string name = p.filename().string();
  if (recursive) return removeAt(ctx, dirFd.get(), name, path);
  if (::unlinkat(dirFd.get(), name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) {
    return Error::FromErrno(errno, "failed to remove " + path);
  }
  return {};
}

// A directory tree about to be deleted outside PROJECT_ROOT while the policy asks for backups:
// it is moved aside under the backup name of its files ("<dir>.tidewell.<stamp>.bak", then
// ".1" ... ".100"), which removes it from its place in one step and keeps every file for the
// rollback. Returns the backup's path; fails with "backup required by BACKUP_BEFORE_SYSTEM_EDIT
// failed: <cause>".
tidewell::Result<std::string> moveTreeAside(const Env& env, const std::string& path) {
  std::string base = fmt::format("{}.tidewell.{}.bak", path, timeutil::FileStamp(now(env)));
  std::string name = base;
  for (int counter = 1;; ++counter) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno != EEXIST || counter > maxBackupCounter) {
      return Error::FromErrno(errno, fmt::format("failed to rename {} to {}", path, name))
          .Wrap("backup required by BACKUP_BEFORE_SYSTEM_EDIT failed");
    }
    name = fmt::format("{}.{}", base, counter);
  }
}

bool wantsTreeBackup(const Env& env, const std::string& path) {
  if (env.policy == nullptr || !env.policy->backupBeforeSystemEdit) return false;
  return !env.guard->Inside(policy::RealPath(path, false));
}

class RemoveFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Delete a file, symlink or empty directory (recursive=true for directory trees). "
           "Requires ALLOW_DELETE. Files outside PROJECT_ROOT are backed up first when the "
           "policy says so.";
  }
  std::string Name() const override { return "remove_file"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("path to delete")},
            {"recursive", boolean("delete a directory and all its contents")},
            {"reason", str("why (audit log)")},
        },
        "path");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    RemoveFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("remove_file", d.error());
    if (env.guard == nullptr) return fail("remove_file", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) {
      return fail("remove_file", Error::Msg("path is required"));
    }
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "remove " + path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(summary, Error::FromErrno(errno, "failed to stat " + path));
    }
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpDelete, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    const bool isDir = S_ISDIR(st.st_mode);
    bool nonEmpty = false;
    if (isDir) {
      tidewell::Result<bool> entries = hasEntries(path);
      if (!entries.ok()) return fail(summary, entries.error());
      nonEmpty = *entries;
    }
    if (nonEmpty && !a.recursive) {
      return fail(summary, Error::Msg(path + " is a non-empty directory; set recursive=true"));
    }
    if (env.dryRun) {
      return dryRun(
          fmt::format("delete {} (directory: {}, recursive: {})", path, isDir, a.recursive));
    }
    FileChange change{.env = env, .path = path, .reason = a.reason, .res = {}};
    if (nonEmpty && wantsTreeBackup(env, path)) return removeTreeWithBackup(env, change);
    if (S_ISREG(st.st_mode)) {
      if (tidewell::Result<void> ok = change.backupIfNeeded(); !ok.ok()) {
        return fail(summary, ok.error());
      }
    }
    if (tidewell::Result<void> ok = removePath(ctx, path, isDir, a.recursive); !ok.ok()) {
      ToolResult r = fail(summary, ok.error());
      r.backups = change.res.backups;
      return r;
    }
    std::string detail = "deleted " + path;
    if (isDir) detail += " (directory, no backup)";
    return change.done(summary, detail);
  }

 private:
  static ToolResult removeTreeWithBackup(const Env& env, FileChange& change) {
    const std::string summary = "remove " + change.path;
    tidewell::Result<std::string> backup = moveTreeAside(env, change.path);
    if (!backup.ok()) return fail(summary, backup.error());
    // The rollback of a directory is a move back: copy_file copies regular files only.
    std::string detail = fmt::format(
        "deleted {} (directory, moved aside as its backup)\nbackup: {}\nrollback: "
        "move_file src={} dst={}",
        change.path, *backup, *backup, change.path);
    ToolResult r = change.done(summary, detail);
    r.backups.push_back(*backup);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newRemoveFileTool() { return std::make_unique<RemoveFileTool>(); }

}  // namespace tidewell::tools
