#pragma once

#include <memory>

#include "tools/tool.h"

namespace tidewell::tools {

// The ask_secret tool: asks the operator (through Env::prompt) for a secret, stores it in
// Env::secrets and answers with its placeholder; the model never sees the value.
std::unique_ptr<Tool> newAskSecretTool();

}  // namespace tidewell::tools
