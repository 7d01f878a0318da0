#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The exec tool: runs one program with an explicit argument vector and no shell, after the
// Guard has admitted the whole command.
std::unique_ptr<Tool> newExecTool();

}  // namespace tidewell::tools
