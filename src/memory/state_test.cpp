/*
 * Checks how agent state goes to disk and back, mostly by saving or hand-writing a contexto.mem in
 * a temporary directory, loading it, and comparing states, warnings and exact bytes. Fixed save
 * and load times, with the local zone pinned by the fixture, make timestamps and the names of
 * moved-aside files predictable. The later tests cover the limits a save applies, redaction, and
 * the cached save, which is compared byte for byte with an uncached one. The last two tests need
 * no files and check journal formatting and bookkeeping in memory.
 */
#include "memory/state.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fsutil/project_dir.h"
#include "tests/support/temp_dir.h"

namespace tidewell::memory {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;
using timeutil::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1700000000));  // 2023-11-14T22:13:20Z

// Pins local time to UTC so that timestamps and file names are known bytes.
class StateTest : public ::testing::Test {
 protected:
  // The environment is shared by the whole process, so the earlier value is kept for TearDown. The
  // C library picks up a changed TZ reliably only after tzset, which is why each change here is
  // followed by that call.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) savedTZ_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again rather than set to "".
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> savedTZ_;
};

// Fills in only role and content; tests that need a tool name, a call id or tool calls set them on
// the returned message.
llm::Message msg(std::string role, std::string content) {
  return llm::Message{.role = std::move(role), .content = std::move(content)};
}

// Builds the state whose file form is kSmallStateFile, so the two must be changed together. It
// holds a user message, an assistant tool call and its result, one journal entry with every field
// set and one with few, and two tasks.
State smallState() {
  State st = NewState();
  st.summary = "<b> & ñ";
  st.compactions = 2;
  st.recent.push_back(msg("user", "hola"));
  llm::Message call = msg("assistant", "");
  call.toolCalls.push_back(llm::ToolCall{
      .id = "call_1", .function = {.name = "shell", .arguments = R"({"command":"ls"})"}});
  st.recent.push_back(call);
  llm::Message result = msg("tool", "a\nb");
  result.name = "shell";
  result.toolCallID = "call_1";
  st.recent.push_back(result);
  st.AddJournal({.time = kT0,
                 .task = "a.md",
                 .kind = JournalKind::Change,
                 .text = "wrote /etc/x",
                 .files = {"/etc/x"},
                 .backups = {"/etc/x.tidewell.20231114-221320.bak"},
                 .summarized = true});
  // One microsecond past the whole second must appear as ".000001". The fields left empty here,
  // and the false summarized flag, must not appear in the file.
  st.AddJournal({.time = kT0 + 1us, .kind = JournalKind::Session, .text = "session end"});
  // Inserted in the opposite order to the file: the map sorts keys by byte value, so "A.md" (0x41)
  // is written before "b.md" (0x62).
  st.tasks["b.md"] = {.status = "FAILED", .hash = "def", .updated = kT0};
  st.tasks["A.md"] = {.status = "DONE", .hash = "abc", .updated = kT0};
  return st;
}

const char kSmallStateFile[] = R"json({
  "version": 1,
  "updated": "2023-11-14T22:13:20.5Z",
  "summary": "\u003cb\u003e \u0026 ñ",
  "compactions": 2,
  "recent": [
    {
      "role": "user",
      "content": "hola"
    },
    {
      "role": "assistant",
      "content": "",
      "tool_calls": [
        {
          "id": "call_1",
          "type": "function",
          "function": {
            "name": "shell",
            "arguments": "{\"command\":\"ls\"}"
          }
        }
      ]
    },
    {
      "role": "tool",
      "content": "a\nb",
      "name": "shell",
      "tool_call_id": "call_1"
    }
  ],
  "journal": [
    {
      "time": "2023-11-14T22:13:20Z",
      "task": "a.md",
      "kind": "change",
      "text": "wrote /etc/x",
      "files": [
        "/etc/x"
      ],
      "backups": [
        "/etc/x.tidewell.20231114-221320.bak"
      ],
      "summarized": true
    },
    {
      "time": "2023-11-14T22:13:20.000001Z",
      "kind": "session",
      "text": "session end"
    }
  ],
  "tasks": {
    "A.md": {
      "status": "DONE",
      "hash": "abc",
      "updated": "2023-11-14T22:13:20Z"
    },
    "b.md": {
      "status": "FAILED",
      "hash": "def",
      "updated": "2023-11-14T22:13:20Z"
    }
  }
}
)json";

