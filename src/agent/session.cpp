// The agent's side of contexto.mem: saving it, and rendering the previous session's messages.

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "base/json.h"
#include "base/text.h"
#include "ctxmgr/manager.h"
#include "memory/state.h"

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
      out += fmt::format("[tool result {}]\n{}\n\n", m.name,
                         text::ClipBytesNoting(text::TrimSpace(m.content), toolOutputChars,
                                               " [... ", " bytes omitted]"));
      continue;
    }
    if (m.role == "user" && text::HasPrefix(m.content, "TOOL_RESULTS")) {
      out += fmt::format("[tool results]\n{}\n\n",
                         text::ClipBytesNoting(text::TrimSpace(m.content), 2 * toolOutputChars,
                                               " [... ", " bytes omitted]"));
      continue;
    }
    std::string_view content = text::TrimSpace(m.content);
    if (!content.empty()) out += fmt::format("[{}]\n{}\n\n", m.role, content);
    for (const llm::ToolCall& c : m.toolCalls) {
      out += fmt::format("[{} calls tool {}] {}\n\n", m.role, c.function.name,
                         text::ClipBytesNoting(text::TrimSpace(compactJSON(c.function.arguments)),
                                               1000, " [... ", " bytes omitted]"));
    }
  }
  return out;
}

PreviousRendering renderPrevious(const std::vector<llm::Message>& msgs, int64_t contextSize) {
  std::string text = RenderTranscript(msgs, 800);
  size_t limit = contextSize < 1 ? 24000 : static_cast<size_t>(contextSize * 20 / 100 * 3);
  if (text.size() <= limit) return {std::move(text), false};
  return {"[... earlier messages omitted ...]\n" + text.substr(text.size() - limit), true};
}

// The messages contexto.mem keeps: the last maxRecentMessages of the previous session's and this
// one's, each copied once (only the history's last ones are taken, and moved, not copied again).
std::vector<llm::Message> recentMessages(const Session& s) {
  std::vector<llm::Message> history = s.history->Tail(memory::maxRecentMessages);
  size_t total = s.prevRecent.size() + history.size();
  size_t skip = total > memory::maxRecentMessages ? total - memory::maxRecentMessages : 0;
  std::vector<llm::Message> recent;
  recent.reserve(total - skip);
  for (size_t i = skip; i < s.prevRecent.size(); ++i) recent.push_back(s.prevRecent[i]);
  size_t fromHistory = skip > s.prevRecent.size() ? skip - s.prevRecent.size() : 0;
  for (size_t i = fromHistory; i < history.size(); ++i) recent.push_back(std::move(history[i]));
  return recent;
}

void saveState(Session& s) {
  if (!s.history || !s.project) return;
  s.state.recent = recentMessages(s);
  audit::Logger* log = s.log.get();
  s.saveCache.Under(log->CurrentReplacer());
  Result<void> saved = s.state.Save(
      s.project->Dir(), "contexto.mem", [log](std::string_view t) { return log->Redact(t); },
      timeutil::WallClock::now(), s.saveCache);
  if (!saved.ok()) s.log->Warnf("could not save contexto.mem: {}", saved.error().Message());
  // Rebuilt from the history at every save: kept between saves it would be a second copy of the
  // conversation.
  s.state.recent = {};
}

void journal(Session& s, memory::JournalEntry entry) {
  entry.text = s.log->Redact(entry.text);
  s.state.AddJournal(std::move(entry));
}

void say(Session& s, std::string_view text) {
  if (s.opts.out == nullptr) return;
  // The operator's screen may be recorded or shared: it gets the masked forms too.
  *s.opts.out << s.log->Redact(text) << '\n';
  s.opts.out->flush();
}

}  // namespace tidewell::agent
