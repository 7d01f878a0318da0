#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The diff_files tool: the unified diff between two files, optionally saved under
// .agent/patches.
std::unique_ptr<Tool> newDiffFilesTool();

}  // namespace tidewell::tools
