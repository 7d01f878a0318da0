#pragma once

// contexto.mem: what one run leaves for the next (the running summary, the compaction count, the
// last conversation messages, the journal of operational events and the outcome of every task
// file). Loading is tolerant: a missing, empty, plain-text or damaged file never stops the
// agent. A State has no lock; it belongs to the agent's working thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timeutil.h"
#include "llm/message.h"

namespace tidewell::fsutil {
class ProjectDir;
}

namespace tidewell::memory {

inline constexpr int64_t StateVersion = 1;
inline constexpr size_t maxRecentMessages = 60;    // messages of Recent kept by a save
inline constexpr size_t maxJournal = 400;          // journal entries kept by a save
inline constexpr size_t maxPersistedChars = 4000;  // bytes of each saved message content
// The largest contexto.mem that is read. A save keeps the file below it (the journal and the
// message contents are bounded above; the oldest recent messages give way when their tool-call
// arguments are large), so a larger file was not written by the program and counts as damaged.
inline constexpr size_t maxStateFileBytes = 16777216;

// Masks secrets in a text (the audit logger's Redact).
using Redactor = std::function<std::string(std::string_view)>;

// What a journal entry records. None is an entry without a kind (written as "").
enum class JournalKind {
  None,
  Session,     // "session start ...", "session end"
  Tool,        // a call that succeeded
  Change,      // a call that changed files
  Denied,      // a call the policy refused
  Error,       // a failed call, or a turn that failed or stopped without an answer
  Answer,      // the final answer of a turn
  Status,      // a task's status changed
  Conflict,    // a task reported a conflict with an earlier one
  Compaction,  // old history folded into the summary
};

// The kind as stored: "", "session", "tool", "change", "denied", "error", "answer", "status",
// "conflict" or "compaction".
std::string_view JournalKindName(JournalKind kind);
// The kind stored as this text; nullopt for any other text.
std::optional<JournalKind> JournalKindFromName(std::string_view name);

// One operational event recorded by the program itself.
struct JournalEntry {
  timeutil::ZonedTime time{};  // the epoch (the default) is stamped by AddJournal
  std::string task{};          // task file name or label of the activity; may be empty
  JournalKind kind = JournalKind::None;
  std::string text{};                  // already redacted when added
  std::vector<std::string> files{};    // files changed
  std::vector<std::string> backups{};  // backup files made
  bool summarized = false;             // folded into the summary by a compaction

  bool operator==(const JournalEntry&) const = default;
};

// The recorded outcome of one task file.
struct TaskRecord {
  std::string status{};  // "DONE", "BLOCKED", "FAILED" (or "IN_PROGRESS" while it runs)
  std::string hash{};    // content hash of the task file
  timeutil::ZonedTime updated{};

  bool operator==(const TaskRecord&) const = default;
};

// The stored forms of the journal entries and messages of the last save, so that the next save
// encodes only what changed: a save follows every turn and every status change, and most of the
// journal and of the recent messages are as they were. A form is kept with a copy of what it was
// made from and is used only for an equal entry or message, made under the same secrets (see
// Under); a message larger than keptMessageBytes is not kept. Belongs to the thread that saves.
class SaveCache {
 public:
  static constexpr size_t keptMessageBytes = 64 * 1024;

  // The redactor of the next save masks the secrets that token stands for (equal tokens: the
  // same secrets; null: none, and the redactor changes nothing, so the save need not call it).
  // A different token drops every kept form.
  void Under(std::shared_ptr<const void> token);

 private:
  friend struct SaveCacheAccess;
  struct Journal {
    JournalEntry entry;
    std::string text;
  };
  struct Message {
    llm::Message message;
    std::string text;
  };
  std::shared_ptr<const void> token_;
  bool told_ = false;  // Under has been called
  std::vector<Journal> journal_;
  std::vector<Message> recent_;
};

struct State {
  int64_t version = StateVersion;
  timeutil::ZonedTime updated{};  // time of the last save
  std::string summary{};          // historical summary written by compaction
  int64_t compactions = 0;
  std::vector<llm::Message> recent{};         // the last conversation messages
  std::vector<JournalEntry> journal{};        // oldest first
  std::map<std::string, TaskRecord> tasks{};  // by task file name

  bool operator==(const State&) const = default;