TEST_F(StateTest, SavesExactFileForm) {
  TempDir dir;
  State st = smallState();
  std::filesystem::path path = dir.path() / "contexto.mem";
  // The null redactor leaves texts as they are. The half second is written as ".5Z", without
  // trailing zeros.
  ASSERT_TRUE(st.Save(path, nullptr, kT0 + 500ms).ok());
  EXPECT_EQ(ReadFile(path), kSmallStateFile);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A fresh state writes only the four keys that are always there.
  State fresh = NewState();
  // Saves over the file just written, so this also shows that a shorter state replaces the longer
  // content completely.
  ASSERT_TRUE(fresh.Save(path, nullptr, kT0).ok());
  EXPECT_EQ(ReadFile(path),
            "{\n  \"version\": 1,\n  \"updated\": \"2023-11-14T22:13:20Z\",\n"
            "  \"summary\": \"\",\n  \"compactions\": 0\n}\n");
}

TEST_F(StateTest, RoundTripKeepsEverything) {
  TempDir dir;
  State st = smallState();
  std::filesystem::path path = dir.path() / "contexto.mem";
  // Uses all nine fractional digits, so any loss of precision in writing or parsing would show up
  // in the comparisons below.
  ASSERT_TRUE(st.Save(path, nullptr, kT0 + 123456789ns).ok());
  Result<LoadedState> loaded = LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->warning, "");
  // Whole states can be compared because Save also sets updated in the live state, and this one is
  // far below the limits, so nothing is trimmed or clipped.
  EXPECT_EQ(loaded->st, st);
  EXPECT_EQ(loaded->st.recent[1].toolCalls[0].function.arguments, R"({"command":"ls"})");
  EXPECT_EQ(loaded->st.updated, kT0 + 123456789ns);
}

TEST_F(StateTest, TimesKeepTheirOwnOffsetFromLoadToSave) {
  TempDir dir;
  // The two offsets differ from each other and from the pinned UTC. Converting on load or save
  // would give other text: 03:04:05.25+05:30, for instance, would become 21:34:05.25Z of the
  // previous day.
  std::filesystem::path path = dir.Write("contexto.mem", R"({"version": 1,
      "updated": "2024-01-02T03:04:05.25+05:30", "summary": "", "compactions": 0,
      "journal": [{"time": "2024-01-02T03:04:05.25+05:30", "kind": "tool", "text": "t"},
                  {"time": "2024-01-02T03:04:05-08:00", "kind": "tool", "text": "u"}],
      "tasks": {"a.md": {"status": "DONE", "hash": "h", "updated": "2024-01-02T03:04:05.25+05:30"}}})");
  Result<LoadedState> loaded = LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  State st = std::move(loaded->st);
  // RFC3339 prints whole seconds, so the .25 is missing here and in the journal lines, yet it is
  // still held in the state, as the saved file shows below.
  EXPECT_EQ(timeutil::RFC3339(st.tasks["a.md"].updated), "2024-01-02T03:04:05+05:30");
  EXPECT_EQ(FormatJournal(st.journal),
            "2024-01-02T03:04:05+05:30 [tool] t\n2024-01-02T03:04:05-08:00 [tool] u\n");
  ASSERT_TRUE(st.Save(path, nullptr, kT0).ok());
  std::string saved = ReadFile(path);
  EXPECT_THAT(saved, HasSubstr("\"updated\": \"2023-11-14T22:13:20Z\""));  // the new save time
  EXPECT_THAT(saved, HasSubstr("\"time\": \"2024-01-02T03:04:05.25+05:30\""));
  EXPECT_THAT(saved, HasSubstr("\"time\": \"2024-01-02T03:04:05-08:00\""));
  // This is the task's time, kept as read. The top-level key of the same name was replaced by the
  // save time, so the two checks match different places in the file.
  EXPECT_THAT(saved, HasSubstr("\"updated\": \"2024-01-02T03:04:05.25+05:30\""));
}

