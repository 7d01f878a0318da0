#pragma once

// The set-up the tool tests share, as start-up builds it: the audit logger of a test project with
// its secret store, and the Guard of a policy with the tool environment pointing at them.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "audit/logger.h"
#include "base/result.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/secrets.h"
#include "tools/tool.h"

namespace tidewell::tools::testing {

// The logger of the project at root into log (console lines to console, root/agent.log, verbose,
// so that debug lines are written too) and a secret store registering with it into secrets.
// Fails as Logger::New fails.
inline Result<void> OpenLog(std::ostream& console, const std::filesystem::path& root,
                            std::unique_ptr<audit::Logger>& log,
                            std::unique_ptr<SecretStore>& secrets) {
  TIDEWELL_ASSIGN_OR_RETURN(log, audit::Logger::New(console, root / "agent.log", true));
  secrets = std::make_unique<SecretStore>(log.get());
  return {};
}

// The Guard of policy for the project at root (instruction file agent.md) into guard, and env
// pointed at it, its policy, log, root and secrets; the other fields of env stay. Fails as
// NewGuard fails, leaving guard and env as they were.
inline Result<void> UseGuard(policy::Policy policy, const std::filesystem::path& root,
                             audit::Logger& log, SecretStore& secrets,
                             std::optional<policy::Guard>& guard, Env& env) {
  TIDEWELL_ASSIGN_OR_RETURN(policy::Guard made,
                            policy::NewGuard(std::move(policy), root.string(), "agent.md"));
  guard.emplace(std::move(made));
  env.guard = &*guard;
  env.policy = &guard->policy();
  env.log = &log;
  env.root = root.string();
  env.secrets = &secrets;
  return {};
}

}  // namespace tidewell::tools::testing
