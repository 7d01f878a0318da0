#pragma once

// The program's own files in PROJECT_ROOT at start-up: the audit log opened without following a
// link, and the temporary files of a killed run removed.

#include <memory>
#include <ostream>

#include "base/result.h"

namespace tidewell::audit {
class Logger;
}
namespace tidewell::project {
class Project;
}

namespace tidewell::agent {

struct Session;

// The audit log agent.log of the project, appended to, created with mode 0600 (and given to the
// project's owner when root runs in a user's project); a link in its place is refused. Fails
// with "failed to open audit log <path>: <cause>".
Result<std::unique_ptr<audit::Logger>> openAuditLog(const project::Project& p,
                                                    std::ostream& console, bool verbose);

// Removes what the program's own atomic writes left when a run was killed between writing and
// renaming, logging each file at INFO; a failure is a WARN and start-up goes on. Call it while
// holding the instance lock.
void removeLeftovers(Session& s);

}  // namespace tidewell::agent