TEST_F(StateTest, LoadsTolerantly) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string warning;
    State want;
  };
  State prose = NewState();
  // The file has blank lines and spaces around this sentence; the import strips them from both
  // ends.
  prose.summary = "Instalé nginx en web01.";
  State versionZero = NewState();
  // A version of 0 that is present is kept as 0, while a file without the key gets the default of
  // 1, as the next state expects.
  versionZero.version = 0;
  versionZero.summary = "s";
  State unversioned = NewState();
  unversioned.compactions = 3;
  // Pushed directly because AddJournal would stamp the current time on it. Decoding leaves an
  // entry without a time at the epoch.
  unversioned.journal.push_back({.kind = JournalKind::Tool});
  State escaped = NewState();
  escaped.summary = "<é>\xEF\xBF\xBD";
  const Case cases[] = {
      {"MissingFile", std::nullopt, "", NewState()},
      {"OnlyWhiteSpace", " \n\t\n", "", NewState()},
      {"PlainText", "\n  Instalé nginx en web01.\n\n",
       std::string(
           "contexto.mem is plain text: imported as historical summary (it will be rewritten in "
           "JSON format)"),
       prose},
      {"VersionZero", R"({"version": 0, "summary": "s"})", "", versionZero},
      {"NoVersionNullsAndUnknownKeys",
       R"({"compactions": 3, "summary": null, "tasks": null, "extra": [1, {"a": 2}],
           "journal": [{"kind": "tool", "files": null, "summarized": null, "more": 1}]})",
       "", unversioned},
      {"AnyEscapingAndBadUTF8", "{\"summary\": \"\\u003c\\u00e9\\u003E\xFF\"}", "", escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::path path = dir.path() / "contexto.mem";
    if (c.content) dir.Write("contexto.mem", *c.content);
    Result<LoadedState> r = LoadState(path);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->warning, c.warning);
    EXPECT_EQ(r->st, c.want);
    if (c.content) {
      // Holds for the imported plain text too: it reaches the disk as JSON only when the state is
      // next saved.
      EXPECT_EQ(ReadFile(path), *c.content);  // loading never rewrites the file
    }
  }
}

TEST_F(StateTest, PlainTextBecomesJSONAtTheNextSave) {
  TempDir dir;
  std::filesystem::path path = dir.Write("contexto.mem", "old notes\n");
  Result<LoadedState> r = LoadState(path);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->st.Save(path, nullptr, kT0).ok());
  EXPECT_THAT(ReadFile(path), HasSubstr("\n  \"summary\": \"old notes\",\n"));
  Result<LoadedState> again = LoadState(path);
  ASSERT_TRUE(again.ok());
  // The saved file now begins with "{", so it is decoded as JSON and not imported a second time.
  EXPECT_EQ(again->warning, "");
  EXPECT_EQ(again->st.summary, "old notes");
}

TEST_F(StateTest, DamagedFileIsMovedAside) {
  struct Case {
    std::string name;
    std::string content;
    std::string reason;  // empty: the decoder's own text, checked only for presence
  };
  // The reasons name the offending value by its path from the root. In WrongFileList the null
  // first element is accepted and still counts, so the error is at journal[1].
  const Case cases[] = {
      {"NotJSON", "{\"summary\": \"cut off", ""},
      {"TrailingGarbage", "{} {}", ""},
      {"FutureVersion", R"({"version": 2, "summary": "from the future"})", "unsupported version"},
      {"VersionNotInteger", R"({"version": "1"})", "\"version\" is not an integer"},
      {"VersionFraction", R"({"version": 1.5})", "\"version\" is not an integer"},
      {"BadTimestamp", R"({"journal": [{"time": "yesterday"}]})",
       "\"journal[0].time\": parsing time \"yesterday\": not RFC 3339"},
      {"WrongFileList", R"({"journal": [null, {"files": "/etc/x"}]})",
       "\"journal[1].files\" is not a list of strings"},
      {"TaskNotObject", R"({"tasks": {"a.md": "DONE"}})", "\"tasks.a.md\" is not an object"},
      {"BadMessage", R"({"recent": [{"role": 7}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::path path = dir.Write("contexto.mem", c.content);
    // The suffix is the time passed to LoadState, kT0, written in local time, which is UTC here:
    // 22:13:20 on 2023-11-14.
    std::filesystem::path aside = dir.path() / "contexto.mem.corrupt-20231114-221320";
    Result<LoadedState> r = LoadState(path, kT0);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->st, NewState());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Moving aside is a rename, so the damaged bytes survive unchanged for someone to recover by
    // hand.
    EXPECT_EQ(ReadFile(aside), c.content);
    EXPECT_THAT(r->warning, StartsWith("contexto.mem could not be parsed ("));
    EXPECT_THAT(r->warning,
                ::testing::EndsWith("); moved to " + aside.string() + " and starting fresh"));
    if (!c.reason.empty()) {
      EXPECT_EQ(r->warning, fmt::format("contexto.mem could not be parsed ({}); moved to {} and "
                                        "starting fresh",
                                        c.reason, aside.string()));
    }
  }
}

