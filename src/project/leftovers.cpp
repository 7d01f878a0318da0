#include <re2/re2.h>

#include <string>
#include <vector>

#include "project/project.h"

namespace tidewell::project {
namespace {

// The files of PROJECT_ROOT that the program replaces atomically.
bool ownRootFile(std::string_view name) { return name == "contexto.mem" || name == "memoria.md"; }

// The run reports under .agent/logs: last-run.json and run-YYYYMMDD-HHMMSS.json.
bool ownLogFile(std::string_view name) {
  static const RE2 runReport(R"(run-[0-9]{8}-[0-9]{6}\.json)");
  return name == "last-run.json" || RE2::FullMatch(name, runReport);
}

}  // namespace

Result<std::vector<std::filesystem::path>> Project::RemoveLeftovers() const {
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<std::filesystem::path> removed,
                            dir_->RemoveTempFiles("", ownRootFile));
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<std::filesystem::path> logs,
                            dir_->RemoveTempFiles(".agent/logs", ownLogFile));
  removed.insert(removed.end(), logs.begin(), logs.end());
  return removed;
}

}  // namespace tidewell::project
