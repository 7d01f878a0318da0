/*
 * Runs one program from an argument vector, without a shell. The Guard judges the call first; a
 * refusal normally ends it, and so does a dry run of anything that may write. Only then are
 * secrets expanded, the command confined and the result handed to runWithRetry. The text shown in
 * messages is built from the Guard's vector before secrets are expanded, so it holds the
 * placeholders and not the values.
 */
#include "tools/exec.h"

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

struct ExecArgs {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  // Stays 0 when the call names no timeout; resolveTimeout works out the limit.
  int64_t timeoutSeconds = 0;

  ArgFields fields() {
    return {{"command", &command},
            {"args", &args},
            {"cwd", &cwd},
            {"timeout_seconds", &timeoutSeconds}};
  }
};

// The arguments with their secret placeholders replaced; the first unknown secret fails.
tidewell::Result<std::vector<std::string>> expandArgs(const SecretStore* secrets,
                                                      const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // Returns the error from this function at once, so a partly expanded vector never gets out.
    TIDEWELL_ASSIGN_OR_RETURN(std::string expanded, Expand(secrets, arg));
    out.push_back(std::move(expanded));
  }
  return out;
}

class ExecTool : public Tool {
 public:
  std::string Description() const override {
    return "Run a program directly (no shell): command + args. Preferred over shell when no "
           "pipes/redirections are needed. Output: exit_code, stdout, stderr.";
  }
  std::string Name() const override { return "exec"; }
  json Schema() const override {
    return obj(
        {
            {"command", str("program name or path, e.g. systemctl")},
            {"args", strList("arguments, one per element, e.g. [\"status\",\"nginx\"]")},
            {"cwd", str("working directory (default PROJECT_ROOT)")},
            {"timeout_seconds", num("timeout in seconds (default from policy, max 7200)")},
        },
        "command");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    ExecArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("exec", d.error());
    if (env.guard == nullptr) return fail("exec", Error::Msg("no policy guard: nothing may run"));
    if (text::TrimSpace(a.command).empty()) return fail("exec", Error::Msg("command is required"));
    // The Guard builds the working directory and the vector (placeholders still in place), so
    // what it admits is exactly what runs.
    policy::ToolCheck check = env.guard->CheckExecCall(a.command, a.args, a.cwd);
    std::string display = quoteArgv(check.argv);
    // A test may switch the analysis off to show what the kernel confinement alone stops.
    bool analysisOff = env.sandbox != nullptr && env.sandbox->analysisOffForTests();
    // With the analysis off only denials are passed over; any other error from the check still
    // ends the call.
    if (!check.verdict.allowed() &&
        !(analysisOff && policy::IsDenied(check.verdict.status.error()))) {
      return fail(display, check.verdict.status.error());
    }
    const policy::Classification& c = check.verdict.classification;
    // Being read-only is not enough: in bash -c 'echo x > f' the programs write nothing, but the
    // redirection does. Read-only commands without one run even in a dry run.
    if (env.dryRun && (!c.ReadOnly() || writesThroughRedirect(c))) {
      return dryRun(fmt::format("run in {}: {} (risks: {})", check.cwd, display,
                                text::ListText(policy::RiskNames(c.AllRisks()))));
    }
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a directory that cannot be
    // examined ends up here too.
    if (!std::filesystem::is_directory(check.cwd, ec)) {
      return fail(display,
                  Error::Msg(fmt::format("working directory {} does not exist", check.cwd)));
    }
    // Secrets go in last: the Guard, the display and the audit saw only the placeholders.
    tidewell::Result<std::vector<std::string>> args = expandArgs(env.secrets, a.args);
    if (!args.ok()) return fail(display, args.error());
    // Only the arguments were expanded; the program name goes in as the caller gave it.
    CommandSpec spec{.name = a.command,
                     .args = std::move(args).value(),
                     .dir = check.cwd,
                     .timeout = resolveTimeout(env, a.timeoutSeconds),
                     .tmpDir = tmpDir(env.root),
                     .env = {}};
    // With the analysis off, null is passed in place of the classification. If the confinement
    // cannot be set up, the program does not start at all.
    if (tidewell::Result<void> confined = confine(env, analysisOff ? nullptr : &c, spec);
        !confined.ok()) {
      return fail(display, confined.error());
    }
    return runWithRetry(ctx, env, display, check.cwd, spec);
  }
};

}  // namespace

std::unique_ptr<Tool> newExecTool() { return std::make_unique<ExecTool>(); }

}  // namespace tidewell::tools
