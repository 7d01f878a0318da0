#pragma once

// Helpers shared by the tools that change memoria.md.

#include <string>
#include <utility>

#include "memory/memoria.h"
#include "tools/tool.h"

namespace tidewell::tools {

// Records that the call rewrote the knowledge file. The path is the store's own, character for
// character: the agent compares it to decide that the system prompt must show the new content.
inline void markKnowledgeChanged(const Env& env, ToolResult& r) {
  r.filesChanged.push_back(env.memory->Path().string());
}

}  // namespace tidewell::tools
