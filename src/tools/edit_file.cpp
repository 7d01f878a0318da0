/*
 * Replaces an exact text fragment in an existing text file. A call decodes its arguments, expands
 * secret placeholders, asks the Guard for read access, reads the file and counts the matches; the
 * count decides whether the edit goes ahead. The new content is built whole in memory and handed
 * to writeContent, the one step here that can change the file, so an earlier failure leaves it as
 * it was. The tool keeps no state between calls.
 */
#include "tools/edit_file.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/secrets.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct EditFileArgs {
  std::string path;
  std::string oldString;
  std::string newString;
  bool replaceAll = false;
  std::optional<ValidateSpec> validate;
  std::string reason;

  // The table holds pointers to this object's members, so it is valid only while the object stays
  // where it is.
  ArgFields fields() {
    return {{"path", &path},
            {"old_string", &oldString},
            {"new_string", &newString},
            {"replace_all", &replaceAll},
            {"validate", &validate},
            {"reason", &reason}};
  }
};

// Non-overlapping occurrences of needle (not empty) in haystack.
size_t countOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  // Each search starts behind the last match: "aa" in "aaa" is found at 0, the next search starts
  // at 2, and the result is 1. An empty needle would never move on.
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class EditFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Replace an exact text fragment in an existing file (atomic, with backup and optional "
           "validation). old_string must match exactly once unless replace_all is true.";
  }
  std::string Name() const override { return "edit_file"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("file path")},
            {"old_string", str("exact text to replace, including whitespace")},
            {"new_string", str("replacement text")},
            {"replace_all", boolean("replace every occurrence")},
            {"validate", validateSchema()},
            {"reason", str("why this change is made (recorded in the audit log)")},
        },
        "path", "old_string", "new_string");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    EditFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("edit_file", d.error());
    if (env.guard == nullptr) return fail("edit_file", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("edit_file", Error::Msg("path is required"));
    const std::string path = env.guard->Resolve(a.path, "");
    // Failures are reported under the tool's name until the path is resolved, and under this
    // summary from here on.
    const std::string summary = "edit " + path;
    if (a.oldString.empty()) return fail(summary, Error::Msg("old_string must not be empty"));
    tidewell::Result<std::string> oldString = Expand(env.secrets, a.oldString);
    if (!oldString.ok()) return fail(summary, oldString.error());
    tidewell::Result<std::string> newString = Expand(env.secrets, a.newString);
    if (!newString.ok()) return fail(summary, newString.error());
    // Read access is checked before the file is opened, because the answers below reveal whether
    // and how often a text occurs in it.
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    tidewell::Result<std::string> content = readRegular(path);
    if (!content.ok()) return fail(summary, content.error());
    if (isBinary(*content)) {
      return fail(summary, Error::Msg(fmt::format(
                               "{} is a binary file; edit_file changes text files only", path)));
    }
    size_t count = countOf(*content, *oldString);
    if (count == 0) {
      return fail(summary,
                  Error::Msg("old_string not found; read the file again and copy the exact text"));
    }
    if (count > 1 && !a.replaceAll) {
      return fail(summary,
                  Error::Msg(fmt::format(
                      "old_string found {} times; add more context or set replace_all", count)));
    }
    // Without replace_all the count is exactly 1 here, so find cannot miss; replace would throw on
    // npos.
    std::string edited = a.replaceAll
                             ? text::ReplaceAll(*content, *oldString, *newString)
                             : std::string(*content).replace(content->find(*oldString),
                                                             oldString->size(), *newString);
    // The path goes on as the caller gave it, not in resolved form. No directories are made, since
    // the file was just read.
    ToolResult r = writeContent(ctx, env,
                                {.path = a.path,
                                 .data = std::move(edited),
                                 .createDirs = false,
                                 .mode = "",
                                 .validate = std::move(a.validate),
                                 .reason = a.reason,
                                 .verb = "edit"});
    // A dry run replaced nothing, so it reports no count.
    if (r.ok && !env.dryRun) r.output += fmt::format("\nreplacements: {}", count);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newEditFileTool() { return std::make_unique<EditFileTool>(); }

}  // namespace tidewell::tools
