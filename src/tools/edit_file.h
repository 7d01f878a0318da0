#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The edit_file tool: replaces an exact text fragment of a file (once, or every occurrence).
std::unique_ptr<Tool> newEditFileTool();

}  // namespace tidewell::tools
