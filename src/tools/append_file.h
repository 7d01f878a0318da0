#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The append_file tool: appends text to a file, creating it when missing.
std::unique_ptr<Tool> newAppendFileTool();

}  // namespace tidewell::tools