  // Sets version and updated (to `now`), bounds the lists (trim) and writes the file
  // atomically with mode 0600. What is written passes the summary, every message's content and
  // tool-call arguments and every journal text through `redact` (a null one keeps texts as
  // they are), and clips each content to maxPersistedChars bytes after redaction; the live
  // state keeps its texts. Fails with "failed to save <path>: <cause>"; the previous file then
  // stays intact. Blocks on the disk.
  Result<void> Save(const std::filesystem::path& path, const Redactor& redact,
                    timeutil::TimePoint now = timeutil::WallClock::now());
  // The same for the file `name` of a directory held open: written without following a link in
  // its place (refused), renamed in the directory's descriptor.
  Result<void> Save(const fsutil::ProjectDir& dir, std::string_view name, const Redactor& redact,
                    timeutil::TimePoint now = timeutil::WallClock::now());
  // The same, taking the unchanged parts from cache (which must have been told the secrets of
  // redact) and keeping this save's parts in it. Writes the same bytes as without it.
  Result<void> Save(const fsutil::ProjectDir& dir, std::string_view name, const Redactor& redact,
                    timeutil::TimePoint now, SaveCache& cache);

  // Appends an entry, stamping `now` on one whose time is the epoch (the default). No limit applies
  // until the next save.
  void AddJournal(JournalEntry entry, timeutil::TimePoint now = timeutil::WallClock::now());

  // The journal entries not yet summarized, oldest first.
  std::vector<JournalEntry> Unsummarized() const;

  // Marks every journal entry summarized.
  void MarkSummarized();

  // Keeps the last maxRecentMessages messages; when the journal holds more than maxJournal
  // entries, drops summarized entries oldest first, then the oldest of the rest. Save calls it.
  void trim();
};

// An empty state of the current version.
State NewState();

// What LoadState found.
struct LoadedState {
  State st;
  std::string warning;  // for the caller to log at WARN, verbatim; empty when there is none
};

// Reads contexto.mem. A missing or blank file gives a new state; a plain-text file (not
// beginning with "{") becomes the summary of a new state, with a warning; a file that cannot be
// decoded or has a newer version is renamed to its path + ".corrupt-" + YYYYMMDD-HHMMSS of `now`
// and a new state is returned with a warning. A link in place of the file is refused; a file
// larger than maxStateFileBytes is damaged and moved aside without being read. Fails with "failed
// to read <path>: <cause>" or "contexto.mem is unreadable (<reason>) and could not be moved aside:
// <cause>". Blocks on the disk.
Result<LoadedState> LoadState(const std::filesystem::path& path,
                              timeutil::TimePoint now = timeutil::WallClock::now());
// The same for the file `name` of a directory held open. The file is opened without following a
// link (one in its place is an error that names it) and is read only when it holds at most
// maxStateFileBytes; a larger one is damaged and moved aside unread.
Result<LoadedState> LoadState(const fsutil::ProjectDir& dir, std::string_view name,
                              timeutil::TimePoint now = timeutil::WallClock::now());

// --- the file form, without file access (LoadState and Save are built on these) ------------

// What the bytes of a contexto.mem hold.
struct ParsedState {
  State st;
  std::string warning;  // set for a plain-text file
  std::string damage;   // set when the file must be moved aside: the reason
};

// Interprets the bytes of a contexto.mem as LoadState does, short of renaming a damaged file.
// Pure; never throws.
ParsedState ParseStateText(std::string_view content);

// Decodes the JSON form of a state. Unknown keys are ignored, null values and missing keys
// keep the defaults (version 1), a value of the wrong type or a bad timestamp is an error.
Result<State> DecodeState(std::string_view text);

// The file bytes of a state as stored: a JSON object with the keys version, updated, summary,
// compactions, recent, journal, tasks in this order (the last three left out when empty),
// indented by two spaces and followed by a line feed; timestamps in RFC 3339 with fractional
// seconds, each in the offset it was read with (a new time in the local zone's). No redaction or
// trimming. Never fails: every text is made valid UTF-8.
std::string EncodeState(const State& st);

// One line per entry: "<RFC 3339 time> [<kind>]", " (<task>)" when there is a task, " <text>",
// " files=a,b" and " backups=a,b" when there are any, and a line feed.
std::string FormatJournal(std::span<const JournalEntry> entries);

}  // namespace tidewell::memory
