/*
 * Implements the append_file tool as a read of the whole file followed by a write of the whole new
 * content. Run resolves the path and asks the policy guard before it reads anything, joins the old
 * text and the addition in memory, and leaves the change itself to writeContent.
 */
#include "tools/append_file.h"

#include <string>

#include "base/text.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

// The decoder fills these through the pointers in fields(), so the object must outlive the decode
// call.
struct AppendFileArgs {
  std::string path;
  std::string content;
  std::string reason;

  ArgFields fields() { return {{"path", &path}, {"content", &content}, {"reason", &reason}}; }
};

class AppendFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Append text to a file (created if missing). Done atomically with backup like "
           "write_file.";
  }
  std::string Name() const override { return "append_file"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("file path")},
            {"content", str("text to append")},
            {"reason", str("why this change is made (recorded in the audit log)")},
        },
        "path", "content");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    AppendFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("append_file", d.error());
    if (env.guard == nullptr) return fail("append_file", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) {
      return fail("append_file", Error::Msg("path is required"));
    }
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "append " + path;
    // The check comes before the read, so a path that may not be written is not opened either.
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    tidewell::Result<std::string> old = readRegular(path);
    // Only a missing file counts as empty. Any other read error must stop here, or the write would
    // replace existing text with the addition alone.
    if (!old.ok() && !old.error().Is(ErrorKind::NotFound)) return fail(summary, old.error());
    std::string content = old.ok() ? std::move(old).value() : std::string();
    // No line break is added: "a" followed by "b" gives "ab".
    content += a.content;
    return writeContent(ctx, env,
                        {.path = a.path,
                         .data = std::move(content),
                         .createDirs = false,
                         .mode = "",
                         .validate = std::nullopt,
                         .reason = a.reason,
                         .verb = "append"});
  }
};

}  // namespace

std::unique_ptr<Tool> newAppendFileTool() { return std::make_unique<AppendFileTool>(); }

}  // namespace tidewell::tools
