/*
 * Changes the permission bits of one path after two policy checks, and reports how to undo it. The
 * checks, the stat and the chmod all use the same resolved path, so what is judged is what is
 * named to the system. The old mode has to be read before the change, because the rollback line
 * and the audit entry are made from it. A dry run leaves just before the change, so it meets the
 * same refusals as a real call up to that point.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/file_info.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct ChmodArgs {
  std::string path;
  std::string mode;
  std::string reason;

  ArgFields fields() { return {{"path", &path}, {"mode", &mode}, {"reason", &reason}}; }
};

class ChmodTool : public Tool {
 public:
  std::string Description() const override { return "Change permissions of a path (octal mode)."; }
  std::string Name() const override { return "chmod"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("path")},
            {"mode", str("octal mode, e.g. \"0600\"")},
            {"reason", str("why (audit log)")},
        },
        "path", "mode");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // two system calls
    ChmodArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("chmod", d.error());
    // Resolving and both checks need the guard, so without one the call is refused, not run
    // unchecked.
    if (env.guard == nullptr) return fail("chmod", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("chmod", Error::Msg("path is required"));
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "chmod " + path;
    tidewell::Result<mode_t> parsed = parseMode(a.mode);
    // An empty mode is refused whatever parseMode makes of it. The error is read only when parsing
    // failed, so the reason may be blank.
    if (a.mode.empty() || !parsed.ok()) {
      std::string why = parsed.ok() ? "" : parsed.error().Message();
      return fail(summary, Error::Msg("mode is required: " + why));
    }
    const mode_t mode = *parsed;
    if (tidewell::Result<void> ok =
            checkGuardedInside(env, path,
                               "guarded mode: changing permissions outside PROJECT_ROOT requires "
                               "EXECUTION_MODE=privileged");
        !ok.ok()) {
      return fail(summary, ok.error());
    }
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    struct stat st {};
    // Follows a symbolic link, as chmod does, so the old mode belongs to the file that will
    // change.
    if (::stat(path.c_str(), &st) != 0) {
      return fail(summary, Error::FromErrno(errno, "failed to stat " + path));
    }
    // With the set-user-id, set-group-id and sticky bits, so that the rollback restores them.
    const mode_t old = st.st_mode & 07777;
    if (env.dryRun) {
      return dryRun(fmt::format("chmod {} from {:04o} to {:04o}", path, old, mode));
    }
    if (::chmod(path.c_str(), mode) != 0) {
      return fail(summary, Error::FromErrno(errno, "failed to chmod " + path));
    }
    ToolResult r;
    r.ok = true;
    r.summary = fmt::format("chmod {:04o} {}", mode, path);
    // The rollback is written as arguments for this same tool. For a set-user-id file with st_mode
    // 0104755, the mask drops the file type and leaves 04755, printed as 4755; plain 0644 is
    // padded to 0644.
    r.output = fmt::format("{}: mode {:04o} -> {:04o}\nrollback: chmod path={} mode={:04o}", path,
                           old, mode, path, old);
    r.filesChanged.push_back(path);
    addAudit(r, "old_mode", fmt::format("{:04o}", old));
    addAudit(r, "new_mode", fmt::format("{:04o}", mode));
    addAudit(r, "reason", a.reason);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newChmodTool() { return std::make_unique<ChmodTool>(); }

}  // namespace tidewell::tools
