#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The shell tool: runs a script with bash -lc (sh -c where there is no bash), after the Guard
// has admitted every command of it.
std::unique_ptr<Tool> newShellTool();

}  // namespace tidewell::tools
