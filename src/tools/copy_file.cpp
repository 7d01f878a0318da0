#include <fmt/format.h>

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

struct CopyFileArgs {
  std::string src;
  std::string dst;
  bool overwrite = false;
  std::string reason;

  ArgFields fields() {
    return {{"src", &src}, {"dst", &dst}, {"overwrite", &overwrite}, {"reason", &reason}};
  }
};

class CopyFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Copy a regular file (atomic, keeps permissions). Use it to restore backups.";
  }
  std::string Name() const override { return "copy_file"; }
  json Schema() const override {
    return obj(
        {
            {"src", str("source file")},
            {"dst", str("destination file path")},
            {"overwrite", boolean("replace dst if it exists")},
            {"reason", str("why (audit log)")},
        },
        "src", "dst");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // one bounded local copy
    CopyFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("copy_file", d.error());
    if (env.guard == nullptr) return fail("copy_file", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.src).empty() || text::TrimSpace(a.dst).empty()) {
      return fail("copy_file", Error::Msg("src and dst are required"));
    }
    const std::string src = env.guard->Resolve(a.src, "");
    const std::string dst = env.guard->Resolve(a.dst, "");
    const std::string summary = fmt::format("copy {} -> {}", src, dst);
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, src); !ok.ok()) {
      return fail(summary, ok.error());
    }
    tidewell::Result<std::string> dest = destinationOf(src, dst, a.overwrite);
    if (!dest.ok()) return fail(summary, dest.error());
    FileChange change{.env = env, .path = *dest, .reason = a.reason, .res = {}};
    if (tidewell::Result<void> ok = change.prepare(policy::OpWrite); !ok.ok()) {
      return fail(summary, ok.error());
    }
    if (env.dryRun) return dryRun(summary);
    if (tidewell::Result<void> ok = fsutil::CopyFile(src, *dest); !ok.ok()) {
      ToolResult r = fail(summary, ok.error());
      r.backups = change.res.backups;  // made before the copy failed; it stays
      return r;
    }
    return change.done(summary, fmt::format("copied {} to {}", src, *dest));
  }
};

}  // namespace

std::unique_ptr<Tool> newCopyFileTool() { return std::make_unique<CopyFileTool>(); }

}  // namespace tidewell::tools
