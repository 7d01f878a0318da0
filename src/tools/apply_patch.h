#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The apply_patch tool: applies a unified diff to one or more files, all or nothing, with the
// patch and the contents before it archived under .agent/patches.
std::unique_ptr<Tool> newApplyPatchTool();

}  // namespace tidewell::tools
