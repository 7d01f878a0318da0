/*
 * Compares two text files and returns their unified diff, with an option to keep it as a patch
 * file. Run decodes the arguments, resolves both paths through the policy guard, and reads each
 * file with textOf, which applies the read check and refuses binary content. The two texts go to
 * patch::Unified, and its result is both the text to save and the basis of the reply. Saving comes
 * before the reply is shortened, so the stored patch is complete even when the displayed one is
 * cut.
 */
#include "tools/diff_files.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/text.h"
#include "fsutil/fsutil.h"
#include "fsutil/project_dir.h"
#include "patch/patch.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

constexpr size_t diffOutputBytes = 16384;
constexpr int defaultContext = 3;

struct DiffFilesArgs {
  std::string oldPath;
  std::string newPath;
  // Optional, so that an absent value can be told from a given one; Run treats both absent and
  // below 1 as defaultContext.
  std::optional<int64_t> context;
  std::string saveAs;

  ArgFields fields() {
    return {{"old", &oldPath}, {"new", &newPath}, {"context", &context}, {"save_as", &saveAs}};
  }
};

// The content of a file the diff compares: readable by policy and not binary.
tidewell::Result<std::string> textOf(const Env& env, const std::string& path) {
  // The policy check comes before the read, so a refused path is not opened here and its error
  // says nothing about the content.
  TIDEWELL_TRY(env.guard->CheckPath(policy::OpRead, path));
  TIDEWELL_ASSIGN_OR_RETURN(std::string content, readRegular(path));
  if (isBinary(content)) return Error::Msg(path + " is binary");
  return content;
}

class DiffFilesTool : public Tool {
 public:
  std::string Description() const override {
    return "Produce a unified diff between two files (e.g. a backup and the current file) to "
           "document a change exactly or to create your own patch. save_as stores it in "
           ".agent/patches/<name>.patch.";
  }
  std::string Name() const override { return "diff_files"; }
  json Schema() const override {
    return obj(
        {
            {"old", str("original file")},
            {"new", str("modified file")},
            {"context", num("context lines (default 3)")},
            {"save_as", str("optional name to save the diff under .agent/patches/")},
        },
        "old", "new");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // reads two bounded files; nothing waits
    DiffFilesArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("diff_files", d.error());
    if (env.guard == nullptr) return fail("diff_files", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.oldPath).empty() || text::TrimSpace(a.newPath).empty()) {
      return fail("diff_files", Error::Msg("old and new are required"));
    }
    const std::string oldPath = env.guard->Resolve(a.oldPath, "");
    const std::string newPath = env.guard->Resolve(a.newPath, "");
    const std::string summary = fmt::format("diff {} {}", oldPath, newPath);
    tidewell::Result<std::string> before = textOf(env, oldPath);
    if (!before.ok()) return fail(summary, before.error());
    tidewell::Result<std::string> after = textOf(env, newPath);
    if (!after.ok()) return fail(summary, after.error());
    // Zero and negative values fall back to 3, and large ones are capped at 1 << 20 before the
    // cast, so the number fits an int: 5000000 becomes 1048576.
    int context = a.context && *a.context >= 1
                      ? static_cast<int>(std::min<int64_t>(*a.context, 1 << 20))
                      : defaultContext;
    tidewell::Result<std::string> diff = patch::Unified(oldPath, newPath, *before, *after, context);
    if (!diff.ok()) return fail(summary, diff.error());
    ToolResult r;
    r.ok = true;
    // An empty diff returns here, before save_as is looked at, so identical files produce no patch
    // file.
    if (diff->empty()) {
      r.summary = summary + " (identical)";
      r.output = "files are identical";
      return r;
    }
    r.summary = summary;
    std::string out = *diff;
    if (!a.saveAs.empty()) {
      // Only the last path element is kept, so save_as cannot choose another directory:
      // "a/b/fix.patch" becomes "fix" and is stored as .agent/patches/fix.patch. A trailing slash,
      // or ".patch" alone, leaves an empty name and is refused below.
      std::string name = std::filesystem::path(a.saveAs).filename().string();
      if (text::HasSuffix(name, ".patch")) name.resize(name.size() - 6);
      if (name.empty() || name == "." || name == "..") {
        return fail(summary, Error::Msg(fmt::format("save_as {} does not name a file",
                                                    text::Quote(a.saveAs))));
      }
      const std::string dir = env.root + "/.agent/patches";
      const std::string path = dir + "/" + name + ".patch";
      // The name has been checked by now but no directory made, so a dry run reports a bad name
      // and leaves the disk unchanged.
      if (env.dryRun) return dryRun("save diff to " + path);
      if (env.projectDir != nullptr) {
        // Through the project's root: a link in place of .agent or .agent/patches is refused.
        const std::string rel = ".agent/patches/" + name + ".patch";
        if (tidewell::Result<void> ok = env.projectDir->MakeDirs(".agent/patches"); !ok.ok()) {
          return fail(summary, ok.error());
        }
        // Writes *diff rather than out, since out is the reply text that gets a "saved:" line and
        // may be cut.
        if (tidewell::Result<bool> ok = env.projectDir->WriteAtomic(rel, *diff, 0600); !ok.ok()) {
          return fail(summary, ok.error());
        }
      } else {
        if (tidewell::Result<void> ok = makeDirs(dir, 0700); !ok.ok())
          return fail(summary, ok.error());
        if (tidewell::Result<void> ok = fsutil::WriteAtomic(path, *diff, 0600); !ok.ok()) {
          return fail(summary, ok.error());
        }
      }
      r.filesChanged.push_back(path);
      out = "saved: " + path + "\n\n" + out;
    }
    // The limit counts the "saved:" line too, and the notice is added after the cut, so the reply
    // can be slightly longer than diffOutputBytes.
    if (out.size() > diffOutputBytes) {
      out.resize(diffOutputBytes);
      out += "\n[... diff truncated; use save_as and read_file ...]";
    }
    r.output = std::move(out);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newDiffFilesTool() { return std::make_unique<DiffFilesTool>(); }

}  // namespace tidewell::tools
