#pragma once

// What is sent to the model: the system prompt and the conversation after it, with token
// estimates (a third of a byte count; no tokenizer) calibrated by the prompt-token counts the
// server reports, and the edits that keep the conversation inside the context window.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "llm/chat.h"
#include "llm/message.h"

namespace tidewell::ctxmgr {

// The content that replaces an elided tool result.
inline constexpr std::string_view elisionMarker =
    "[tool output elided to save context; run the tool again if you need it]";

// (byte length + 2) / 3: a third of the length rounded up.
int EstimateTokens(std::string_view s);
// The sum over the messages of EstimateTokens(content) + 4, plus, per tool call,
// EstimateTokens(function name) + EstimateTokens(arguments). Role, name and call id are free.
int EstimateMessages(const std::vector<llm::Message>& msgs);
// A "tool" message, or a "user" message whose content begins "TOOL_RESULTS" (the text-protocol
// form of tool results).
bool IsToolResult(const llm::Message& m);

// The calibrated size of a request; calibrated is false until the server reported usage.
struct UsageEstimate {
  int tokens = 0;
  bool calibrated = false;
};

// A proposed cut of the history: old is summarized, kept stays. ok is false when the history
// has no cut point.
struct SplitResult {
  std::vector<llm::Message> old{};
  std::vector<llm::Message> kept{};
  bool ok = false;
};

// The system prompt and the history, guarded by one lock: every operation holds it for its
// whole duration, so any thread may call any of them. Lists returned are the caller's own.
// Nothing here blocks beyond the lock, and nothing fails.
class Manager {
 public:
  // A manager with this prompt and context size (0: unknown), an empty history, no overhead and
  // no calibration.
  Manager(std::string systemPrompt, int contextSize);

  void SetSystem(std::string systemPrompt);
  // Appends to the history.
  void Add(llm::Message message);
  void Add(std::vector<llm::Message> messages);
  // A "system" message with the prompt (present also when the prompt is empty), then the history.
  std::vector<llm::Message> Messages() const;
  // The history without the system message.
  std::vector<llm::Message> History() const;
  // The last n history messages (all of them when there are fewer).
  std::vector<llm::Message> Tail(size_t n) const;
  // Calls visit with the system message and then every history message, in order, without
  // copying them, each with its revision: a number that changes whenever the message does and
  // is never given to another message, so that a caller may keep what it derives from a message
  // (its encoding) for as long as the revision stays. Holds the lock throughout: visit must not
  // call the manager.
  void Visit(const std::function<void(uint64_t revision, const llm::Message&)>& visit) const;
  // Like Visit, for the messages whose revision is not the one the caller knows: known[i] for
  // message i (the system message is 0, history message k is k + 1), and every message past
  // the end of known. Calls visit with the message's index; returns the number of messages.
  size_t VisitChanged(
      std::span<const uint64_t> known,
      const std::function<void(size_t index, uint64_t revision, const llm::Message&)>& visit) const;
  int Len() const;
  // Keeps the first n history messages; no effect when n < 0 or n >= Len().
  void Truncate(int n);
  void Clear();
  // The history becomes this list.
  void Replace(std::vector<llm::Message> messages);

  // Tokens every request carries besides its messages (the tool declarations in native mode).
  void SetOverhead(int tokens);
  void SetContextSize(int tokens);
  int ContextSize() const;
  // Prompt tokens of the last reply that reported them; 0 before.
  int LastReported() const;

  // EstimateMessages(Messages()) + overhead.
  int RawEstimate() const;
  // The raw estimate times the calibration factor (truncated), once there is one.
  UsageEstimate Usage() const;
  // Learns the factor prompt tokens / sentEstimate, clamped to [0.25, 2.0], from a reply whose
  // request was estimated at sentEstimate. Usage without prompt tokens (or a sentEstimate < 1)
  // changes nothing. Each report replaces the previous factor.
  void RecordUsage(const llm::Usage& usage, int sentEstimate);

  // Replaces the content of every tool result but the last `keep` by elisionMarker (all of
  // them when keep <= 0); role, name and call id stay. Returns the number of messages changed.
  int ElideToolOutputs(int keep);
  // Proposes where compaction cuts: the earliest cut point whose tail (history messages only) is
  // estimated at no more than keepTokens, else the last cut point. Cut points are positions >= 1
  // holding an "assistant" message or a "user" message that is not a tool result, so tool results
  // stay with the call that asked for them. The history is not changed; install with Replace.
  SplitResult Split(int keepTokens) const;

 private:
  struct Fields {
    llm::Message system;  // role "system"
    std::vector<llm::Message> history;
    uint64_t systemRevision = 0;
    std::vector<uint64_t> revisions;  // one per history message
    // The sum of the history messages' estimates, kept as they change, so that an estimate is
    // not a walk over the whole history.
    int64_t historyTokens = 0;
    uint64_t nextRevision = 1;
    int contextSize = 0;
    int overhead = 0;
    double factor = 0;  // 0 until the first usage report, then within [0.25, 2.0]
    int lastReported = 0;
  };
  mutable Guarded<Fields> state_;
};

}  // namespace tidewell::ctxmgr
