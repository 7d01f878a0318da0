#pragma once

// Operations of the Agent shared between the files of the agent component.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "llm/message.h"
#include "memory/state.h"
#include "toolcall/parser.h"
#include "tools/tool.h"

namespace tidewell::agent {

// A turn stopped by the loop detector; never shown as an error.
inline constexpr Sentinel errLoopDetected{"loop detected"};

// The outcome of one conversation turn.
struct turnResult {
  std::string final;         // the final answer, trimmed; empty without one
  TaskStatus status;         // set in task mode, and when a limit stops the turn
  int steps = 0;             // model requests made (the limit when it was reached)
  std::string reason;        // why the turn stopped without a final answer
  std::optional<Error> err;  // the turn failed (model server error, interruption)
};

// Counts identical calls with identical results within one turn.
class loopDetector {
 public:
  // Counts this call and its output; returns how often the pair has been seen in this turn.
  int observe(const toolcall::Call& call, std::string_view output);

 private:
  std::map<std::string, int> counts_;  // by SHA-256 of name, arguments and cleaned output
};

// --- conversation loop --------------------------------------------------------------------
turnResult converse(Agent& a, const Context& ctx, std::string_view label, std::string_view text,
                    bool taskMode);
Result<llm::ChatResponse> chat(Agent& a, const Context& ctx, std::string_view label);
llm::ChatRequest request(Agent& a);

struct extracted {
  std::vector<toolcall::Call> calls;
  bool textual = false;
  std::optional<Error> err;  // a malformed text-protocol call
};
// The tool calls of a reply; fills missing native ids and types in the reply itself.
extracted extractCalls(llm::ChatResponse& response);
Result<void> runCalls(Agent& a, const Context& ctx, std::string_view label,
                      const std::vector<toolcall::Call>& calls, bool textual, loopDetector& loops);

std::string describeCall(const toolcall::Call& call);
void sayResult(Agent& a, const tools::Result& result);
std::optional<TaskStatus> parseTaskStatus(std::string_view text);
// The conflict texts of a final answer, in order.
std::vector<std::string> conflictLines(std::string_view text);
void journal(Agent& a, memory::JournalEntry entry);
void journalTool(Agent& a, std::string_view task, std::string_view name,
                 const tools::Result& result);
// Prints the text and a line break to the operator's output.
void say(Agent& a, std::string_view text);

// --- system prompt ------------------------------------------------------------------------
std::string buildSystemPrompt(const Agent& a);
std::string capabilitiesSection(const Agent& a);
void section(std::string& builder, std::string_view title, std::string_view body);
void updateOverhead(Agent& a);
// Rebuilds the prompt when the call changed memoria.md.
void reloadMemory(Agent& a, const tools::Result& result);
// Rebuilds the system prompt and installs it in the context manager.
void refreshPrompt(Agent& a);

// --- session state ------------------------------------------------------------------------
void saveState(Agent& a);
struct previousRendering {
  std::string text;
  bool truncated = false;
};
previousRendering renderPrevious(const std::vector<llm::Message>& msgs, int64_t contextSize);
std::string RenderTranscript(const std::vector<llm::Message>& msgs, size_t toolOutputChars);
// The compact re-encoding (keys sorted) of valid JSON; anything else unchanged.
std::string compactJSON(std::string_view text);

// --- task runner --------------------------------------------------------------------------
void setStatus(Agent& a, const std::string& name, const TaskStatus& status);
void setTaskStatus(Agent& a, const project::Task& task, const TaskStatus& status);
std::string taskMessage(std::string_view name, std::string_view content);
std::string taskHash(std::string_view content);

// --- lifecycle ----------------------------------------------------------------------------
// Aborts start-up: releases the lock, writes the failed-start-up record, returns err.
Error fail(Agent& a, Error err);

}  // namespace tidewell::agent
