// Compaction on the agent's side: when, what is summarized, and what the session keeps.

#include "agent/compaction.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_internal.h"
#include "base/text.h"
#include "ctxmgr/compressor.h"
#include "ctxmgr/manager.h"

namespace tidewell::agent {
namespace {

// Opens the user message that compact inserts in front of the kept messages. It points to the
// summary in the system prompt, and the text of the current task follows directly after the last
// line break.
constexpr std::string_view kRestatedTask =
    "[El contexto anterior se compactó en CONTEXTO HISTÓRICO del prompt de sistema.]\n\n"
    "TAREA EN CURSO:\n";

}  // namespace

// Shares out the context window in tokens. For 32000 and a summary estimated at 500 tokens: chunk
// is 14400 - 500 - 1500 = 12400, output is 4800 cut to 4096, keep is 8000. An unknown size gets
// fixed values.
CompactionBudgets budgetsFor(int contextSize, std::string_view summary) {
  if (contextSize < 1) return {.chunk = 8000, .output = 2048, .keep = 4000};
  int64_t l = contextSize;
  int64_t chunk = l * 45 / 100 - ctxmgr::EstimateTokens(summary) - 1500;
  int64_t output = std::clamp<int64_t>(l * 15 / 100, 1024, 4096);
  // In a small window the subtraction can fall below zero, so 1500 is the floor: at 4096 the share
  // is 1843, which leaves at most 343 before it is raised.
  return {.chunk = static_cast<int>(std::max<int64_t>(chunk, 1500)),
          .output = static_cast<int>(output),
          .keep = static_cast<int>(l * 25 / 100)};
}

Compactor::Compactor(CompactionCollaborators with, CompactionTarget target, CompactionHooks hooks,
                     std::ostream* out)
    : with_(with), target_(target), hooks_(std::move(hooks)), out_(out) {}

// Divides by the context size, so callers must have ruled out zero; maybeCompact does so before
// its first call.
int64_t Compactor::percent(int64_t tokens) const {
  return tokens * 100 / with_.history.ContextSize();
}

void Compactor::maybeCompact(const Context& ctx, std::string_view label) {
  if (target_.compactPending) {
    // Cleared before the attempt, so earlier sessions are folded in at most once per request for
    // it, whether or not that succeeds.
    target_.compactPending = false;
    target_.prevSession = RenderTranscript(target_.prevRecent, previousToolChars);
    Result<void> folded = compact(ctx, label);
    if (!folded.ok() && !folded.error().Is(ctxmgr::errNothingToCompact)) {
      with_.audit.Warn(fmt::format("{}: compaction of previous sessions failed: {}", label,
                                   folded.error().Message()));
      // The folding failed, so the full transcript is replaced by a rendering made for the context
      // size.
      target_.prevSession = renderPrevious(target_.prevRecent, with_.history.ContextSize()).text;
    }
  }
  int64_t size = with_.history.ContextSize();
  if (size <= 0) return;
  // Read only now, because folding in the previous sessions may already have changed the usage.
  int64_t tokens = with_.history.Usage().tokens;
  int64_t p = percent(tokens);
  if (p < compactAtPercent) return;
  with_.audit.Info(fmt::format("{}: context ~{}% ({}/{} tokens, estimated): compacting", label, p,
                               tokens, size));
  Result<void> done = compact(ctx, label);
  if (!done.ok() && !done.error().Is(ctxmgr::errNothingToCompact)) {
    with_.audit.Warn(
        fmt::format("{}: context compaction failed: {}", label, done.error().Message()));
  }
  // Measured again whether compaction worked or not; eliding tool outputs is the fallback that
  // needs no model request.
  int64_t p2 = percent(with_.history.Usage().tokens);
  if (p2 < elideAtPercent) return;
  int n = with_.history.ElideToolOutputs(1);
  int64_t p3 = percent(with_.history.Usage().tokens);
  with_.audit.Warn(
      fmt::format("{}: context still ~{}% after compaction; elided {} tool outputs (now ~{}%)",
                  label, p2, n, p3));
}

// Gathers the older messages, the previous session and the open journal entries, has them merged
// into the summary, and only then changes the session. Until the summary exists nothing is
// discarded, so a failed request costs no context.
Result<void> Compactor::compact(const Context& ctx, std::string_view label) {
  memory::State& st = target_.state;
  CompactionBudgets budgets = budgetsFor(with_.history.ContextSize(), st.summary);
  ctxmgr::SplitResult split = with_.history.Split(budgets.keep);
  if (!split.ok) {
    // With no messages old enough to split off, a previous session alone is still worth folding
    // in. The live history is then kept whole and none of it is summarized.
    if (target_.prevSession.empty()) return Error::FromSentinel(ctxmgr::errNothingToCompact);
    split.old.clear();
    split.kept = with_.history.History();
  }
  std::string transcript;
  if (!target_.prevSession.empty()) {
    transcript = "[previous session]\n" + target_.prevSession + "\n[current session]\n";
  }
  transcript += RenderTranscript(split.old, oldToolChars);
  std::string journalText = memory::FormatJournal(st.Unsummarized());
  int before = with_.history.Usage().tokens;
  say(fmt::format("  \xE2\x80\xA6 compacting context ({} messages into the historical summary)",
                  split.old.size()));
  // Secrets never reach a summarizing request: everything it carries is redacted first.
  ctxmgr::Compressor compressor{
      .client = with_.client, .chunkTokens = budgets.chunk, .maxOutputTokens = budgets.output};
  Result<std::string> summary =
      compressor.Compress(ctx, with_.audit.Redact(st.summary), with_.audit.Redact(journalText),
                          with_.audit.Redact(transcript));
  if (!summary.ok()) {
    // Marked as not summarized, so the failure becomes part of the journal text of the next
    // compaction.
    journal(memory::JournalKind::Error, label,
            "context compaction failed: " + summary.error().Message(), false);
    return summary.error();
  }
  std::vector<llm::Message> kept = std::move(split.kept);
  // The user's request may have gone into the summary while the answers to it were kept. Restating
  // the task gives the remaining messages a user message to begin with and keeps the task in its
  // exact words.
  if (!kept.empty() && kept.front().role != "user" && !currentTask_.empty()) {
    llm::Message restated{.role = "user", .content = std::string(kRestatedTask) + currentTask_};
    kept.insert(kept.begin(), std::move(restated));
  }
  st.summary = with_.audit.Redact(*summary);
  st.compactions += 1;
  // Before the compaction entry is added: this covers the entries that were just summarized, and
  // the new one carries its own mark.
  st.MarkSummarized();
  st.recent.clear();
  target_.prevSession.clear();
  target_.prevRecent.clear();
  with_.history.Replace(std::move(kept));
  // Called when the new summary and the shortened history are both in place, and before the usage
  // after compaction is measured.
  if (hooks_.promptChanged) hooks_.promptChanged();
  int after = with_.history.Usage().tokens;
  journal(memory::JournalKind::Compaction, label,
          fmt::format("compaction #{}: {} messages summarized, ~{} -> ~{} tokens (estimated)",
                      st.compactions, split.old.size(), before, after),
          true);
  with_.audit.Action({{"task", std::string(label)},
                      {"action", "compaction"},
                      {"result", "ok"},
                      {"messages", std::to_string(split.old.size())},
                      {"tokens_before", std::to_string(before)},
                      {"tokens_after", std::to_string(after)}});
  // Last, so the saved state includes the new summary, the cleared messages and the journal entry
  // above.
  if (hooks_.saveState) hooks_.saveState();
  return {};
}

// Redacts the text itself, so callers can pass error messages as they are.
void Compactor::journal(memory::JournalKind kind, std::string_view label, std::string text,
                        bool summarized) {
  target_.state.AddJournal(memory::JournalEntry{.task = std::string(label),
                                                .kind = kind,
                                                .text = with_.audit.Redact(text),
                                                .summarized = summarized},
                           with_.clock.Now());
}

void Compactor::say(std::string_view text) {
  if (out_ == nullptr) return;
  *out_ << with_.audit.Redact(text) << '\n';
  out_->flush();
}

}  // namespace tidewell::agent
