#include "audit/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.h"

namespace tidewell::audit {
namespace {

constexpr size_t minSecretBytes = 4;
static_assert(minSecretBytes >= Replacer::minSecret);
constexpr mode_t logFileMode = 0600;

constexpr std::array<std::string_view, 4> levelNames = {"DEBUG", "INFO", "WARN", "ERROR"};

// Out-of-range levels print as ERROR, so they are treated as ERROR everywhere.
Level normalized(Level level) {
  int v = static_cast<int>(level);
  return v >= 0 && v < static_cast<int>(levelNames.size()) ? level : Level::Error;
}

// Writes one whole line. O_APPEND makes a single write land at the end of the file in one
// piece, also among other processes; only after a short write (a full disk) is the rest sent
// separately. Returns 0 or the errno of the failure (ENOSPC for no progress): logging must never
// stop the agent, the caller only reports it.
int writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void writeConsole(std::ostream& console, std::string_view line) {
  console.write(line.data(), static_cast<std::streamsize>(line.size()));
  console.flush();
  console.clear();  // a failed write must not silence every later line
}

// The bytes Quote leaves as they are: printable ASCII other than a quote and a backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool plainByte(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// Appends value quoted exactly as text::Quote quotes it, without decoding every character:
// Quote leaves printable ASCII other than a quote and a backslash as it is, so runs of those are
// copied at once and only the runs between them go through Quote. A cut at such a byte never
// falls inside a UTF-8 sequence (nor makes a broken one decode differently), so the pieces
// quote as the whole would.
void appendQuoted(std::string& line, std::string_view value) {
  line += '"';
  while (!value.empty()) {
    auto other = std::find_if_not(value.begin(), value.end(), plainByte);
    size_t plain = static_cast<size_t>(other - value.begin());
    line.append(value.substr(0, plain));
    value.remove_prefix(plain);
    if (value.empty()) break;
    size_t special =
        static_cast<size_t>(std::find_if(value.begin(), value.end(), plainByte) - value.begin());
    std::string quoted = text::Quote(value.substr(0, special));
    line.append(std::string_view(quoted).substr(1, quoted.size() - 2));
    value.remove_prefix(special);
  }
  line += '"';
}

int syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string_view LevelText(Level level) {
  return levelNames[static_cast<size_t>(normalized(level))];
}

Logger::Logger(std::ostream& console, UniqueFd file, std::string path, bool verbose)
    : verbose_(verbose) {
  auto s = state_.lock();
  s->console = &console;
  s->file = std::move(file);
  s->path = std::move(path);
  s->now = [] { return timeutil::WallClock::now(); };
}

Logger::~Logger() = default;

Result<std::unique_ptr<Logger>> Logger::New(std::ostream& console,
                                            const std::filesystem::path& path, bool verbose) {
  UniqueFd file;
  if (!path.empty()) {
    file.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, logFileMode));
    if (!file.valid()) {
      return Error::FromErrno(errno, "").Wrap("failed to open audit log " + path.string());
    }
  }
  return std::unique_ptr<Logger>(new Logger(console, std::move(file), path.string(), verbose));
}

std::unique_ptr<Logger> Logger::WithFile(std::ostream& console, UniqueFd file,
                                         const std::filesystem::path& path, bool verbose) {
  return std::unique_ptr<Logger>(new Logger(console, std::move(file), path.string(), verbose));
}

void Logger::writeFile(State& s, std::string_view line) {
  int err = writeLine(s.file.get(), line);
  if (err == 0 || s.writeFailed) return;
  // Once: a full disk would otherwise repeat it for every line, and the operator needs to know
  // only that the audit log is incomplete and why.
  s.writeFailed = true;
  writeConsole(*s.console,
               fmt::format("ERROR could not write audit log {}: {} (the log misses this record "
                           "and may miss later ones)\n",
                           s.path, Error::FromErrno(err, "").Message()));
}

const std::string& Logger::stampOf(State& s, timeutil::TimePoint now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t second = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);  // rounded down
  if (!s.stamped || second != s.stampSecond) {
    s.stamp = timeutil::RFC3339(now);
    s.stampSecond = second;
    s.stamped = true;
  }
  return s.stamp;
}

void Logger::Log(Level level, std::string_view message) {
  level = normalized(level);
  auto s = state_.lock();
  std::string text = s->replacer ? s->replacer->Replace(message) : std::string(message);
  if (level == Level::Warn || level == Level::Error || verbose_) {
    writeConsole(*s->console, fmt::format("{} {}\n", LevelText(level), text));
  }
  if (s->file.valid() && (level != Level::Debug || verbose_)) {
    writeFile(*s, fmt::format("{} {} {}\n", stampOf(*s, s->now()), LevelText(level), text));
  }
}

void Logger::Action(const std::vector<Field>& fields) {
  auto s = state_.lock();
  if (!s->file.valid()) return;
  std::string line = stampOf(*s, s->now());
  line += " ACTION";
  for (const Field& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    if (s->replacer) {
      appendQuoted(line, s->replacer->Replace(field.value));
    } else {
      appendQuoted(line, field.value);
    }
  }
  line += '\n';
  writeFile(*s, line);
}

void Logger::AddSecret(std::string_view secret, std::string_view masked) {
  if (secret.size() < minSecretBytes) return;
  auto s = state_.lock();
  s->secrets.push_back(SecretPair{std::string(secret), std::string(masked)});
  s->replacer = std::make_shared<const Replacer>(s->secrets);
}

std::string Logger::Redact(std::string_view text) {
  // The replacer is immutable: take it under the lock, then scan a large text without holding
  // up other threads' log lines.
  std::shared_ptr<const Replacer> replacer = state_.lock()->replacer;
  return replacer ? replacer->Replace(text) : std::string(text);
}

std::shared_ptr<const Replacer> Logger::CurrentReplacer() { return state_.lock()->replacer; }

Result<void> Logger::Close() {
  auto s = state_.lock();
  if (!s->file.valid()) return {};
  UniqueFd file = std::move(s->file);
  int syncErr = syncFd(file.get());
  // EINVAL: the file (a device such as /dev/null) cannot be flushed; there is nothing to lose.
  if (syncErr == EINVAL) syncErr = 0;
  int closeErr = ::close(file.release()) != 0 && errno != EINTR ? errno : 0;
  if (syncErr != 0) return Error::FromErrno(syncErr, "sync " + s->path);
  if (closeErr != 0) return Error::FromErrno(closeErr, "close " + s->path);
  return {};
}

void Logger::SetClock(std::function<timeutil::TimePoint()> now) {
  state_.lock()->now = std::move(now);
}

}  // namespace tidewell::audit
