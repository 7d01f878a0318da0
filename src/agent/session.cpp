// The agent's side of contexto.mem: saving it, and rendering the previous session's messages.

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "base/json.h"
#include "base/text.h"
#include "ctxmgr/manager.h"

namespace tidewell::agent {

std::string compactJSON(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::string(text);
  return EncodeJSON(v);
}

std::string RenderTranscript(const std::vector<llm::Message>& msgs, size_t toolOutputChars) {
  std::string out;
  for (const llm::Message& m : msgs) {
    if (m.role == "tool") {
      out += fmt::format("[tool result {}]\n{}\n\n", m.name, text::ClipBytesNoting(text::TrimSpace(m.content), toolOutputChars, " [... ", " bytes omitted]"));
      continue;
    }
    if (m.role == "user" && text::HasPrefix(m.content, "TOOL_RESULTS")) {
      out += fmt::format("[tool results]\n{}\n\n", text::ClipBytesNoting(text::TrimSpace(m.content), 2 * toolOutputChars, " [... ", " bytes omitted]"));
      continue;
    }
    std::string_view content = text::TrimSpace(m.content);
    if (!content.empty()) out += fmt::format("[{}]\n{}\n\n", m.role, content);
    for (const llm::ToolCall& c : m.toolCalls) {
      out += fmt::format("[{} calls tool {}] {}\n\n", m.role, c.function.name,
                         text::ClipBytesNoting(text::TrimSpace(compactJSON(c.function.arguments)), 1000, " [... ", " bytes omitted]"));
    }
  }
  return out;
}

previousRendering renderPrevious(const std::vector<llm::Message>& msgs, int64_t contextSize) {
  std::string text = RenderTranscript(msgs, 800);
  size_t limit = contextSize < 1 ? 24000 : static_cast<size_t>(contextSize * 20 / 100 * 3);
  if (text.size() <= limit) return {std::move(text), false};
  return {"[... earlier messages omitted ...]\n" + text.substr(text.size() - limit), true};
}

void saveState(Agent& a) {
  if (!a.ctx || !a.project) return;
  std::vector<llm::Message> recent = a.prevRecent;
  std::vector<llm::Message> history = a.ctx->History();
  recent.insert(recent.end(), history.begin(), history.end());
  a.state.recent = std::move(recent);
  audit::Logger* log = a.log.get();
  Result<void> saved = a.state.Save(a.project->Path("contexto.mem"),
                                    [log](std::string_view t) { return log->Redact(t); });
  if (!saved.ok()) a.log->Warnf("could not save contexto.mem: {}", saved.error().Message());
}

}  // namespace tidewell::agent