TEST_F(StateTest, DamagedFileThatCannotBeMovedStopsLoading) {
  TempDir dir;
  std::filesystem::path path = dir.Write("contexto.mem", R"({"version": 9})");
  // A non-empty directory in the way makes the rename fail.
  std::filesystem::path aside = dir.path() / "contexto.mem.corrupt-20231114-221320";
  dir.Write("contexto.mem.corrupt-20231114-221320/keep", "x");
  Result<LoadedState> r = LoadState(path, kT0);
  // Loading must fail here instead of returning a new state: the damaged file is still at its
  // path, and the next save would replace it.
  ASSERT_FALSE(r.ok());
  // Only the start is compared, because the text after the last colon is the system's own cause.
  EXPECT_THAT(r.error().Message(),
              StartsWith("contexto.mem is unreadable (unsupported version) and could not be "
                         "moved aside: rename " +
                         path.string() + " " + aside.string() + ": "));
  EXPECT_EQ(ReadFile(path), R"({"version": 9})");
}

TEST_F(StateTest, UnreadableFileFails) {
  TempDir dir;
  // A directory takes the place of the file. That is a read error, not damaged content, so nothing
  // is moved aside and no new state is returned.
  std::filesystem::create_directory(dir.path() / "contexto.mem");
  std::string p = (dir.path() / "contexto.mem").string();
  Result<LoadedState> r = LoadState(p);
  ASSERT_FALSE(r.ok());
  // The path appears twice: once from the "failed to read" prefix and once from the cause itself.
  EXPECT_EQ(r.error().Message(), "failed to read " + p + ": " + p + " is not a regular file");
}

TEST_F(StateTest, SaveFailureNamesTheFile) {
  TempDir dir;
  State st = NewState();
  // The parent directory does not exist, and Save does not create it.
  std::filesystem::path path = dir.path() / "missing" / "contexto.mem";
  Result<void> r = st.Save(path, nullptr, kT0);
  ASSERT_FALSE(r.ok());
  // The kind of the underlying error must survive the added prefix, so that callers can still tell
  // a missing path from other failures.
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_THAT(r.error().Message(), StartsWith("failed to save " + path.string() + ": "));
}

// A file past the size any save writes is damaged: moved aside without being read or decoded.
TEST_F(StateTest, FileLargerThanAnySaveIsMovedAsideUnread) {
  TempDir dir;
  // Well-formed JSON, so its size is the only reason to reject it: 13 bytes before the letters and
  // 2 after them make 16777216 + 15 = 16777231 bytes.
  std::string big = "{\"summary\": \"" + std::string(maxStateFileBytes, 'a') + "\"}";
  std::filesystem::path path = dir.Write("contexto.mem", big);
  std::filesystem::path aside = dir.path() / "contexto.mem.corrupt-20231114-221320";
  Result<LoadedState> r = LoadState(path, kT0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->st, NewState());
  EXPECT_EQ(r->warning, fmt::format("contexto.mem could not be parsed (file is {} bytes, more "
                                    "than the 16777216 bytes of a saved state); moved to {} and "
                                    "starting fresh",
                                    big.size(), aside.string()));
  EXPECT_EQ(std::filesystem::file_size(aside), big.size());
}

// Tool-call arguments are saved whole; when they would make the file larger than a load reads,
// the oldest messages give way and the file still loads.
TEST_F(StateTest, SaveStaysWithinTheSizeALoadReads) {
  TempDir dir;
  State st = NewState();
  st.summary = "kept";
  st.tasks["a.md"] = TaskRecord{.status = "DONE", .hash = "h", .updated = kT0};
  // Sixty messages are exactly what trim allows, so only the file size can remove some. Their
  // arguments take 60 * 409600 = 24576000 bytes against a limit of 16777216, so at most 40 of them
  // can fit.
  for (int i = 0; i < 60; ++i) {
    llm::Message m = msg("assistant", fmt::format("m{}", i));
    m.toolCalls.push_back(llm::ToolCall{
        .id = "c",
        .type = "function",
        .function = {.name = "write_file", .arguments = std::string(400 * 1024, 'x')}});
    st.recent.push_back(std::move(m));
  }
  std::filesystem::path path = dir.path() / "contexto.mem";
  ASSERT_TRUE(st.Save(path, nullptr, kT0).ok());
  EXPECT_LE(std::filesystem::file_size(path), maxStateFileBytes);
  Result<LoadedState> r = LoadState(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->warning, "");
  EXPECT_EQ(r->st.summary, "kept");
  EXPECT_EQ(r->st.tasks.at("a.md").status, "DONE");
  ASSERT_FALSE(r->st.recent.empty());
  EXPECT_LT(r->st.recent.size(), 60u);
  // The newest message is still last, so room was made from the old end.
  EXPECT_EQ(r->st.recent.back().content, "m59");
}

