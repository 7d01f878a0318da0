#pragma once

// The set-up the tool tests share, as start-up builds it: the audit logger of a test project with
// its secret store, the Guard of a policy with the tool environment pointing at them, and the
// fixture of a temporary project with all of these and the registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "audit/logger.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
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

// A temporary project (dir_/project) with its logger and secret store, and once usePolicy has
// run, its Guard, the tool environment and the registry. A fixture built on this one calls
// SetUp first (ASSERT_NO_FATAL_FAILURE), sets what else its tools need, then calls usePolicy.
class ToolProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(OpenLog(console_, root_, log_, secrets_).ok());
  }

  // The Guard of p and a new registry on it.
  void usePolicy(policy::Policy p) {
    registry_.reset();
    Result<void> guard = UseGuard(std::move(p), root_, *log_, *secrets_, guard_, env_);
    ASSERT_TRUE(guard.ok()) << guard.error().Message();
    registry_.emplace(NewRegistry(env_));
  }

  ToolResult call(std::string_view tool, const json& args) {
    return registry_->Execute(Context::Background(), "test", tool, EncodeJSON(args));
  }

  std::string agentLog() const { return tidewell::testing::ReadFile(root_ / "agent.log"); }

  tidewell::testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "project";
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  std::unique_ptr<SecretStore> secrets_;
  std::optional<policy::Guard> guard_;
  Env env_;
  std::optional<Registry> registry_;
};

}  // namespace tidewell::tools::testing
