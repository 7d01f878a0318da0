/*
 * Reports the metadata of one path without changing anything. The path is resolved first and the
 * guard must admit it for reading before the file system is asked, so a refused path reveals
 * nothing, not even whether it exists. A path that does not exist is a successful answer, not an
 * error.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/text.h"
#include "base/timeutil.h"
#include "policy/guard.h"
#include "tools/file_info.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct StatArgs {
  std::string path;

  ArgFields fields() { return {{"path", &path}}; }
};

// Expects a mode from lstat, as stat would never yield a symlink. Devices, sockets and pipes all
// count as "special".
std::string typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (!S_ISREG(mode)) return "special";
  return "file";
}

class StatTool : public Tool {
 public:
  std::string Description() const override {
    return "Show file metadata: whether it exists, type, permissions, owner, size, mtime, "
           "symlink target.";
  }
  std::string Name() const override { return "stat"; }
  json Schema() const override { return obj({{"path", str("path")}}, "path"); }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // one look-up
    StatArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("stat", d.error());
    if (env.guard == nullptr) return fail("stat", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("stat", Error::Msg("path is required"));
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "stat " + path;
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    ToolResult r;
    r.ok = true;
    struct stat st {};
    // lstat describes a link itself, so a link with a missing target still reports that it exists.
    if (::lstat(path.c_str(), &st) != 0) {
      // Only ENOENT means "not found"; other errors, such as a denied directory, leave existence
      // unknown and fail.
      if (errno != ENOENT) return fail(summary, Error::FromErrno(errno, "failed to stat " + path));
      r.summary = summary + ": not found";
      r.output = "path: " + path + "\nexists: false";
      return r;
    }
    timeutil::TimePoint mtime{std::chrono::duration_cast<timeutil::WallClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    r.summary = summary;
    // The mask removes the file type bits: 0100644 prints as 0644.
    r.output = fmt::format(
        "path: {}\nexists: true\ntype: {}\nmode: {} ({:04o})\nowner: {}\nsize: {}\nmtime: {}\n",
        path, typeOf(st.st_mode), modeText(st.st_mode), st.st_mode & 0777, ownerText(st),
        st.st_size, timeutil::RFC3339(mtime));
    if (S_ISLNK(st.st_mode)) r.output += fmt::format("target: {}\n", linkTarget(path));
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newStatTool() { return std::make_unique<StatTool>(); }

}  // namespace tidewell::tools
