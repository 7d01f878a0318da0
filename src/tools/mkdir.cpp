/*
 * Creates a directory, and on request its missing parents, once the policy guard allows the write.
 * Run settles the arguments and the permission first, then reports success without any changed
 * file if the directory is already there. A dry run ends after these checks, before anything is
 * created, so it meets the same refusals as a real call.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

constexpr mode_t defaultDirMode = 0755;

// stat follows symbolic links, so a link to a directory counts as one; any stat failure, not just
// a missing path, gives false.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct MkdirArgs {
  std::string path;
  bool parents = false;
  std::string mode;

  ArgFields fields() { return {{"path", &path}, {"parents", &parents}, {"mode", &mode}}; }
};

class MkdirTool : public Tool {
 public:
  std::string Description() const override {
    return "Create a directory (parents=true like mkdir -p).";
  }
  std::string Name() const override { return "mkdir"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("directory path")},
            {"parents", boolean("create missing parents; no error if it exists")},
            {"mode", str("octal permissions, default \"0755\"")},
        },
        "path");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // a few system calls
    MkdirArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("mkdir", d.error());
    if (env.guard == nullptr) return fail("mkdir", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("mkdir", Error::Msg("path is required"));
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "mkdir " + path;
    // Parsed before the existence test, so a malformed mode fails even when the directory is
    // already there.
    tidewell::Result<mode_t> parsed = parseMode(a.mode);
    if (!parsed.ok()) return fail(summary, parsed.error());
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    if (isDir(path)) {
      ToolResult r;
      r.ok = true;
      r.summary = path + " exists";
      r.output = path + " already exists";
      return r;
    }
    const mode_t mode = *parsed != 0 ? *parsed : defaultDirMode;
    if (env.dryRun) return dryRun(fmt::format("create directory {} mode {:04o}", path, mode));
    // Missing parents get the usual 0755 (like mkdir -p): a restrictive mode such as 0500 on
    // them would stop the creation of their own children.
    std::string parent = std::filesystem::path(path).parent_path().string();
    // The root directory is its own parent, hence the comparison.
    if (a.parents && parent != path) {
      if (tidewell::Result<void> ok = makeDirs(parent, defaultDirMode); !ok.ok()) {
        return fail(summary, ok.error());
      }
    }
    // Only the nine permission bits are passed on: 02755 would become 0755, and the umask may
    // clear more. With parents set, EEXIST is accepted if a directory has appeared at the path
    // since the check above; a file of that name still fails.
    if (::mkdir(path.c_str(), mode & 0777) != 0 && !(a.parents && errno == EEXIST && isDir(path))) {
      return fail(summary, Error::FromErrno(errno, "failed to create directory " + path));
    }
    ToolResult r;
    r.ok = true;
    r.summary = summary;
    r.output = "created " + path;
    r.filesChanged.push_back(path);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newMkdirTool() { return std::make_unique<MkdirTool>(); }

}  // namespace tidewell::tools