TEST_F(StateTest, SaveKeepsTheLastSixtyMessages) {
  TempDir dir;
  State st = NewState();
  for (int i = 0; i < 75; ++i) st.recent.push_back(msg("user", fmt::format("m{}", i)));
  std::filesystem::path path = dir.path() / "contexto.mem";
  ASSERT_TRUE(st.Save(path, nullptr, kT0).ok());
  Result<LoadedState> r = LoadState(path);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->st.recent.size(), 60u);
  // 75 - 60 = 15 messages are dropped from the front, which leaves m15 to m74.
  EXPECT_EQ(r->st.recent.front().content, "m15");
  EXPECT_EQ(r->st.recent.back().content, "m74");
}

TEST_F(StateTest, TrimDropsSummarizedEntriesFirst) {
  struct Case {
    int total, summarized;  // the first `summarized` entries are summarized
    int firstKept;          // index of the first surviving entry
    int summarizedKept;
  };
  const Case cases[] = {
      {450, 30, 50, 0},    // all 30 summarized go, then the oldest 20 of the rest
      {450, 100, 50, 50},  // the oldest 50 summarized go; every other entry stays
      {400, 400, 0, 400},  // at the limit nothing goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} entries, {} summarized", c.total, c.summarized));
    State st = NewState();
    for (int i = 0; i < c.total; ++i) {
      st.AddJournal({.time = kT0,
                     .kind = JournalKind::Tool,
                     .text = std::to_string(i),
                     .summarized = i < c.summarized});
    }
    st.trim();
    ASSERT_EQ(st.journal.size(), 400u);
    int summarizedKept = 0;
    for (const JournalEntry& e : st.journal) summarizedKept += e.summarized ? 1 : 0;
    // The first two cases both start at entry 50, so the front entry alone cannot tell them apart;
    // the number of summarized survivors can.
    EXPECT_EQ(summarizedKept, c.summarizedKept);
    EXPECT_EQ(st.journal.front().text, std::to_string(c.firstKept));
    EXPECT_EQ(st.journal.back().text, std::to_string(c.total - 1));
  }
  // Summarized entries in the middle are taken before older unsummarized ones.
  State st = NewState();
  for (int i = 0; i < 402; ++i) {
    st.AddJournal({.time = kT0, .text = std::to_string(i), .summarized = i == 200 || i == 300});
  }
  st.trim();
  ASSERT_EQ(st.journal.size(), 400u);
  EXPECT_EQ(st.journal.front().text, "0");
  // All 400 survivors are unsummarized, so the two entries dropped were 200 and 300, although
  // entry 0 is older.
  EXPECT_EQ(st.Unsummarized().size(), 400u);
}

