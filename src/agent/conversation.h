#pragma once

// One conversation turn and what it needs: the model, the history, the tools, the audit trail
// and the clock, each behind a narrow interface so the loop runs in unit tests with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/console.h"
#include "audit/field.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "llm/chat.h"
#include "llm/message.h"
#include "memory/state.h"
#include "toolcall/parser.h"
#include "tools/registry.h"

namespace tidewell::ctxmgr {
class Manager;
}

namespace tidewell::agent {

class Compactor;

// A turn stopped by the loop detector; never shown as an error.
inline constexpr Sentinel errLoopDetected{"loop detected"};

// The loop detector warns at this many identical call-and-result pairs in one turn...
inline constexpr int loopWarnAt = 3;
// ...and stops the turn at this many.
inline constexpr int loopStopAt = 5;

// Where a turn's records go: the audit log's action records, warnings and debug lines, and the
// masking of every registered secret.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // One action record: its key/value pairs in order.
  virtual void Action(const std::vector<audit::Field>& fields) = 0;
  virtual void Info(std::string_view line) = 0;
  virtual void Warn(std::string_view line) = 0;
  // Debug lines are written only when this is true; callers skip their formatting otherwise.
  virtual bool DebugEnabled() const = 0;
  virtual void Debug(std::string_view line) = 0;
  // The text with every registered secret replaced by its mask.
  virtual std::string Redact(std::string_view text) = 0;
  // Stands for the secrets registered so far: equal tokens mean that Redact masks the same
  // secrets, so texts redacted under a token are current while it stays (null before the first
  // secret, while Redact changes nothing). Registering a secret gives a new token.
  virtual std::shared_ptr<const void> RedactionState() = 0;
};

// The audit logger as a sink.
class LoggerSink : public AuditSink {
 public:
  explicit LoggerSink(audit::Logger& log) : log_(&log) {}
  void Action(const std::vector<audit::Field>& fields) override;
  void Info(std::string_view line) override;
  void Warn(std::string_view line) override;
  bool DebugEnabled() const override { return debug_; }
  void Debug(std::string_view line) override;
  std::string Redact(std::string_view text) override;
  std::shared_ptr<const void> RedactionState() override;
  void SetDebug(bool on) { debug_ = on; }

 private:
  audit::Logger* log_;
  bool debug_ = false;
};

