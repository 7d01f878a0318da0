/*
 * Sets a new owner, group or both on one path, turning the given text into ids first. Policy is
 * checked before the ids are looked up, and the look-ups come before the dry-run exit, so an
 * unknown name fails in a dry run too. An empty user or group keeps the id -1 down to the system
 * call, which leaves that half alone. The old owner is read before the change, for the report and
 * the audit entry.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct ChownArgs {
  std::string path;
  std::string user;
  std::string group;
  std::string reason;

  ArgFields fields() {
    return {{"path", &path}, {"user", &user}, {"group", &group}, {"reason", &reason}};
  }
};

class ChownTool : public Tool {
 public:
  std::string Description() const override {
    return "Change owner and/or group of a path (names or numeric ids).";
  }
  std::string Name() const override { return "chown"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("path")},
            {"user", str("new owner (empty = unchanged)")},
            {"group", str("new group (empty = unchanged)")},
            {"reason", str("why (audit log)")},
        },
        "path");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // look-ups and one system call
    ChownArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("chown", d.error());
    if (env.guard == nullptr) return fail("chown", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("chown", Error::Msg("path is required"));
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "chown " + path;
    // With both empty, both ids would stay -1 and the call would report success for a change
    // nobody named.
    if (a.user.empty() && a.group.empty()) {
      return fail(summary, Error::Msg("user or group is required"));
    }
    if (tidewell::Result<void> ok =
            checkGuardedInside(env, path,
                               "guarded mode: changing ownership outside PROJECT_ROOT requires "
                               "EXECUTION_MODE=privileged");
        !ok.ok()) {
      return fail(summary, ok.error());
    }
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    uid_t uid = static_cast<uid_t>(-1);  // -1: unchanged
    gid_t gid = static_cast<gid_t>(-1);
    // Each half is looked up only when given: user "1000" with an empty group ends as uid 1000 and
    // gid -1.
    if (!a.user.empty()) {
      // The flag selects the kind of name: false for a user, true for a group below. Both return
      // an unsigned, so the compiler would not notice them swapped.
      tidewell::Result<unsigned> id = lookupID(a.user, false);
      if (!id.ok()) return fail(summary, id.error());
      uid = *id;
    }
    if (!a.group.empty()) {
      tidewell::Result<unsigned> id = lookupID(a.group, true);
      if (!id.ok()) return fail(summary, id.error());
      gid = *id;
    }
    // The owner of what changes: chown follows a symbolic link, so the old owner is read the
    // same way (the link's own owner would make a wrong rollback).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail(summary, Error::FromErrno(errno, "failed to stat " + path));
    }
    // Taken before the chown; afterwards the same stat would show the new owner.
    const std::string old = ownerText(st);
    if (env.dryRun) {
      // Shows the owner as requested, not the ids found, so user root with no group reads "root:".
      return dryRun(fmt::format("chown {} from {} to {}:{}", path, old, a.user, a.group));
    }
    int rc = 0;
    // A signal may interrupt the call; repeating it with the same ids is harmless. errno is looked
    // at only after a failure, since success does not reset it.
    do {
      rc = ::chown(path.c_str(), uid, gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(summary, Error::FromErrno(errno, "failed to chown " + path));
    ToolResult r;
    r.ok = true;
    r.summary = fmt::format("chown {}:{} {}", a.user, a.group, path);
    r.output = fmt::format("{}: owner {} -> {}:{}\nrollback: restore owner {}", path, old, a.user,
                           a.group, old);
    // Reached only after a successful chown, so failures and dry runs list no changed file here.
    r.filesChanged.push_back(path);
    addAudit(r, "old_owner", old);
    addAudit(r, "reason", a.reason);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newChownTool() { return std::make_unique<ChownTool>(); }

}  // namespace tidewell::tools
