#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The write_file tool: creates or replaces a whole file atomically.
std::unique_ptr<Tool> newWriteFileTool();

}  // namespace tidewell::tools