TEST_F(StateTest, SaveRedactsAndClipsWhatItWrites) {
  TempDir dir;
  const std::string secret = "s3cr3t-v4lue";
  Redactor redact = [&secret](std::string_view s) {
    return text::ReplaceAll(s, secret, "[REDACTED]");
  };
  State st = NewState();
  st.summary = "summary with " + secret;
  // The secret straddles the 4000-byte cut: redaction runs before clipping.
  st.recent.push_back(msg("tool", std::string(3995, 'x') + secret + std::string(1000, 'y')));
  llm::Message call = msg("assistant", "");
  call.toolCalls.push_back(
      {.id = "c", .function = {.name = "shell", .arguments = "{\"password\":\"" + secret + "\"}"}});
  st.recent.push_back(call);
  st.AddJournal({.time = kT0, .kind = JournalKind::Tool, .text = "ran with " + secret});
  // Taken before saving to compare the texts field by field. The whole states would differ, since
  // Save sets updated.
  State before = st;
  std::filesystem::path path = dir.path() / "contexto.mem";
  ASSERT_TRUE(st.Save(path, redact, kT0).ok());

  std::string file = ReadFile(path);
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_EQ(file.find("s3cr3t"), std::string::npos);
  Result<LoadedState> r = LoadState(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->st.summary, "summary with [REDACTED]");
  // Redaction turns the 12-byte secret into 10 bytes, giving 3995 + 10 + 1000 = 5005. The cut at
  // 4000 keeps five bytes of the mask, "[REDA", and the note counts the other 1005. Clipping first
  // would have left "s3cr3" in the file.
  EXPECT_EQ(r->st.recent[0].content,
            std::string(3995, 'x') + "[REDA\n[... 1005 bytes not persisted ...]");
  EXPECT_EQ(r->st.recent[1].toolCalls[0].function.arguments, R"({"password":"[REDACTED]"})");
  EXPECT_EQ(r->st.journal[0].text, "ran with [REDACTED]");
  // The live state keeps its own texts.
  EXPECT_EQ(st.summary, before.summary);
  EXPECT_EQ(st.recent, before.recent);
  EXPECT_EQ(st.journal, before.journal);
}

// The kept parts of earlier saves never change what a save writes: after entries and messages
// are added, trimmed away, marked summarized, and after a secret is registered that an old
// entry shows, every cached save writes the bytes an uncached save of the same state writes.
TEST_F(StateTest, CachedSaveWritesWhatAFullSaveWrites) {
  TempDir dir;
  Result<std::shared_ptr<const fsutil::ProjectDir>> pd = fsutil::ProjectDir::Open(dir.path());
  ASSERT_TRUE(pd.ok());
  std::vector<std::string> secrets;
  // Reads the list by reference, so adding a secret changes what this same redactor returns. The
  // token therefore has to change together with the list.
  Redactor redact = [&secrets](std::string_view s) {
    std::string out(s);
    for (const std::string& secret : secrets) out = text::ReplaceAll(out, secret, "[REDACTED]");
    return out;
  };
  // Null while the list is empty, which matches what Under expects: the redactor then changes
  // nothing and the save need not call it.
  std::shared_ptr<const void> token;  // stands for the secrets, as the log's replacer does
  SaveCache cache;
  State st = NewState();
  int saves = 0;
  auto saveBoth = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // Copied before either save, because saving trims the lists and sets updated in the state it
    // is called on.
    State plain = st;
    // Both saves get the same time, otherwise their updated values would differ. The time moves on
    // by a second with each round.
    TimePoint now = kT0 + std::chrono::seconds(++saves);
    ASSERT_TRUE(plain.Save(**pd, "plain.mem", redact, now).ok());
    // Must come before the cached save, so that forms made under an older set of secrets are
    // dropped and not reused.
    cache.Under(token);
    ASSERT_TRUE(st.Save(**pd, "cached.mem", redact, now, cache).ok());
    EXPECT_EQ(st, plain);
    EXPECT_EQ(ReadFile(dir.path() / "cached.mem"), ReadFile(dir.path() / "plain.mem"));
  };
  auto grow = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Numbers entries by the current journal length, which gives each its own text and time
      // until a trim shortens the journal.
      int k = static_cast<int>(st.journal.size());
      st.AddJournal({.time = kT0 + std::chrono::milliseconds(k),
                     .task = "t.md",
                     .kind = JournalKind::Tool,
                     .text = fmt::format("ran {} with pw-1234", k)});
      st.recent.push_back(msg(i % 2 == 0 ? "assistant" : "tool", fmt::format("out {} pw-1234", k)));
    }
  };
  grow(3);
  // One byte over the limit for kept messages, so this one has to be encoded afresh by each save
  // while its neighbours come from the cache.
  st.recent.push_back(msg("tool", std::string(SaveCache::keptMessageBytes + 1, 'z')));
  saveBoth("first save");
  saveBoth("unchanged");
  grow(5);
  saveBoth("entries and messages added");
  secrets.emplace_back("pw-1234");
  // Any new object will do, since only the identity of the token matters. The forms kept so far
  // still show pw-1234 and would put it in the file if they were reused.
  token = std::make_shared<int>(1);
  saveBoth("a secret registered");
  // The entry keeps its position but no longer equals the copy stored with its form, so the old
  // form must not be used.
  st.journal[1].text = "changed in place";
  // Removing the first message shifts the others by one, so kept forms can no longer be matched to
  // messages by position alone.
  st.recent.erase(st.recent.begin());
  saveBoth("one changed, one removed at the front");
  st.MarkSummarized();
  grow(2);
  saveBoth("marked summarized");
  // The journal grows from 10 entries to 410. The trim removes the 8 that were marked summarized,
  // then the 2 oldest of the rest.
  grow(static_cast<int>(maxJournal));
  saveBoth("trimmed to the limits");
  // The journal is back at 400 entries, so the numbering restarts there and adds entries equal to
  // ones already held. Trimming these three off the front also shifts everything kept.
  grow(3);
  saveBoth("after the trim");
  EXPECT_EQ(ReadFile(dir.path() / "cached.mem").find("pw-1234"), std::string::npos);
  // Calls too large for one file: the save encodes again with fewer of the oldest messages.
  for (int i = 0; i < 45; ++i) {
    // After the trim to 60 messages, 15 small ones and these 45 remain. The arguments alone take
    // 45 * 409600 = 18432000 bytes, more than the 16777216 allowed.
    llm::Message m = msg("assistant", fmt::format("big {}", i));
    m.toolCalls.push_back(
        {.id = "c", .function = {.name = "write_file", .arguments = std::string(400 * 1024, 'x')}});
    st.recent.push_back(std::move(m));
  }
  saveBoth("more than a file holds");
  EXPECT_LE(std::filesystem::file_size(dir.path() / "cached.mem"), maxStateFileBytes);
  // The previous save left out some of the oldest messages, so this one starts from a cache shaped
  // by that shorter list.
  grow(1);
  saveBoth("after a save that left messages out");
}

