#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "fsutil/fsutil.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/file_info.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

// Moves src to dest: a rename, or across file systems a copy of a regular file followed by the
// removal of the source.
tidewell::Result<void> moveTo(const std::string& src, const std::string& dest) {
  if (::rename(src.c_str(), dest.c_str()) == 0) return {};
  if (errno != EXDEV) {
    return Error::FromErrno(errno, fmt::format("failed to rename {} to {}", src, dest));
  }
  TIDEWELL_TRY(fsutil::CopyFile(src, dest));
  if (::unlink(src.c_str()) != 0) {
    return Error::FromErrno(errno, "remove " + src).Wrap("copied but failed to remove source");
  }
  return {};
}

// A move takes the source's name away as a deletion would, and puts something else where the
// destination was: the paths the system cannot lose, and PROJECT_ROOT with its work directory,
// stay where they are whatever the policy allows.
tidewell::Result<void> checkMovable(const policy::Guard& guard, const std::string& src) {
  const std::string real = policy::RealPath(src, false);
  if (policy::IsCriticalPath(src) || policy::IsCriticalPath(real)) {
    return policy::NewDenied(src + " is a critical system path and can never be moved");
  }
  const std::string& root = guard.realRoot();
  if (real == root) return policy::NewDenied("PROJECT_ROOT itself cannot be moved");
  if (text::HasPrefix(root, real + "/")) {
    return policy::NewDenied(src + " holds PROJECT_ROOT and cannot be moved");
  }
  if (real == root + "/.agent") {
    return policy::NewDenied("the .agent work directory cannot be moved");
  }
  return {};
}

class MoveFileTool : public Tool {
 public:
  std::string Description() const override { return "Move or rename a file or directory."; }
  std::string Name() const override { return "move_file"; }
  json Schema() const override {
    return obj(
        {
            {"src", str("source path")},
            {"dst", str("destination path")},
            {"overwrite", boolean("replace dst if it is an existing file")},
            {"reason", str("why (audit log)")},
        },
        "src", "dst");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // a rename, or one bounded local copy
    tidewell::Result<Transfer> t = decodeTransfer(env, raw, "move");
    if (!t.ok()) return fail("move_file", t.error());
    const std::string& src = t->src;
    const std::string parent = std::filesystem::path(src).parent_path().string();
    for (const std::string& p : {parent, src}) {
      if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, p); !ok.ok()) {
        return fail(t->summary, ok.error());
      }
    }
    if (tidewell::Result<void> ok = checkMovable(*env.guard, src); !ok.ok()) {
      return fail(t->summary, ok.error());
    }
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      return fail(t->summary, Error::FromErrno(errno, "failed to stat " + src));
    }
    ToolResult r = finishTransfer(env, *t, "moved", moveTo);
    // Moved (not refused, failed or only described in dry-run mode): the source is gone too.
    if (r.ok && !env.dryRun) r.filesChanged.push_back(src);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newMoveFileTool() { return std::make_unique<MoveFileTool>(); }

}  // namespace tidewell::tools
