/*
 * Looks up program names on the machine and reports a path or NOT FOUND for each. Run decodes the
 * names, asks lookPath about them one by one and counts the hits; if one is missing, it adds
 * search commands for the package tools that are installed. The hints come from a fixed table, so
 * a new package tool needs just one more row there.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "tools/knowledge.h"
#include "tools/runner_internal.h"
#include "tools/system_info.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct FindProgramArgs {
  std::vector<std::string> names;

  // The pointers lead into this object, so the list must not outlive it.
  ArgFields fields() { return {{"names", &names}}; }
};

struct PackageHint {
  std::string_view tool;
  std::string_view line;
};

// The package tools that can name the package of a missing program, in the order their hints
// are shown; "<name>" stays literally in the text for the model to fill in.
constexpr PackageHint kPackageHints[] = {
    {"apt-file", "  apt-file search bin/<name>\n"},
    {"apt-cache", "  apt-cache search <name>   (or install apt-file for exact file search)\n"},
    {"dnf", "  dnf provides '*/bin/<name>'\n"},
    {"yum", "  yum provides '*/bin/<name>'\n"},
    {"pacman", "  pacman -F <name>\n"},
    {"zypper", "  zypper search --provides <name>\n"},
    {"apk", "  apk search cmd:<name>\n"},
};

std::string packageHints() {
  std::vector<std::string> tools;
  for (const PackageHint& h : kPackageHints) tools.emplace_back(h.tool);
  // The table is filtered through what is installed, so the model sees only commands it can run.
  std::vector<std::string> installed = available(tools);
  std::string out = "\nTo find the package that provides a missing program:\n";
  // Walking the table again keeps its order, whatever order available returns.
  for (const PackageHint& h : kPackageHints) {
    if (std::find(installed.begin(), installed.end(), h.tool) != installed.end()) out += h.line;
  }
  out += "Prefer distribution packages over upstream builds (§42, §45).\n";
  return out;
}

class FindProgramTool : public Tool {
 public:
  std::string Description() const override {
    return "Check which programs are installed (like command -v) before relying on them, and "
           "suggest how to find the package that provides the missing ones. Read-only.";
  }
  std::string Name() const override { return "find_program"; }
  json Schema() const override {
    return obj({{"names", strList("program names, e.g. [\"nft\",\"dig\",\"gcc\"]")}}, "names");
  }

  ToolResult Run(const Context& /*ctx*/, const Env& /*env*/, std::string_view raw) const override {
    FindProgramArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail(Name(), d.error());
    if (a.names.empty()) return fail(Name(), Error::Msg("names is required"));
    ToolResult r;
    size_t found = 0;
    // Repeated names are looked up and counted again, so gcc given twice yields 2/2 if it is
    // installed.
    for (const std::string& name : a.names) {
      std::optional<std::string> path = lookPath(name);
      if (path) ++found;
      r.output += fmt::format("{}: {}\n", name, path ? *path : "NOT FOUND");
    }
    if (found < a.names.size()) r.output += packageHints();
    // Missing programs are an answer, not a failure; only bad arguments or an empty list fail.
    r.ok = true;
    r.summary = fmt::format("find_program: {}/{} found", found, a.names.size());
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newFindProgramTool() { return std::make_unique<FindProgramTool>(); }

}  // namespace tidewell::tools
