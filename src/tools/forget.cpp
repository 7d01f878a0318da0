/*
 * Removes an entry, or a whole section, from the memory store. Run decodes the arguments, checks
 * that a store exists and stops there in a dry run; otherwise the store does the removal, and a
 * real change is marked and audited.
 */
#include <fmt/format.h>

#include "memory/memoria.h"
#include "tools/knowledge.h"
#include "tools/knowledge_internal.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct ForgetArgs {
  std::string section;
  std::string entry;
  std::string reason;

  ArgFields fields() { return {{"section", &section}, {"entry", &entry}, {"reason", &reason}}; }
};

class ForgetTool : public Tool {
 public:
  std::string Description() const override {
    return "Remove an obsolete or wrong entry from memoria.md (or a whole section if entry is "
           "empty).";
  }
  std::string Name() const override { return "forget"; }
  json Schema() const override {
    return obj(
        {
            {"section", str("section name")},
            {"entry", str("entry name; empty removes the whole section")},
            {"reason", str("why it is no longer valid (audit log)")},
        },
        "section");
  }

  ToolResult Run(const Context& /*ctx*/, const Env& env, std::string_view raw) const override {
    ForgetArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail(Name(), d.error());
    if (env.memory == nullptr) return fail(Name(), Error::Msg("memory store not available"));
    // With an empty entry the text ends in the slash, as in "forget network/".
    std::string summary = fmt::format("forget {}/{}", a.section, a.entry);
    // This has to come before Forget, which changes the store; a dry run therefore doesn't tell
    // whether the entry exists.
    if (env.dryRun) return dryRun(summary);
    tidewell::Result<bool> removed = env.memory->Forget(a.section, a.entry);
    if (!removed.ok()) return fail(summary, removed.error());
    ToolResult r;
    r.ok = true;
    // Nothing matched: still a success, but without the change mark and the audited reason.
    if (!*removed) {
      r.output = "not found; nothing removed";
      r.summary = summary + " (not found)";
      return r;
    }
    r.output = "removed";
    r.summary = summary;
    markKnowledgeChanged(env, r);
    addAudit(r, "reason", a.reason);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newForgetTool() { return std::make_unique<ForgetTool>(); }

}  // namespace tidewell::tools