// The time of the wall (journal stamps, call ids) and of a steady clock (elapsed times).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual timeutil::TimePoint Now() const = 0;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The system's clocks.
class SystemClock : public Clock {
 public:
  timeutil::TimePoint Now() const override { return timeutil::WallClock::now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

// The outcome of one conversation turn.
struct TurnResult {
  std::string final;                 // the final answer, trimmed; empty without one
  std::optional<TaskStatus> status;  // set in task mode, and when a limit stops the turn
  int steps = 0;                     // model requests made (the limit when it was reached)
  std::string reason;                // why the turn stopped without a final answer
  std::optional<Error> err;          // the turn failed (model server error, interruption)
};

// Counts identical calls with identical results within one turn.
class LoopDetector {
 public:
  // Counts this call and its output; returns how often the pair has been seen in this turn.
  int observe(const toolcall::Call& call, std::string_view output);
  // The same with the call's arguments already parsed (discarded when they are not JSON).
  int observe(const toolcall::Call& call, const json& args, std::string_view output);

 private:
  std::map<std::string, int> counts_;  // by SHA-256 of name, arguments and cleaned output
};

// The collaborators of a conversation; each must outlive it.
struct Collaborators {
  llm::Client& client;           // the model
  ctxmgr::Manager& history;      // system prompt and history
  const tools::Executor& tools;  // runs the calls
  AuditSink& audit;              // action records, warnings, redaction
  const Clock& clock;
  // Compacts the history before requests and after an overflow reply; without one, an
  // overflow is answered by eliding old tool outputs only.
  Compactor* compactor = nullptr;
};

// What a conversation tells the session it runs in. Any of them may be empty.
struct SessionHooks {
  // The tool mode changed (native to text): rebuild the system prompt and the overhead.
  std::function<void(ToolMode)> toolModeChanged{};
  // A call was executed (memoria.md may have changed).
  std::function<void(const tools::ToolResult&)> toolRan{};
  // A journal entry, already redacted and stamped.
  std::function<void(memory::JournalEntry)> journal{};
  // A turn ended: save the session state.
  std::function<void()> turnEnded{};
};

struct ConversationOptions {
  int maxSteps = 0;  // model requests per turn
  ToolMode toolMode = ToolMode::Native;
  bool textFallback = false;    // switch to the text protocol when tools are refused
  std::ostream* out = nullptr;  // the operator's output; none: nothing is printed
  Console* console = nullptr;   // the terminal's waiting line and colour; none: neither
};

// The conversation loop on one history. Used by one thread at a time.
class Conversation {
 public:
  Conversation(Collaborators with, ConversationOptions options, SessionHooks hooks);

  // Runs one turn: the text as a user message, then model requests and tool executions until a
  // final answer, the step limit or the loop detector ends it. A failure of the model server or
  // an interruption is the result's err (the turn's status FAILED); limits are not errors.
  // Journals the turn's end and calls turnEnded on every way out. Blocks for the whole turn.
  TurnResult converse(const Context& ctx, std::string_view label, std::string_view text,
                      bool taskMode);

  ToolMode toolMode() const { return opts_.toolMode; }

  // The request for the current messages in their wire form, every text of every message
  // (content, tool-call arguments, names and ids) redacted; the tool declarations in native
  // mode. Encodes only the messages that changed since the last request, or all of them after a
  // secret was registered.
  llm::ChatRequest request();

 private:
  struct StepOutcome {
    std::optional<TurnResult> done;  // set when the turn ends with this step
  };
  struct TurnState {
    std::string_view label;
    int mark = 0;
    bool taskMode = false;
    bool reminded = false;
    LoopDetector loops;
  };

  StepOutcome step(const Context& ctx, TurnState& turn, int n);
  std::optional<TurnResult> finishTask(TurnState& turn, std::string final, int n);
  Result<llm::ChatResponse> chat(const Context& ctx, std::string_view label);
  Result<llm::ChatResponse> send(const Context& ctx);
  void switchToText(const Error& cause);
  Result<void> runCalls(const Context& ctx, TurnState& turn,
                        const std::vector<toolcall::Call>& calls, bool textual);
  struct CallOutcome {
    std::string text;   // what the model receives
    bool stop = false;  // the loop detector stops the turn
  };
  CallOutcome executeCall(const Context& ctx, TurnState& turn, const toolcall::Call& call);
  void closeTurn(std::string_view label, const TurnResult& r);
  void journal(memory::JournalEntry entry);
  void journalTool(std::string_view task, std::string_view name, const tools::ToolResult& result);
  void sayResult(const tools::ToolResult& result);
  // The model's words before its calls, on one clipped line.
  void sayModelText(std::string_view content, bool textual);
  void say(std::string_view text);
  void say(std::string_view text, Tone tone);

  // A message whose encoding is not kept (a large one) has this as its known revision, which
  // no message ever has.
  static constexpr uint64_t notKept = UINT64_MAX;
  std::shared_ptr<const std::string> encodedTools();

  Collaborators with_;
  ConversationOptions opts_;
  SessionHooks hooks_;
  // The wire form of the conversation as last sent, by position (the system message first):
  // the encodings of its first messages joined by commas, so that a request copies the part that
  // did not change in one piece, and from the first message whose encoding is not kept on, one
  // text per message (null: not kept). Each kept text stays while the message's revision does.
  std::string joined_;
  std::vector<size_t> joinedEnds_;  // where each joined message's encoding ends in joined_
  std::vector<std::shared_ptr<const std::string>> rest_;
  std::vector<uint64_t> known_;               // each message's revision as encoded, or notKept
  std::shared_ptr<const void> encodedUnder_;  // the redaction state they were made under
  std::shared_ptr<const std::string> tools_;  // the declarations' JSON list, once encoded
};

}  // namespace tidewell::agent
