#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/field.h"
#include "audit/replacer.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"

namespace tidewell::audit {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN" or "ERROR"; any other value is "ERROR".
std::string_view LevelText(Level level);

// The one logger of a run: console lines, the append-only audit file and the secret redactor.
// Every operation takes one mutex for its whole duration, so all may be called from any thread
// and lines of concurrent callers never interleave.
class Logger {
 public:
  // A logger writing console lines to `console` and, when `path` is not empty, log lines and
  // action records to the file at `path` (opened for appending, created with mode 0600).
  // `verbose` shows DEBUG and INFO on the console and writes DEBUG to the file.
  // Fails with "failed to open audit log <path>: <cause>" (ErrorKind::NotFound for a missing
  // directory). Does not block beyond the open.
  static Result<std::unique_ptr<Logger>> New(std::ostream& console,
                                             const std::filesystem::path& path, bool verbose);
  // A logger on an audit file that the caller opened for appending; `path` names it in
  // messages.
  static std::unique_ptr<Logger> WithFile(std::ostream& console, UniqueFd file,
                                          const std::filesystem::path& path, bool verbose);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Logs one message with every registered secret replaced: WARN and ERROR (every level when
  // verbose) go to the console as "LEVEL message"; every level but DEBUG (DEBUG too when verbose)
  // goes to the file as "<RFC 3339 time> LEVEL message", each line in one write. A write to the
  // file that fails (a full disk) is said once on the console, naming the file and the cause;
  // logging goes on.
  void Log(Level level, std::string_view message);

  // Formats the message with fmt, then logs it at the level of the name. Secrets are replaced in
  // the formatted text, so a secret spread over several arguments is caught too.
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (!verbose_) return;  // written nowhere: spare the formatting
    Log(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }

  // Writes one action record to the file (never to the console; nothing without a file):
  // "<time> ACTION" then " key=<quoted value>" for each field, in order. Values are redacted
  // before quoting, keys are written as they are.
  void Action(const std::vector<Field>& fields);

  // Registers a secret and the text that replaces it from now on. Secrets shorter than 4 bytes
  // are ignored. At one position the earliest registered secret wins.
  void AddSecret(std::string_view secret, std::string_view masked);

  // The text with every registered secret replaced. Linear in the size of the text.
  std::string Redact(std::string_view text);

  // The secrets registered so far as an immutable replacer (for redacting a stream with
  // StreamRedactor), or null while none is registered. Secrets registered later are not in it.
  std::shared_ptr<const Replacer> CurrentReplacer();

  // Flushes the file to stable storage and closes it; later messages go to the console only and
  // later actions are dropped. Returns the failure of the flush or the close. Without a file (or
  // when already closed) nothing happens. Blocks on disk I/O.
  Result<void> Close();

  // Replaces the clock used for time stamps (tests).
  void SetClock(std::function<timeutil::TimePoint()> now);

 private:
  struct State {
    std::ostream* console = nullptr;
    UniqueFd file;
    std::string path;
    std::vector<SecretPair> secrets;           // in registration order
    std::shared_ptr<const Replacer> replacer;  // none while no secret is registered
    std::function<timeutil::TimePoint()> now;
    bool writeFailed = false;  // the console has been told that the file misses lines
    // The stamp of the last line and the second it names: lines come many to a second, and the
    // stamp depends on the second alone.
    bool stamped = false;
    int64_t stampSecond = 0;
    std::string stamp;
  };

  // The RFC 3339 stamp of now, at second resolution.
  static const std::string& stampOf(State& s, timeutil::TimePoint now);

  // Writes one line to the file; the first failure is said on the console.
  static void writeFile(State& s, std::string_view line);

  Logger(std::ostream& console, UniqueFd file, std::string path, bool verbose);

  const bool verbose_;  // fixed at construction, so reading it needs no lock
  Guarded<State> state_;
};

}  // namespace tidewell::audit
