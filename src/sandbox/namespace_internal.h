#pragma once

// Between the probe (sandbox.cpp) and the namespaces it probes for (confine.cpp).

#include <optional>
#include <string>

namespace tidewell::sandbox {

// Whether this non-root process can make the private mount namespace inside an unprivileged user
// namespace of its own: nullopt when it can, else why not ("user.max_user_namespaces is 0", ...).
// Tried in a short-lived child process; the caller is unchanged.
std::optional<std::string> UserNamespaceRefusal();

}  // namespace tidewell::sandbox
