#pragma once

// Compaction on the agent's side: when the history nears the context window, the model's own
// summary of its older part replaces it, the journal up to then is marked summarized and the
// recent part goes on unchanged; the previous run's long tail is folded in the same way.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation.h"
#include "base/context.h"
#include "base/result.h"
#include "llm/chat.h"
#include "llm/message.h"
#include "memory/state.h"

namespace tidewell::ctxmgr {
class Manager;
}

namespace tidewell::agent {

// Compaction starts before a request at this share of the context window (percent)...
inline constexpr int64_t compactAtPercent = 80;
// ...and when the history is still this large afterwards, old tool outputs are elided.
inline constexpr int64_t elideAtPercent = 95;

// The texts a compaction sends to the model: tool outputs of the old part are clipped to
// this many bytes, those of the previous run's messages to previousToolChars.
inline constexpr size_t oldToolChars = 1500;
inline constexpr size_t previousToolChars = 800;

// The budgets of one compaction, in tokens.
struct CompactionBudgets {
  int chunk = 0;   // one transcript chunk
  int output = 0;  // one summarizing request's output
  int keep = 0;    // the recent part that stays
};

// The budgets for a context window of contextSize tokens (0: unknown) and the current summary.
CompactionBudgets budgetsFor(int contextSize, std::string_view summary);

// The parts of the session that compaction reads and changes besides the history; each must
// outlive the compactor.
struct CompactionTarget {
  memory::State& state;                   // summary, compaction count, journal
  std::string& prevSession;               // the previous run's messages as the prompt shows them
  std::vector<llm::Message>& prevRecent;  // those messages as loaded, not yet folded in
  bool& compactPending;                   // the previous run's messages were too long to show whole
};

// What a compaction tells the session. Either may be empty.
struct CompactionHooks {
  std::function<void()> promptChanged{};  // the summary changed: rebuild the system prompt
  std::function<void()> saveState{};      // write contexto.mem
};

// The collaborators of a compactor; each must outlive it.
struct CompactionCollaborators {
  llm::Client& client;       // the model that writes the summary
  ctxmgr::Manager& history;  // system prompt and history
  AuditSink& audit;          // log lines, action records, redaction
  const Clock& clock;        // journal stamps
};

// Keeps one conversation inside the context window. Used by the conversation's thread only.
class Compactor {
 public:
  Compactor(CompactionCollaborators with, CompactionTarget target, CompactionHooks hooks,
            std::ostream* out);

  // The text of the turn in progress, restated at the head of a compacted history.
  void setCurrentTask(std::string task) { currentTask_ = std::move(task); }

  // Before every request: folds a pending previous session in; compacts at 80 % of the context
  // window; elides every tool output but the last when still at 95 % afterwards. Failures are
  // logged, never returned: the request goes ahead. Blocks on the model server.
  void maybeCompact(const Context& ctx, std::string_view label);

  // One compaction: the old part of the history (and the previous session's messages, when
  // they are still shown) is summarized by the model and replaced by the summary. Fails with
  // ctxmgr::errNothingToCompact when there is nothing to summarize, or with the summarizer's
  // failure; either way nothing has changed but a journal entry. Blocks on the model server.
  Result<void> compact(const Context& ctx, std::string_view label);

 private:
  // The calibrated estimate as a share of the context window, in percent.
  int64_t percent(int64_t tokens) const;
  void journal(memory::JournalKind kind, std::string_view label, std::string text, bool summarized);
  void say(std::string_view text);

  CompactionCollaborators with_;
  CompactionTarget target_;
  CompactionHooks hooks_;
  std::ostream* out_;
  std::string currentTask_;
};

}  // namespace tidewell::agent
