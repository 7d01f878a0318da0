#pragma once

// Operations of the session shared between the files of the agent component.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "base/error.h"
#include "base/text.h"
#include "llm/chat.h"
#include "llm/message.h"
#include "memory/state.h"
#include "toolcall/parser.h"
#include "tools/tool.h"

namespace tidewell::agent {

// --- clipping ------------------------------------------------------------------------------
// The lengths the agent cuts its texts to, and the two helpers that cut them.
inline constexpr size_t answerClipChars = 500;     // a final answer in the journal
inline constexpr size_t callClipChars = 160;       // a call on the console
inline constexpr size_t summaryClipChars = 200;    // a result summary on the console
inline constexpr size_t journalClipChars = 600;    // a tool's journal text without a diff
inline constexpr size_t journalDiffBytes = 1500;   // a tool's diff in the journal
inline constexpr size_t modelTextClipChars = 200;  // the model's words before its calls
inline constexpr size_t stderrTailLines = 5;       // a failed command's last error lines
inline constexpr size_t stderrLineChars = 160;     // each of them on the console

// Trimmed, line breaks shown as " ⏎ ", cut to n characters followed by "...".
inline std::string clipLine(std::string_view s, size_t n) { return text::ClipLine(s, n); }
// Trimmed; cut to n bytes at a character boundary followed by " [... <count> bytes omitted]".
inline std::string clip(std::string_view t, size_t n) {
  return text::ClipBytesNoting(text::TrimSpace(t), n, " [... ", " bytes omitted]");
}

// --- conversation loop ---------------------------------------------------------------------
struct ExtractedCalls {
  std::vector<toolcall::Call> calls;
  bool textual = false;
  std::optional<Error> err;  // a malformed text-protocol call
};
// The tool calls of a reply; fills missing native ids (with `nanos`, the time of the reply in
// nanoseconds since the epoch) and types in the reply itself.
ExtractedCalls extractCalls(llm::ChatResponse& response, int64_t nanos);

// The console line of a call.
std::string describeCall(const toolcall::Call& call);
// The same with the arguments already parsed (discarded when they are not JSON).
std::string describeCall(const toolcall::Call& call, const json& args);
// The last lines (at most n, blank ones left out) of the standard error in a command's output,
// each clipped and made safe for a terminal; none when the output has no standard error part.
std::vector<std::string> stderrTail(std::string_view output, size_t n);
// The status of the last task-status line; nullopt when there is none.
std::optional<TaskStatus> parseTaskStatus(std::string_view text);
// The conflict texts of a final answer, in order.
std::vector<std::string> conflictLines(std::string_view text);
// The non-empty "reason" values of a tool's audit fields, in order.
std::vector<std::string> auditReasons(const tools::ToolResult& result);
// The compact re-encoding (keys sorted) of valid JSON; anything else unchanged.
std::string compactJSON(std::string_view text);

// --- system prompt -------------------------------------------------------------------------
std::string buildSystemPrompt(const Session& s, ToolMode mode);
std::string capabilitiesSection(const Session& s, ToolMode mode);
void section(std::string& builder, std::string_view title, std::string_view body);
// Sets the context manager's overhead for the mode.
void updateOverhead(Session& s, ToolMode mode);
// Rebuilds the prompt when the call changed memoria.md.
void reloadMemory(Session& s, const tools::ToolResult& result);
// Rebuilds the system prompt for the conversation's tool mode and installs it.
void refreshPrompt(Session& s);

// --- session state -------------------------------------------------------------------------
void saveState(Session& s);
// Redacts the entry's text and adds it to the session state.
void journal(Session& s, memory::JournalEntry entry);
// The previous session's messages as the system prompt shows them: the transcript, or its tail
// after "[... earlier messages omitted ...]\n" beyond a fifth of the context window (then
// truncated is set, and the first request of the run folds the whole into the summary).
struct PreviousRendering {
  std::string text;
  bool truncated = false;
};
PreviousRendering renderPrevious(const std::vector<llm::Message>& msgs, int64_t contextSize);
std::string RenderTranscript(const std::vector<llm::Message>& msgs, size_t toolOutputChars);

// --- task runner ---------------------------------------------------------------------------
void setStatus(Session& s, const std::string& name, TaskStatus status);
void setTaskStatus(Session& s, const project::Task& task, TaskStatus status);
std::string taskMessage(std::string_view name, std::string_view content);
std::string taskHash(std::string_view content);
// Prints the text and a line break to the operator's output, secrets masked.
void say(Session& s, std::string_view text);

// --- start-up ------------------------------------------------------------------------------
// " (did you mean NAME?)" for a misspelt name, or "".
std::string didYouMean(std::string_view name, const std::vector<std::string>& known);
// Before the first task: the model server answers, and MODEL is among the models it lists (when
// it lists any). Fails with a message that begins "init.conf: " and names the cause; returns the
// context's error when ctx ends. Blocks for at most 30 seconds.
Result<void> checkModelServer(Session& s, const Context& ctx);

// --- lifecycle -----------------------------------------------------------------------------
// Aborts start-up: releases the lock, writes the failed-start-up record, returns err.
Error fail(Session& s, Error err);

}  // namespace tidewell::agent
