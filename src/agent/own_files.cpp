/*
 * Opens the project's agent.log and hands its descriptor to a Logger, and at start-up clears
 * leftover temporary files through a Session that must already have its project and log set.
 */
#include "agent/own_files.h"

#include <fcntl.h>

#include <filesystem>
#include <vector>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "project/project.h"

namespace tidewell::agent {

Result<std::unique_ptr<audit::Logger>> openAuditLog(const project::Project& p,
                                                    std::ostream& console, bool verbose) {
  std::filesystem::path path = p.Path("agent.log");
  // Opened by bare name through the project directory; path serves the error text and the logger.
  Result<UniqueFd> file = p.Dir().OpenFile("agent.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file.ok()) return file.error().Wrap("failed to open audit log " + path.string());
  return audit::Logger::WithFile(console, std::move(file).value(), path, verbose);
}

void removeLeftovers(Session& s) {
  Result<std::vector<std::filesystem::path>> removed = s.project->RemoveLeftovers();
  if (!removed.ok()) {
    s.log->Warnf("could not remove temporary files of an interrupted run: {}",
                 removed.error().Message());
    // Returning here keeps the loop from dereferencing a failed result.
    return;
  }
  for (const std::filesystem::path& path : *removed) {
    s.log->Infof("removed {}, left by an interrupted run", path.string());
  }
}

}  // namespace tidewell::agent
