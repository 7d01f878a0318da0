#pragma once

// Compaction's summarizer: the model itself folds old conversation, the journal of events the
// program recorded and the previous summary into one structured summary, a chunk at a time.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "llm/chat.h"
#include "llm/message.h"

namespace tidewell::ctxmgr {

// There is neither an old part of the history nor a previous session to fold in: a no-op for
// callers, never a failure.
inline constexpr Sentinel errNothingToCompact{"nothing to compact"};

// The headings of a summary, in their order.
inline constexpr std::array<std::string_view, 14> RequiredSections = {
    "OBJECTIVE",       "CURRENT_STATE",   "COMPLETED_TASKS",       "PENDING_TASKS",
    "IMPORTANT_FACTS", "SYSTEM_STATE",    "FILES_CHANGED",         "COMMANDS_OF_IMPORTANCE",
    "ERRORS",          "DECISIONS",       "CREDENTIAL_REFERENCES", "HOSTS",
    "SERVICES",        "LESSONS_LEARNED",
};

// A summary that lacks more than this many sections is rejected.
inline constexpr size_t maxMissingSections = 3;

// The system message of every summarizing request.
const std::string& CompressionPrompt();

// The required sections the summary does not name, in their order. A section counts as present
// when the upper-cased summary contains "## NAME", "# NAME" or "NAME:".
std::vector<std::string> MissingSections(std::string_view summary);

// Cuts the text into chunks of at most maxTokens * 3 bytes, at line ends where it can: lines
// keep their line breaks and are packed in order; a line longer than the limit is cut into
// pieces of exactly the limit. An empty or blank text gives no chunks.
std::vector<std::string> chunkText(std::string_view text, int maxTokens);

// Summarizes through the model, one request per chunk of the transcript. Used by one thread at
// a time; the client must outlive it.
struct Compressor {
  llm::Client& client;
  int chunkTokens = 0;      // target size of one transcript chunk (at least 1000 is used)
  int maxOutputTokens = 0;  // output limit of one summarizing request

  // Merges the previous summary, the journal and the transcript into one new summary. Each
  // request carries the summary so far and one chunk; the journal goes with the last chunk.
  // Fails with "compression request <i>/<n> failed: <cause>", "compression output rejected:
  // missing sections <names>" or "compression output truncated by the server
  // (finish_reason=length)". Blocks on the model server; ctx ends it.
  Result<std::string> Compress(const Context& ctx, std::string_view previous,
                               std::string_view journal, std::string_view transcript) const;
};

}  // namespace tidewell::ctxmgr
