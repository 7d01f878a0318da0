#include "tools/shell.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.h"
#include "policy/guard.h"
#include "sandbox/sandbox.h"
#include "tools/runner_internal.h"
#include "tools/secrets.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

// Longest display form of a script in summaries.
constexpr size_t displayLimit = 300;

struct ShellArgs {
  std::string script;
  std::string cwd;
  int64_t timeoutSeconds = 0;

  ArgFields fields() {
    return {{"script", &script}, {"cwd", &cwd}, {"timeout_seconds", &timeoutSeconds}};
  }
};

// bash as a login shell, so the operator's profile (PATH and the like) applies; plain sh where
// the machine has no bash.
std::pair<std::string, std::string> interpreter() {
  if (lookPath("bash")) return {"bash", "-lc"};
  return {"sh", "-c"};
}

// "sh: " and the script on one line ("; " for each newline), cut at 300 bytes.
std::string shellSummary(std::string_view script) {
  return "sh: " + clip(text::ReplaceAll(script, "\n", "; "), displayLimit);
}

// The run's answer shows the whole script as the model sent it (placeholders, not values)
// instead of the one-line summary, and the audit keeps that script alone.
void showScript(ToolResult& r, std::string_view summary, std::string_view script) {
  std::string header = fmt::format("command: {}", summary);
  if (size_t at = r.output.find(header); at != std::string::npos) {
    r.output.replace(at, header.size(), fmt::format("script:\n{}", script));
  }
  r.audit = {{"command", std::string(script)}};
}

class ShellTool : public Tool {
 public:
  std::string Description() const override {
    return "Run a shell expression with bash -lc (pipes, redirections, &&, loops). Use exec "
           "instead for single programs. Every command in the script is checked against the "
           "policy.";
  }
  std::string Name() const override { return "shell"; }
  json Schema() const override {
    return obj(
        {
            {"script", str("shell script, e.g. \"journalctl -u nginx -n 100 | grep -i error\"")},
            {"cwd", str("working directory (default PROJECT_ROOT)")},
            {"timeout_seconds", num("timeout in seconds (default from policy, max 7200)")},
        },
        "script");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    ShellArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("shell", d.error());
    if (env.guard == nullptr) return fail("shell", Error::Msg("no policy guard: nothing may run"));
    if (text::TrimSpace(a.script).empty()) return fail("shell", Error::Msg("script is required"));
    // The whole script is checked before any of it runs.
    policy::ToolCheck check = env.guard->CheckShellCall(a.script, a.cwd);
    std::string summary = shellSummary(a.script);
    // A test may switch the analysis off to show what the kernel confinement alone stops.
    bool analysisOff = env.sandbox != nullptr && env.sandbox->analysisOffForTests();
    if (!check.verdict.allowed() &&
        !(analysisOff && policy::IsDenied(check.verdict.status.error()))) {
      return fail(summary, check.verdict.status.error());
    }
    const policy::Classification& c = check.verdict.classification;
    if (env.dryRun && (!c.ReadOnly() || writesThroughRedirect(c))) {
      return dryRun(fmt::format("run shell script in {}: {} (risks: {})", check.cwd, a.script,
                                text::ListText(policy::RiskNames(c.AllRisks()))));
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(check.cwd, ec)) {
      return fail(summary,
                  Error::Msg(fmt::format("working directory {} does not exist", check.cwd)));
    }
    auto [program, option] = interpreter();
    // Secrets reach the script only through its environment, never through its text.
    tidewell::Result<ShellScriptEnv> rewritten = ShellEnv(env.secrets, a.script);
    if (!rewritten.ok()) return fail(summary, rewritten.error());
    CommandSpec spec{.name = program,
                     .args = {option, std::move(rewritten->script)},
                     .dir = check.cwd,
                     .timeout = resolveTimeout(env, a.timeoutSeconds),
                     .tmpDir = tmpDir(env.root),
                     .env = std::move(rewritten->env)};
    if (tidewell::Result<void> confined = confine(env, analysisOff ? nullptr : &c, spec);
        !confined.ok()) {
      return fail(summary, confined.error());
    }
    ToolResult r = runWithRetry(ctx, env, summary, check.cwd, spec);
    showScript(r, summary, a.script);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newShellTool() { return std::make_unique<ShellTool>(); }

}  // namespace tidewell::tools
