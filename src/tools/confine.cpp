// What the exec and shell tools hand the runner besides the command: the kernel confinement of
// guarded mode, and the dry-run test for writing redirections.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fsutil/project_dir.h"
#include "policy/classify.h"
#include "policy/policy.h"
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

// Whether a PATH entry lets a guarded command find a program the model may have put there: an
// empty or relative entry (the working directory, inside PROJECT_ROOT) or one that is inside
// PROJECT_ROOT itself.
bool searchesTheProject(const std::string& entry, const std::filesystem::path& realRoot) {
  if (entry.empty() || entry.front() != '/') return true;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(entry, ec);
  if (ec) return false;  // an entry that cannot be resolved holds nothing to run
  auto [r, e] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
  return r == realRoot.end();
}

// True when path is a directory (not a link to one) with mode 0700 already: what the runner's
// temporary directory is made into, found with one look-up instead of a walk and a chmod.
bool isPrivateDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::optional<std::string> guardedSearchPath(const std::string& root) {
  // One agent has one root and one PATH; the answer is kept for them (found again for others).
  static std::mutex mu;
  static std::string cachedKey;
  static std::optional<std::string> cached;
  const char* env = ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read-only after start-up
  std::string key = root + '\0' + (env != nullptr ? env : "");
  std::lock_guard lock(mu);
  if (key == cachedKey) return cached;
  std::error_code ec;
  std::filesystem::path realRoot = std::filesystem::weakly_canonical(root, ec);
  std::optional<std::string> out;
  if (env != nullptr && !ec) {
    std::vector<std::string> kept;
    bool dropped = false;
    for (std::string& entry : text::Split(env, ':')) {
      if (searchesTheProject(entry, realRoot)) {
        dropped = true;
      } else {
        kept.push_back(std::move(entry));
      }
    }
    // With nothing left, the system's own directories (an empty PATH would mean the working
    // directory).
    if (dropped) {
      out = "PATH=" +
            (kept.empty()
                 ? std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
                 : text::Join(kept, ":"));
    }
  }
  cachedKey = std::move(key);
  cached = out;
  return out;
}

tidewell::Result<std::shared_ptr<const sandbox::Confinement>> confinementFor(
    const Env& env, const policy::Classification* c) {
  if (env.sandbox == nullptr) return std::shared_ptr<const sandbox::Confinement>();
  std::string tmp = tmpDir(env.root);
  std::vector<policy::Risk> risks;
  if (c != nullptr) {
    risks = c->AllRisks();
    // A redirection into a file is checked as a path, not counted as a risk: the command writes.
    if (writesThroughRedirect(*c)) risks.push_back(policy::Risk::Write);
  }
  sandbox::Profile profile = env.sandbox->ProfileFor(c != nullptr ? &risks : nullptr, tmp);
  if (profile.confined) {
    if (env.projectDir != nullptr) {
      // Made from the project's root without following a link in place of .agent or .agent/tmp.
      TIDEWELL_TRY(env.projectDir->MakeDirs(".agent/tmp"));
    } else if (!isPrivateDir(tmp)) {
      std::error_code ec;
      std::filesystem::create_directories(tmp, ec);
      if (ec) return Error::FromErrno(ec.value(), "create " + tmp);
      ::chmod(tmp.c_str(), 0700);
    }
  }
  return env.sandbox->Prepare(profile);
}

tidewell::Result<void> confine(const Env& env, const policy::Classification* c, CommandSpec& spec) {
  TIDEWELL_ASSIGN_OR_RETURN(spec.confinement, confinementFor(env, c));
  // Programs put their temporary files where they may write.
  if (spec.confinement) spec.env.push_back("TMPDIR=" + tmpDir(env.root));
  // A guarded command finds programs only outside PROJECT_ROOT: a bare name must not lead to a
  // file the model wrote (as ./ls would, which the Guard refuses as unknown).
  if (env.policy != nullptr && env.policy->mode == policy::Mode::Guarded) {
    if (std::optional<std::string> path = guardedSearchPath(env.root)) spec.env.push_back(*path);
  }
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