TEST(FormatJournalTest, OneLinePerEntry) {
  // POSIX TZ strings count hours west of UTC as positive, so "CET-1" is one hour east of it.
  // 22:13:20Z is therefore printed as 23:13:20+01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  std::vector<JournalEntry> entries = {
      {.time = kT0 + 250ms, .kind = JournalKind::Session, .text = "session start"},
      {.time = kT0,
       .task = "web.md",
       .kind = JournalKind::Change,
       .text = "edit_file /etc/nginx/nginx.conf",
       .files = {"/etc/nginx/nginx.conf", "/etc/hosts"},
       .backups = {"/etc/nginx/nginx.conf.tidewell.20231114-231320.bak"}},
  };
  std::string text = FormatJournal(entries);
  // Cleared before the checks, so the zone does not stay behind for later tests whatever they
  // find.
  unsetenv("TZ");
  tzset();
  // The quarter second of the first entry is not printed, and an entry without a task, files or
  // backups leaves those parts out entirely.
  EXPECT_EQ(text,
            "2023-11-14T23:13:20+01:00 [session] session start\n"
            "2023-11-14T23:13:20+01:00 [change] (web.md) edit_file /etc/nginx/nginx.conf "
            "files=/etc/nginx/nginx.conf,/etc/hosts "
            "backups=/etc/nginx/nginx.conf.tidewell.20231114-231320.bak\n");
  EXPECT_EQ(FormatJournal({}), "");
}

TEST(StateJournalTest, StampsUnsummarizedAndMarks) {
  State st = NewState();
  // Read before the entry is added, so the time stamped on it cannot be earlier than this.
  TimePoint before = timeutil::WallClock::now();
  st.AddJournal({.kind = JournalKind::Session, .text = "session start"});
  // Has a time of its own, which AddJournal must leave alone, and is already summarized, so
  // Unsummarized must skip it and keep the order of the other two.
  st.AddJournal({.time = kT0, .kind = JournalKind::Compaction, .text = "c", .summarized = true});
  st.AddJournal({.time = kT0, .kind = JournalKind::Tool, .text = "t"});
  EXPECT_GE(st.journal[0].time.time, before);
  EXPECT_EQ(st.journal[1].time, kT0);
  std::vector<JournalEntry> open = st.Unsummarized();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].text, "session start");
  EXPECT_EQ(open[1].text, "t");
  st.MarkSummarized();
  EXPECT_THAT(st.Unsummarized(), IsEmpty());
  // Marking changes only the flags; entries leave the journal through trim, not here.
  EXPECT_EQ(st.journal.size(), 3u);
}

}  // namespace
}  // namespace tidewell::memory
