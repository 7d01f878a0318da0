/*
 * Builds the write_file tool, which turns raw JSON arguments into one whole-file write. Run
 * decodes the text into a WriteFileArgs, rejects a blank path or absent content, and hands the
 * rest to writeContent, which does the work on disk and gives the result. The tool object has no
 * fields, so what a call needs lives in its own WriteFileArgs.
 */
#include "tools/write_file.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "tools/file_change.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct WriteFileArgs {
  // Only path and content are required by Run; the other arguments keep their defaults when the
  // caller leaves them out.
  std::string path;
  std::optional<std::string> content;
  std::string mode;
  bool createDirs = false;
  std::optional<ValidateSpec> validate;
  std::string reason;

  // The table holds pointers into this object, so it must be used while the object is alive and
  // has not been moved.
  ArgFields fields() {
    return {{"path", &path},         {"content", &content},
            {"mode", &mode},         {"create_dirs", &createDirs},
            {"validate", &validate}, {"reason", &reason}};
  }
};

class WriteFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Create or fully replace a file atomically (temp file + rename). Existing system "
           "files are backed up first when the policy says so. Prefer edit_file for small "
           "changes to existing files.";
  }
  std::string Name() const override { return "write_file"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("file path")},
            {"content", str("complete new content")},
            {"mode", str("octal permissions for new files, e.g. \"0644\" (existing files keep "
                         "theirs)")},
            {"create_dirs", boolean("create missing parent directories")},
            {"validate", validateSchema()},
            {"reason", str("why this change is made (recorded in the audit log)")},
        },
        "path", "content");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    WriteFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("write_file", d.error());
    if (text::TrimSpace(a.path).empty()) return fail("write_file", Error::Msg("path is required"));
    // The optional tells a missing argument from an empty one: {"path":"a","content":""} passes
    // this check, {"path":"a"} does not.
    if (!a.content) return fail("write_file", Error::Msg("content is required"));
    // Content is moved out of the arguments, so nothing after this call may read a.content.
    return writeContent(ctx, env,
                        {.path = a.path,
                         .data = std::move(*a.content),
                         .createDirs = a.createDirs,
                         .mode = a.mode,
                         .validate = std::move(a.validate),
                         .reason = a.reason,
                         .verb = "write"});
  }
};

}  // namespace

std::unique_ptr<Tool> newWriteFileTool() { return std::make_unique<WriteFileTool>(); }

}  // namespace tidewell::tools
