/*
 * Drives a real Logger against a file in a temporary directory and a string console, then compares
 * what both received, mostly byte for byte. Most tests get their logger from Capture, whose fixed
 * clock makes every file line predictable, so that fileLine or a literal can spell it out. Tests
 * that need a file with earlier content, a failing open or a failing write build the Logger
 * themselves and so keep the system clock. The last test runs many threads on one logger and
 * checks the file only after all have joined.
 */
#include "audit/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace tidewell::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// 2024-03-05T06:07:08Z
const timeutil::TimePoint fixedTime = std::chrono::system_clock::from_time_t(1709618828);
// Matches fixedTime only while the process runs in UTC, which Capture arranges.
constexpr const char* fixedStamp = "2024-03-05T06:07:08Z";

// A logger on a fresh agent.log and a string console, with a fixed clock in UTC.
struct Capture {
  // TZ is changed for the whole process and not restored. It is set here, before the test logs
  // anything or starts a thread, since setenv must not run beside threads that read the
  // environment.
  explicit Capture(bool verbose, bool withFile = true) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // An empty path makes New skip the open, so the logger holds no valid descriptor: Log then
    // reaches only the console and Action returns at once.
    fs::path path = withFile ? dir.path() / "agent.log" : fs::path();
    Result<std::unique_ptr<Logger>> made = Logger::New(console, path, verbose);
    // A fatal gtest assertion works only in a function returning void, not in a constructor, hence
    // the check macro.
    TIDEWELL_CHECK(made.ok(), "cannot open the test's audit log");
    logger = std::move(made).value();
    logger->SetClock([] { return fixedTime; });
  }
  // Needs no Close first: the logger hands each line straight to write(), so nothing waits in a
  // user-space buffer. Meant for captures that have a file.
  std::string file() const { return ReadFile(dir.path() / "agent.log"); }

  // Declaration order matters: members are destroyed in reverse, so the logger goes before the
  // stream it holds a raw pointer to, and its file is closed before the directory object goes.
  TempDir dir;
  std::ostringstream console;
  std::unique_ptr<Logger> logger;
};

std::string fileLine(const std::string& level, const std::string& message) {
  return std::string(fixedStamp) + " " + level + " " + message + "\n";
}

// Lines come many to a second, so the stamp is made once a second: each line must still carry
// the second of its own time, also when the clock steps back or crosses into another second by
// a nanosecond (and before the epoch, where the second is rounded down).
TEST(LoggerTest, EveryLineCarriesTheSecondOfItsOwnTime) {
  using namespace std::chrono_literals;
  // The first two times share second 06:07:08, the next two 06:07:09; then the clock steps back to
  // 06:07:07 and on to 06:08:09. The last two straddle the epoch: -1ns divides to 0 with remainder
  // -1, so stampOf counts it as second -1. Plain truncation would put both in second 0, and the
  // last line would reuse the stamp of the one before.
  const std::vector<timeutil::TimePoint> times = {
      fixedTime,
      fixedTime + 999999999ns,
      fixedTime + 1s,
      fixedTime + 1s,
      fixedTime - 1ns,
      fixedTime + 61s,
      timeutil::TimePoint(-1ns),
      timeutil::TimePoint(0ns),
  };
  Capture cap(false);
  size_t next = 0;
  // Captures next by reference, so the loop counter selects the time the logger sees; this
  // replaces the fixed clock set by Capture.
  cap.logger->SetClock([&] { return times[next]; });
  std::string want;
  for (next = 0; next < times.size(); ++next) {
    // Log and Action share one cached stamp. Alternating them makes each reuse what the other
    // stored: index 0 fills the cache through Log and index 1 reads it through Action.
    if (next % 2 == 0) {
      cap.logger->Log(Level::Info, "x");
      want += timeutil::RFC3339(times[next]) + " INFO x\n";
    } else {
      cap.logger->Action({{"action", "y"}});
      want += timeutil::RFC3339(times[next]) + " ACTION action=\"y\"\n";
    }
  }
  EXPECT_EQ(cap.file(), want);
}

struct RouteCase {
  bool verbose;
  Level level;
  bool toConsole;
  bool toFile;
};

TEST(LoggerTest, RoutesLevelsByVerbosity) {
  const RouteCase cases[] = {
      {false, Level::Debug, false, false}, {false, Level::Info, false, true},
      {false, Level::Warn, true, true},    {false, Level::Error, true, true},
      {true, Level::Debug, true, true},    {true, Level::Info, true, true},
      {true, Level::Warn, true, true},     {true, Level::Error, true, true},
  };
  for (const RouteCase& c : cases) {
    std::string level(LevelText(c.level));
    SCOPED_TRACE(level + (c.verbose ? " verbose" : ""));
    Capture cap(c.verbose);
    cap.logger->Log(c.level, "disk almost full");
    EXPECT_EQ(cap.console.str(), c.toConsole ? level + " disk almost full\n" : "");
    // New creates the file on opening, so a case that logs nothing still finds one, and it is
    // empty.
    EXPECT_EQ(cap.file(), c.toFile ? fileLine(level, "disk almost full") : "");
  }
}

