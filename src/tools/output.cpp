// Bounded capture of command output and the texts the model reads about a run.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "base/timeutil.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

// mkdir -p with mode 0700 for every directory it creates.
tidewell::Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != dir) TIDEWELL_TRY(makeDirs(parent.string()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, "mkdir " + dir);
  }
  return {};
}

// Creates a new file "<stamp>-<prefix>-<random>.out" in dir with mode 0600.
tidewell::Result<std::pair<UniqueFd, std::string>> createSpillFile(const std::string& dir,
                                                                   const std::string& prefix) {
  std::string stamp = timeutil::FileStamp(timeutil::WallClock::now());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        (std::filesystem::path(dir) / fmt::format("{}-{}-{}.out", stamp, prefix, arc4random()))
            .string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), path};
    if (errno != EEXIST) return Error::FromErrno(errno, "open " + path);
  }
  return Error::Msg(fmt::format("create spill file in {}: no unused name found", dir));
}

}  // namespace

spillWriter::spillWriter(std::string dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {
  head_.reserve(inlineLimit);
}

void spillWriter::Write(std::string_view chunk) {
  total_ += static_cast<int64_t>(chunk.size());
  keepTail(chunk);
  if (!file_.valid() && !fileErr_ && !dir_.empty() && head_.size() + chunk.size() > inlineLimit) {
    openFile();
  }
  size_t keep = file_.valid() ? headKeep : inlineLimit;
  if (file_.valid()) writeFile(chunk);
  if (head_.size() < keep) head_.append(chunk.substr(0, keep - head_.size()));
}

// Equivalent to storing every byte at tailAt_ and advancing it, but copies only the bytes that
// survive: the last tailKeep of the chunk.
void spillWriter::keepTail(std::string_view chunk) {
  if (chunk.size() > tailKeep) {
    tailAt_ = (tailAt_ + chunk.size() - tailKeep) % tailKeep;
    chunk = chunk.substr(chunk.size() - tailKeep);
  }
  size_t first = std::min(chunk.size(), tailKeep - tailAt_);
  std::memcpy(tail_.data() + tailAt_, chunk.data(), first);
  std::memcpy(tail_.data(), chunk.data() + first, chunk.size() - first);
  tailAt_ = (tailAt_ + chunk.size()) % tailKeep;
  tailN_ = std::min(tailKeep, tailN_ + chunk.size());
}

void spillWriter::openFile() {
  if (tidewell::Result<void> made = makeDirs(dir_); !made.ok()) {
    fileErr_ = made.error();
    return;
  }
  auto created = createSpillFile(dir_, prefix_);
  if (!created.ok()) {
    fileErr_ = created.error();
    return;
  }
  file_ = std::move(created->first);
  path_ = std::move(created->second);
  writeFile(head_);  // head_ still holds every byte received before this chunk
  if (head_.size() > headKeep) head_.resize(headKeep);
}

// Appends to the spill file up to maxSpillSize. After a failed or short write nothing more is
// written, so the file always holds exactly the first fileBytes_ bytes of the stream.
void spillWriter::writeFile(std::string_view chunk) {
  if (fileBroken_) return;
  chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()),
                                                                maxSpillSize - fileBytes_)));
  while (!chunk.empty()) {
    ssize_t n = ::write(file_.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fileBroken_ = true;
      return;
    }
    fileBytes_ += n;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
}

std::string spillWriter::tailText() const {
  if (tailN_ < tailKeep) return std::string(tail_.data(), tailN_);
  std::string out(tail_.data() + tailAt_, tailKeep - tailAt_);
  out.append(tail_.data(), tailAt_);
  return out;
}

std::string spillWriter::savedText() const {
  if (!path_.empty()) {
    std::string where = "full output saved to " + path_;
    if (fileBytes_ < total_) where += fmt::format(" (first {} bytes only)", fileBytes_);
    return where;
  }
  if (fileErr_) return "could not save full output: " + fileErr_->Message();
  return "not saved";
}

std::string spillWriter::Text() const {
  if (total_ <= static_cast<int64_t>(inlineLimit)) return head_;
  int64_t omitted = std::max<int64_t>(
      0, total_ - static_cast<int64_t>(head_.size()) - static_cast<int64_t>(tailN_));
  return fmt::format(
      "{}\n\n[... {} bytes omitted of {} total; {}; use read_file with offset/limit or grep to "
      "inspect ...]\n\n{}",
      head_, omitted, total_, savedText(), tailText());
}

std::optional<std::string> spillWriter::Path() const {
  if (path_.empty()) return std::nullopt;
  return path_;
}

std::string format(const CommandResult& r, std::string_view header) {
  std::string out(header);
  out +=
      fmt::format("exit_code: {}\nduration: {}\n", r.exitCode, timeutil::DurationText(r.duration));
  if (r.timedOut) out += "timed_out: true (process group killed)\n";
  if (r.err && !r.timedOut) out += fmt::format("error: {}\n", r.err->Message());
  out += "--- stdout ---\n";
  out += r.stdout;
  if (!r.stdout.empty() && r.stdout.back() != '\n') out += '\n';
  out += "--- stderr ---\n";
  out += r.stderr;
  return out;
}

Result commandResult(std::string_view display, std::string_view cwd, const CommandResult& r) {
  Result res;
  if (r.timedOut) {
    res.summary = fmt::format("{} → timed out", display);
  } else if (r.err && r.exitCode < 0) {
    res.summary = fmt::format("{} → {}", display, r.err->Message());
  } else {
    res.summary = fmt::format("{} → exit={}", display, r.exitCode);
  }
  res.output = format(r, fmt::format("command: {}\ncwd: {}\n", display, cwd));
  res.ok = !r.err && r.exitCode == 0;
  res.exitCode = r.exitCode;
  res.audit = {"command", std::string(display)};
  return res;
}

std::string quoteArgv(const std::vector<std::string>& argv) {
  static constexpr std::string_view special = " \t\n'\"\\$`;&|<>(){}*?[]#~";
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    if (!arg.empty() && arg.find_first_of(special) == std::string::npos) {
      out += arg;
      continue;
    }
    out += '\'';
    out += text::ReplaceAll(arg, "'", "'\\''");
    out += '\'';
  }
  return out;
}

}  // namespace tidewell::tools
