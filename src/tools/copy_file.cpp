/*
 * Copies one regular file on behalf of a tool call: Run decodes the arguments into a Transfer, has
 * the guard check the source path, and leaves the rest to finishTransfer, which gets the actual
 * copy as a callback.
 */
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
    tidewell::Result<Transfer> t = decodeTransfer(env, raw, "copy");
    // Without a decoded Transfer there is no summary yet, so the bare tool name is used. Later
    // failures report t->summary.
    if (!t.ok()) return fail("copy_file", t.error());
    // Reading src needs its own policy check, made before finishTransfer gets the callback that
    // opens the file.
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, t->src); !ok.ok()) {
      return fail(t->summary, ok.error());
    }
    return finishTransfer(env, *t, "copied", [](const std::string& src, const std::string& dest) {
      return fsutil::CopyFile(src, dest);
    });
  }
};

}  // namespace

std::unique_ptr<Tool> newCopyFileTool() { return std::make_unique<CopyFileTool>(); }

}  // namespace tidewell::tools
