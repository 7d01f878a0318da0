#pragma once

// The fixture of the file tool tests: a temporary project with a real Guard, logger, secret
// store and registry, and an outside directory next to it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "audit/logger.h"
#include "base/check.h"
#include "base/json.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/secrets.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {

namespace fs = std::filesystem;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

inline policy::Policy policyOf(std::string_view body) {
  tidewell::Result<policy::Policy> p =
      policy::Parse("# Agent\n\n```policy\n" + std::string(body) + "```\n");
  TIDEWELL_CHECK(p.ok(), "test policy must parse");
  return std::move(p).value();
}

// Every regular file below dir, with its content (to show that nothing else was written).
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) {
      files[e.path().string()] = e.is_symlink() ? "<link>" : "<other>";
      continue;
    }
    if (e.path().filename() == "agent.log") continue;
    files[e.path().string()] = ReadFile(e.path());
  }
  return files;
}

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    ASSERT_TRUE(testing::OpenLog(console_, root_, log_, secrets_).ok());
    usePolicy(policy::Default());
  }

  void usePolicy(policy::Policy p) {
    registry_.reset();
    tidewell::Result<void> guard =
        testing::UseGuard(std::move(p), root_, *log_, *secrets_, guard_, env_);
    ASSERT_TRUE(guard.ok()) << guard.error().Message();
    env_.now = [] { return timeutil::TimePoint(std::chrono::seconds(1700000000)); };
    registry_.emplace(NewRegistry(env_));
  }

  ToolResult call(std::string_view tool, const json& args) {
    return registry_->Execute(Context::Background(), "test", tool, EncodeJSON(args));
  }

  TempDir dir_;
  fs::path root_ = dir_.path() / "project";
  fs::path outside_ = dir_.path() / "outside";
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  std::unique_ptr<SecretStore> secrets_;
  std::optional<policy::Guard> guard_;
  Env env_;
  std::optional<Registry> registry_;
};

}  // namespace tidewell::tools
