#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// remember: merges facts into an entry of memoria.md (refusing facts that look like credentials
// unless the call says keeping them is necessary).
std::unique_ptr<Tool> newRememberTool();
// forget: removes an entry, or a whole section, from memoria.md.
std::unique_ptr<Tool> newForgetTool();
// register_tool: documents a program the agent wrote for itself under Herramientas in
// memoria.md (needs ALLOW_SELF_TOOL_CREATION).
std::unique_ptr<Tool> newRegisterToolTool();
// find_program: which programs are installed along PATH, with hints to find missing ones.
std::unique_ptr<Tool> newFindProgramTool();

}  // namespace tidewell::tools
