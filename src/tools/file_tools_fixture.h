#pragma once

// The fixture of the file tool tests: a temporary project with a real Guard, logger, secret
// store and registry, an outside directory next to it and a clock that stands still.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "audit/logger.h"
#include "base/json.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/policy_of.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/secrets.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {

namespace fs = std::filesystem;
using tidewell::testing::PolicyOf;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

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

class FileToolsTest : public testing::ToolProjectTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ToolProjectTest::SetUp());
    fs::create_directories(outside_);
    env_.now = [] { return timeutil::TimePoint(std::chrono::seconds(1700000000)); };
    usePolicy(policy::Default());
  }

  fs::path outside_ = dir_.path() / "outside";
};

}  // namespace tidewell::tools