TEST(LoggerTest, FormatFunctionsUseTheirLevel) {
  // Verbose, because Debugf otherwise returns before it formats anything.
  Capture cap(true);
  cap.logger->Debugf("step {}", 1);
  cap.logger->Infof("{} of {}", 2, "three");
  cap.logger->Warnf("retry in {}s", 4);
  cap.logger->Errorf("{}", "failed");
  EXPECT_EQ(cap.console.str(), "DEBUG step 1\nINFO 2 of three\nWARN retry in 4s\nERROR failed\n");
  EXPECT_EQ(cap.file(), fileLine("DEBUG", "step 1") + fileLine("INFO", "2 of three") +
                            fileLine("WARN", "retry in 4s") + fileLine("ERROR", "failed"));
}

// Log does not escape line breaks, unlike Action, which quotes its values. The second half
// therefore stands in the file without a stamp of its own.
TEST(LoggerTest, MultiLineMessageIsWrittenUnchanged) {
  Capture cap(false);
  cap.logger->Warnf("first\nsecond");
  EXPECT_EQ(cap.console.str(), "WARN first\nsecond\n");
  EXPECT_EQ(cap.file(), fileLine("WARN", "first\nsecond"));
}

TEST(LoggerTest, LevelText) {
  EXPECT_EQ(LevelText(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelText(Level::Info), "INFO");
  EXPECT_EQ(LevelText(Level::Warn), "WARN");
  EXPECT_EQ(LevelText(Level::Error), "ERROR");
  EXPECT_EQ(LevelText(static_cast<Level>(7)), "ERROR");
  // The range check is made on a signed int. Cast to size_t unchecked, -1 would index far outside
  // levelNames.
  EXPECT_EQ(LevelText(static_cast<Level>(-1)), "ERROR");
}

// The secret must not leak through any output, also when it only forms once the arguments of
// one message are put together.
TEST(LoggerTest, SecretNeverReachesFileOrConsole) {
  // Verbose sends all four levels to the console too, so both outputs see every message.
  Capture cap(true);
  cap.logger->AddSecret("secret123", "sec...123");
  cap.logger->Debugf("{}{}", "sec", "ret123");
  cap.logger->Infof("key={}", "secret123");
  cap.logger->Warnf("{}{}{}", "se", "cret", "123 twice secret123");
  cap.logger->Errorf("{}", std::string("xsecret123x"));
  // Joined before the call, because Action redacts each field value by itself.
  cap.logger->Action({{"tool", "exec"}, {"output", "sec" + std::string("ret123")}});

  for (const std::string& out : {cap.console.str(), cap.file()}) {
    EXPECT_THAT(out, Not(HasSubstr("secret123")));
    EXPECT_THAT(out, HasSubstr("sec...123"));
  }
  // The three Warnf arguments format to "secret123 twice secret123": the first occurrence exists
  // only after formatting, the second arrives whole, and both are masked.
  EXPECT_THAT(cap.console.str(), HasSubstr("WARN sec...123 twice sec...123\n"));
  EXPECT_THAT(cap.file(), HasSubstr(" ACTION tool=\"exec\" output=\"sec...123\"\n"));
  EXPECT_EQ(cap.logger->Redact("a secret123 b"), "a sec...123 b");
}

TEST(LoggerTest, ShortSecretsAreIgnored) {
  Capture cap(false);
  // The two secrets sit on either side of the limit: 3 bytes are dropped, 4 bytes are registered.
  cap.logger->AddSecret("abc", "***");
  cap.logger->AddSecret("wxyz", "####");
  cap.logger->Warnf("abc wxyz");
  cap.logger->Action({{"value", "abc wxyz"}});
  EXPECT_EQ(cap.logger->Redact("abc wxyz"), "abc ####");
  EXPECT_EQ(cap.console.str(), "WARN abc ####\n");
  EXPECT_EQ(cap.file(), fileLine("WARN", "abc ####") + std::string(fixedStamp) +
                            " ACTION value=\"abc ####\"\n");
}

TEST(LoggerTest, EarlierLinesAreNotRewritten) {
  Capture cap(false);
  cap.logger->Infof("token hunter2-token");
  cap.logger->AddSecret("hunter2-token", "***");
  cap.logger->Infof("token hunter2-token");
  EXPECT_EQ(cap.file(), fileLine("INFO", "token hunter2-token") + fileLine("INFO", "token ***"));
}

TEST(LoggerTest, RedactWithoutSecretsReturnsText) {
  Capture cap(false);
  EXPECT_EQ(cap.logger->Redact("nothing to hide"), "nothing to hide");
}

TEST(LoggerTest, CurrentReplacerIsASnapshotOfTheRegisteredSecrets) {
  Capture cap(false);
  EXPECT_EQ(cap.logger->CurrentReplacer(), nullptr);
  cap.logger->AddSecret("abc", "***");  // too short: still nothing registered
  EXPECT_EQ(cap.logger->CurrentReplacer(), nullptr);
  cap.logger->AddSecret("first-secret", "<1>");
  std::shared_ptr<const Replacer> first = cap.logger->CurrentReplacer();
  ASSERT_NE(first, nullptr);
  // AddSecret builds a new Replacer from the full list and swaps the pointer; the one held in
  // first stays alive and unchanged.
  cap.logger->AddSecret("second-secret", "<2>");
  EXPECT_EQ(first->Replace("first-secret second-secret"), "<1> second-secret");
  EXPECT_EQ(cap.logger->CurrentReplacer()->Replace("first-secret second-secret"), "<1> <2>");
}

struct ActionCase {
  const char* name;
  std::vector<Field> fields;
  std::string want;  // after the time stamp
};

TEST(LoggerTest, ActionRecords) {
  // Space (0x20) and ~ (0x7E) are the ends of the range that appendQuoted copies directly, and
  // 0x7F is the first byte past it. For x followed by a backslash, the x is copied as a plain run
  // and only the backslash goes through Quote, whose surrounding quotes are then stripped.
  const ActionCase cases[] = {
      {"two fields", {{"key1", "value1"}, {"key2", ""}}, " ACTION key1=\"value1\" key2=\"\""},
      {"no fields", {}, " ACTION"},
      {"start-up failure",
       {{"task", "startup"},
        {"action", "bootstrap"},
        {"result", "error"},
        {"error", "no agent.md"}},
       " ACTION task=\"startup\" action=\"bootstrap\" result=\"error\" error=\"no agent.md\""},
      {"escapes", {{"out", "a\nb\t\"q\" \\ \x01"}}, " ACTION out=\"a\\nb\\t\\\"q\\\" \\\\ \\x01\""},
      {"ASCII edges kept; DEL, a quote and a backslash escaped",
       {{"a", " ~"}, {"b", "\x7f"}, {"c", "\""}, {"d", "x\\"}},
       " ACTION a=\" ~\" b=\"\\x7f\" c=\"\\\"\" d=\"x\\\\\""},
      {"printable non-ASCII kept", {{"msg", "caf\xc3\xa9"}}, " ACTION msg=\"caf\xc3\xa9\""},
      {"key written as it is", {{"a b", "v"}}, " ACTION a b=\"v\""},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Verbose, so that an empty console cannot be put down to level filtering.
    Capture cap(true);
    cap.logger->Action(c.fields);
    EXPECT_EQ(cap.file(), fixedStamp + c.want + "\n");
    EXPECT_EQ(cap.console.str(), "");  // actions never go to the console
  }
}

// A value is quoted as text::Quote quotes it, also where plain ASCII meets broken or
// multi-byte UTF-8, control characters, quotes and characters Quote escapes.
TEST(LoggerTest, ActionValuesQuotedAsQuoteDoes) {
  // The second value is split into two literals because a hex escape takes every hex digit that
  // follows, and would swallow the a.
  const std::string values[] = {
      "a\xc3",
      "\xc3"
      "a",
      "\xe2\x82x",
      "x\xf0\x9f\x98\x80!",
      "\xff\xfe plain",
      "caf\xc3\xa9\"\\\n",
      "\xe2\x80\xa8 sep",
      "\x01\x02\x7f~",
      "\xc3\xa9\xc3",
      "exit_code: 0\nstdout:\n\tok\n",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(text::Quote(v));
    Capture cap(true);
    cap.logger->Action({{"v", v}});
    // Quote gets the whole value here, while the logger quotes it run by run; equality shows that
    // the cuts change nothing.
    EXPECT_EQ(cap.file(), std::string(fixedStamp) + " ACTION v=" + text::Quote(v) + "\n");
  }
}

TEST(LoggerTest, WithoutFileWritesConsoleAndIgnoresActions) {
  Capture cap(false, /*withFile=*/false);
  cap.logger->Warnf("careful");
  cap.logger->Infof("quiet");
  cap.logger->Action({{"tool", "exec"}});
  EXPECT_EQ(cap.console.str(), "WARN careful\n");
  EXPECT_TRUE(fs::is_empty(cap.dir.path()));
  EXPECT_TRUE(cap.logger->Close().ok());
}

TEST(LoggerTest, AppendsToExistingFileAndCreatesNewOneWithMode0600) {
  TempDir dir;
  fs::path path = dir.Write("agent.log", "earlier run\n");
  std::ostringstream console;
  // With the umask cleared, the new file's mode is exactly what open was given; a strict umask
  // could hide a mode that is too wide. It is restored before the first assertion, which could
  // leave the test early.
  mode_t old = ::umask(0);
  Result<std::unique_ptr<Logger>> first = Logger::New(console, path, false);
  Result<std::unique_ptr<Logger>> fresh = Logger::New(console, dir.path() / "new.log", false);
  ::umask(old);
  ASSERT_TRUE(first.ok() && fresh.ok());
  (*first)->Infof("this run");
  // These loggers stamp with the real time, so only the start and end of the content are compared.
  EXPECT_THAT(ReadFile(path), ::testing::StartsWith("earlier run\n"));
  EXPECT_THAT(ReadFile(path), ::testing::EndsWith(" INFO this run\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoggerTest, OpenFailureNamesTheLog) {
  TempDir dir;
  std::ostringstream console;
  // O_CREAT creates a missing file but not a missing directory, so the open fails with ENOENT.
  fs::path path = dir.path() / "missing" / "agent.log";
  Result<std::unique_ptr<Logger>> r = Logger::New(console, path, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message(),
            "failed to open audit log " + path.string() + ": no such file or directory");
}

// A full disk: the console is told once that the audit log misses records, and why.
TEST(LoggerTest, FailingAuditFileIsSaidOnceOnTheConsole) {
  std::ostringstream console;
  // On Linux this device opens normally, but every write to it fails with ENOSPC.
  Result<std::unique_ptr<Logger>> made = Logger::New(console, "/dev/full", false);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  (*made)->Infof("starting");
  (*made)->Action({{"task", "startup"}, {"result", "error"}});
  (*made)->Warnf("later");
  // All three file writes fail, but only the first is reported, as it sets writeFailed. The INFO
  // text itself is absent because the logger is not verbose; the WARN line is printed as usual.
  EXPECT_EQ(console.str(),
            "ERROR could not write audit log /dev/full: no space left on device (the log misses "
            "this record and may miss later ones)\nWARN later\n");
}

TEST(LoggerTest, AfterCloseOnlyConsoleRemains) {
  Capture cap(false);
  cap.logger->Infof("before");
  ASSERT_TRUE(cap.logger->Close().ok());
  cap.logger->Warnf("after");
  cap.logger->Action({{"tool", "exec"}});
  // The first Close moved the descriptor out, so a second one finds no file and succeeds.
  EXPECT_TRUE(cap.logger->Close().ok());
  EXPECT_EQ(cap.file(), fileLine("INFO", "before"));
  EXPECT_EQ(cap.console.str(), "WARN after\n");
}

// Lines of concurrent callers must never interleave, also while the secret list grows.
TEST(LoggerTest, ConcurrentLinesStayWholeAndRedacted) {
  Capture cap(false);
  // Registered before any worker starts, so even the first line must be masked.
  cap.logger->AddSecret("pw-0000", "***");
  constexpr int threads = 8;
  constexpr int lines = 400;
  {
    // Each jthread joins in its destructor, so leaving this block waits for all writers before the
    // file is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) {
          cap.logger->Infof("worker {} line {} {}", t, i, "pw-0000");
          cap.logger->Action({{"worker", std::to_string(t)}, {"secret", "pw-0000"}});
        }
      });
    }
    workers.emplace_back([&] {
      // Each call swaps in a new replacer while the workers log. The added secrets, pw-0001 to
      // pw-0049, occur in no line, so the expected output stays the same.
      for (int i = 1; i < 50; ++i) cap.logger->AddSecret(fmt::format("pw-{:04d}", i), "***");
    });
  }
  std::istringstream in(cap.file());
  std::string line;
  int infos = 0, actions = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(text::HasPrefix(line, std::string(fixedStamp) + " "));
    // An interleaved line would lose its stamp at the front or its mask at the end, and so fail
    // the assertion or go uncounted.
    if (text::HasSuffix(line, " ***") && line.find(" INFO worker ") != std::string::npos) {
      ++infos;
    } else if (text::HasSuffix(line, " secret=\"***\"") &&
               line.find(" ACTION worker=") != std::string::npos) {
      ++actions;
    }
  }
  // 8 workers with 400 rounds give 3200 lines of each kind, so a lost line shows as well.
  EXPECT_EQ(infos, threads * lines);
  EXPECT_EQ(actions, threads * lines);
}

}  // namespace
}  // namespace tidewell::audit
