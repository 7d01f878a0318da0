/*
 * Records an existing script or program in the memory store, so that its path, purpose and usage
 * can be looked up later. Run passes the decoded arguments through a capability check, a read
 * check on the resolved path and a stat, and toolFacts turns them into labelled lines. Upsert then
 * stores these under Herramientas with the tool's name as the key. The tool file itself is neither
 * opened nor run.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "memory/memoria.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/knowledge.h"
#include "tools/knowledge_internal.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct RegisterToolArgs {
  std::string name;
  std::string path;
  std::string description;
  std::string usage;
  std::string language;

  ArgFields fields() {
    return {{"name", &name},
            {"path", &path},
            {"description", &description},
            {"usage", &usage},
            {"language", &language}};
  }
};

// The facts that document the tool; each has a label, so registering it again updates every
// line in place.
std::vector<std::string> toolFacts(const Env& env, const RegisterToolArgs& a,
                                   const std::string& path, const struct stat& st) {
  // The labels before the colons identify the lines on a later update, so renaming one affects
  // entries already stored. Ejecutable is true if any of the owner, group or other execute bits is
  // set: mode 0755 gives true, 0644 false. A false value does not stop the registration.
  std::vector<std::string> facts = {
      "Ruta: " + path,
      "Descripción: " + a.description,
      "Uso: " + a.usage,
      fmt::format("Ejecutable: {}", (st.st_mode & 0111) != 0),
      "Registrada: " + timeutil::RFC3339(now(env)),
  };
  // Language is the one optional argument in the schema; when it is empty the line is left out
  // rather than stored blank.
  if (!a.language.empty()) facts.push_back("Lenguaje: " + a.language);
  return facts;
}

class RegisterToolTool : public Tool {
 public:
  std::string Description() const override {
    return "Document a helper tool you created (script or program, normally in "
           "PROJECT_ROOT/tools/) in memoria.md so it can be reused later instead of rewritten "
           "(§43). Requires ALLOW_SELF_TOOL_CREATION.";
  }
  std::string Name() const override { return "register_tool"; }
  json Schema() const override {
    return obj(
        {
            {"name", str("tool name, e.g. check_cert")},
            {"path", str("path of the tool")},
            {"description", str("what it does and why it exists")},
            {"usage", str("how to run it, e.g. tools/check_cert.sh <host> <port>")},
            {"language", str("Go, Python, Shell, ...")},
        },
        "name", "path", "description", "usage");
  }

  ToolResult Run(const Context& /*ctx*/, const Env& env, std::string_view raw) const override {
    RegisterToolArgs a;
    // Uses the tool's own name because a.name cannot be relied on until decoding has succeeded.
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail(Name(), d.error());
    std::string summary = "register_tool " + a.name;
    if (env.guard == nullptr) return fail(summary, Error::Msg("no policy guard"));
    if (tidewell::Result<void> c = env.guard->CheckCapability(
            "register_tool", {policy::Capability::AllowSelfToolCreation});
        !c.ok()) {
      return fail(summary, c.error());
    }
    std::string path = env.guard->Resolve(a.path, "");
    if (tidewell::Result<void> c = env.guard->CheckPath(policy::OpRead, path); !c.ok()) {
      return fail(summary, c.error());
    }
    // Proves that the path exists before anything is recorded, and supplies the mode bits for
    // toolFacts.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail(summary, Error::FromErrno(errno, "stat " + path).Wrap("tool not found"));
    }
    if (env.memory == nullptr) return fail(summary, Error::Msg("memory store not available"));
    // Placed after all the checks, so a dry run reports the same refusals and missing files as a
    // real one, yet returns before the store is touched.
    if (env.dryRun) return dryRun(fmt::format("register tool {} in memoria.md", a.name));
    tidewell::Result<memory::UpsertResult> u =
        env.memory->Upsert("Herramientas", a.name, toolFacts(env, a, path, st), false);
    if (!u.ok()) return fail(summary, u.error());
    ToolResult r;
    r.ok = true;
    r.summary = summary;
    r.output = "registered in memoria.md under Herramientas/" + a.name;
    // Reached only once Upsert has succeeded; failures and dry runs return earlier and mark
    // nothing as changed.
    markKnowledgeChanged(env, r);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newRegisterToolTool() { return std::make_unique<RegisterToolTool>(); }

}  // namespace tidewell::tools
