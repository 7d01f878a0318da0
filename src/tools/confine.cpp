// What the exec and shell tools hand the runner besides the command: the kernel confinement of
// guarded mode, and the dry-run test for writing redirections.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "policy/classify.h"
#include "sandbox/sandbox.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

bool isDupTarget(std::string_view target) {
  return target == "-" ||
         (!target.empty() && std::all_of(target.begin(), target.end(),
                                         [](char ch) { return ch >= '0' && ch <= '9'; }));
}

bool writesFile(const policy::Redirect& r) {
  if (!r.Writes()) return false;
  if (!r.op.empty() && r.op.back() == '&' && isDupTarget(r.target)) return false;
  std::string_view t = r.target;
  return t != "/dev/null" && t != "/dev/stdout" && t != "/dev/stderr" && !t.starts_with("/dev/fd/");
}

}  // namespace

tidewell::Result<std::shared_ptr<const sandbox::Confinement>> confinementFor(
    const Env& env, const policy::Classification* c) {
  if (env.sandbox == nullptr) return std::shared_ptr<const sandbox::Confinement>();
  std::string tmp = tmpDir(env.root);
  std::vector<policy::Risk> risks;
  if (c != nullptr) risks = c->AllRisks();
  sandbox::Profile profile = env.sandbox->ProfileFor(c != nullptr ? &risks : nullptr, tmp);
  if (profile.confined) {
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    if (ec) return Error::FromErrno(ec.value(), "create " + tmp);
    ::chmod(tmp.c_str(), 0700);
  }
  return env.sandbox->Prepare(profile);
}

tidewell::Result<void> confine(const Env& env, const policy::Classification* c, CommandSpec& spec) {
  TIDEWELL_ASSIGN_OR_RETURN(spec.confinement, confinementFor(env, c));
  // Programs put their temporary files where they may write.
  if (spec.confinement) spec.env.push_back("TMPDIR=" + tmpDir(env.root));
  return {};
}

bool writesThroughRedirect(const policy::Classification& c) {
  if (c.script) {
    for (const policy::ShellCommand& cmd : c.script->commands) {
      if (std::any_of(cmd.redirects.begin(), cmd.redirects.end(), writesFile)) return true;
    }
  }
  return std::any_of(c.nested.begin(), c.nested.end(), writesThroughRedirect);
}

}  // namespace tidewell::tools
