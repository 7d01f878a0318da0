// Bounded capture of command output and the texts the model reads about a run.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "fsutil/project_dir.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

// The work directory of spill files inside a project; it is reached from the project's root
// without following a link, so a link planted in place of .agent or .agent/tmp is refused.
constexpr std::string_view projectTmp = "/.agent/tmp";

// Creates a new file "<stamp>-<prefix>-<random>.out" in dir (made with mode 0700 where missing)
// with mode 0600, given to the project's owner when root runs in a user's project.
tidewell::Result<std::pair<UniqueFd, std::string>> createSpillFile(const std::string& dir,
                                                                   const std::string& prefix) {
  // Inside a project the walk starts at its root; elsewhere at the deepest directory that
  // exists, the rest being made on the way.
  std::filesystem::path base = dir;
  std::filesystem::path rel;
  if (dir.ends_with(projectTmp) && dir.size() > projectTmp.size()) {
    base = dir.substr(0, dir.size() - projectTmp.size());
    rel = projectTmp.substr(1);
  } else {
    std::error_code ec;
    while (!std::filesystem::exists(base, ec) && base.has_relative_path()) {
      rel = rel.empty() ? base.filename() : base.filename() / rel;
      base = base.parent_path();
    }
  }
  Result<std::shared_ptr<const fsutil::ProjectDir>> opened = fsutil::ProjectDir::Open(base);
  if (!opened.ok()) {
    const ErrnoDetail* code = opened.error().Find<ErrnoDetail>();
    return Error::FromErrno(code != nullptr ? code->code : EIO, "mkdir " + base.string());
  }
  std::shared_ptr<const fsutil::ProjectDir> root = std::move(opened).value();
  std::string relDir = rel.empty() ? "" : rel.string() + "/";
  std::string stamp = timeutil::FileStamp(timeutil::WallClock::now());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}-{}-{}.out", stamp, prefix, arc4random());
    std::string path = (std::filesystem::path(dir) / name).string();
    Result<UniqueFd> fd =
        root->OpenFile(relDir + name, O_WRONLY | O_CREAT | O_EXCL, 0600, /*makeDirs=*/true);
    if (fd.ok()) return std::pair{std::move(fd).value(), path};
    const ErrnoDetail* code = fd.error().Find<ErrnoDetail>();
    if (code == nullptr || code->code != EEXIST) return fd.error().Wrap("open " + path);
  }
  return Error::Msg(fmt::format("create spill file in {}: no unused name found", dir));
}

// Stores chunk in a ring of cap bytes as if byte by byte at at, but copies only the bytes that
// survive: the last cap of the chunk.
void ringKeep(char* ring, size_t cap, size_t& at, size_t& n, std::string_view chunk) {
  if (chunk.size() > cap) {
    at = (at + chunk.size() - cap) % cap;
    chunk = chunk.substr(chunk.size() - cap);
  }
  size_t first = std::min(chunk.size(), cap - at);
  std::memcpy(ring + at, chunk.data(), first);
  std::memcpy(ring, chunk.data() + first, chunk.size() - first);
  at = (at + chunk.size()) % cap;
  n = std::min(cap, n + chunk.size());
}

// The valid bytes of a ring in arrival order.
std::string ringText(const char* ring, size_t cap, size_t at, size_t n) {
  if (n < cap) return std::string(ring, n);
  std::string out(ring + at, cap - at);
  out.append(ring, at);
  return out;
}

}  // namespace

SpillWriter::SpillWriter(std::string dir, std::string prefix,
                         std::shared_ptr<const audit::Replacer> secrets)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {
  if (secrets && secrets->Longest() > 0) {
    secrets_ = std::move(secrets);
    redactor_.emplace(secrets_);
    edge_.resize(tailKeep + secrets_->Longest() - 1);
  }
  head_.reserve(inlineLimit);
}

void SpillWriter::Write(std::string_view chunk) {
  total_ += static_cast<int64_t>(chunk.size());
  keepTail(chunk);
  if (!file_.valid() && !fileErr_ && !dir_.empty() && head_.size() + chunk.size() > inlineLimit) {
    openFile();
  }
  size_t keep = file_.valid() ? headKeep : inlineLimit;
  if (file_.valid()) spill(chunk);
  if (head_.size() < keep) head_.append(chunk.substr(0, keep - head_.size()));
  if (secrets_) keepAfterHead(chunk, static_cast<size_t>(total_) - chunk.size(), keep);
}

void SpillWriter::Close() {
  if (file_.valid() && redactor_) {
    if (!fileDone_) redactor_->Finish(*this);
    flushGathered();
  }
  // A file that could hold nothing (a full disk) is no copy of the output: it goes, and the
  // model is told why nothing was saved.
  if (file_.valid() && fileBytes_ == 0 && fileErr_) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  file_.reset();
}

void SpillWriter::keepTail(std::string_view chunk) {
  ringKeep(tail_.data(), tailKeep, tailAt_, tailN_, chunk);
  if (secrets_) ringKeep(edge_.data(), edge_.size(), edgeAt_, edgeN_, chunk);
}

// Keeps the stream bytes [headEnd, headEnd + longest secret - 1) found in bytes, which start at
// stream offset offset; called in stream order.
void SpillWriter::keepAfterHead(std::string_view bytes, size_t offset, size_t headEnd) {
  size_t want = secrets_->Longest() - 1;
  size_t next = headEnd + afterHead_.size();
  if (afterHead_.size() >= want || next < offset || next >= offset + bytes.size()) return;
  afterHead_.append(bytes.substr(next - offset, want - afterHead_.size()));
}

void SpillWriter::openFile() {
  auto created = createSpillFile(dir_, prefix_);
  if (!created.ok()) {
    fileErr_ = created.error();
    return;
  }
  file_ = std::move(created->first);
  path_ = std::move(created->second);
  spill(head_);  // head_ still holds every byte received before this chunk
  if (secrets_) {
    afterHead_.clear();  // the head now ends at headKeep
    keepAfterHead(head_, 0, headKeep);
  }
  if (head_.size() > headKeep) head_.resize(headKeep);
}

// The next bytes of the stream, to the file: as they are without secrets, else through the
// redactor, which calls Plain and Masked.
void SpillWriter::spill(std::string_view chunk) {
  if (fileDone_) return;
  if (redactor_) {
    redactor_->Write(chunk, *this);
  } else {
    writeThrough(chunk);
  }
}

// Without secrets the file is the stream itself: bytes go straight to it, cut at the limit.
void SpillWriter::writeThrough(std::string_view bytes) {
  auto room = static_cast<size_t>(maxSpillSize - fileBytes_);
  if (bytes.size() >= room) {
    bytes = bytes.substr(0, room);
    fileDone_ = true;
  }
  size_t n = writeFile(bytes);
  if (n < bytes.size()) fileDone_ = true;
  fileBytes_ += static_cast<int64_t>(n);
  savedBytes_ += static_cast<int64_t>(n);
}

size_t SpillWriter::room() const {
  return static_cast<size_t>(maxSpillSize - fileBytes_) - gathered_.size();
}

// Stream bytes map one to one onto file bytes, so they may be cut at the size limit.
void SpillWriter::Plain(std::string_view bytes) {
  if (fileDone_) return;
  if (bytes.size() >= room()) {
    bytes = bytes.substr(0, room());
    fileDone_ = true;
  }
  gather(bytes, bytes.size());
}

// A mask goes to the file whole or not at all, so the file always holds the masked form of
// exactly the first savedBytes_ bytes of the stream and never a piece of a mask.
void SpillWriter::Masked(std::string_view mask, size_t secretBytes) {
  if (fileDone_) return;
  if (mask.size() > room()) {
    fileDone_ = true;
    return;
  }
  gather(mask, secretBytes);
  masked_ = true;
}

// Masks and the short pieces between them are gathered into writes of up to spillGather bytes;
// long pieces are written as they are.
void SpillWriter::gather(std::string_view bytes, size_t streamBytes) {
  if (gathered_.size() + bytes.size() > spillGather) flushGathered();
  if (bytes.size() >= spillGather) {
    commit(bytes, streamBytes);
    return;
  }
  if (gathered_.capacity() < spillGather) gathered_.reserve(spillGather);
  gathered_.append(bytes);
  gatheredStream_ += streamBytes;
}

void SpillWriter::flushGathered() {
  if (gathered_.empty()) return;
  commit(gathered_, gatheredStream_);
  gathered_.clear();
  gatheredStream_ = 0;
}

// Writes bytes that stand for streamBytes of the stream. A failed write is cut back and ends
// the file, so it holds the masked form of exactly the first savedBytes_ bytes of the stream.
void SpillWriter::commit(std::string_view bytes, size_t streamBytes) {
  if (fileBroken_) return;
  size_t n = writeFile(bytes);
  if (n < bytes.size()) {
    std::ignore = ::ftruncate(file_.get(), fileBytes_);
    fileBroken_ = true;
    fileDone_ = true;
    return;
  }
  fileBytes_ += static_cast<int64_t>(n);
  savedBytes_ += static_cast<int64_t>(streamBytes);
}

// Writes bytes to the spill file and returns how many were written before a failure, whose
// cause is kept for the text the model reads.
size_t SpillWriter::writeFile(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!fileErr_) fileErr_ = Error::FromErrno(n < 0 ? errno : ENOSPC, "write " + path_);
      break;
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

std::string SpillWriter::tailText() const {
  return ringText(tail_.data(), tailKeep, tailAt_, tailN_);
}

// The length of the head that shows no piece of a secret: the head stops before a secret that
// its cut would split.
size_t SpillWriter::headShown() const {
  if (!secrets_) return head_.size();
  size_t back = std::min(head_.size(), secrets_->Longest() - 1);
  std::string around = head_.substr(head_.size() - back) + afterHead_;
  return head_.size() - back + secrets_->Straddling(around, back).first;
}

// How many of the tail's first bytes to leave out so that it starts after a secret that its cut
// would split.
size_t SpillWriter::tailSkipped(size_t tailBytes) const {
  if (!secrets_) return 0;
  std::string around = ringText(edge_.data(), edge_.size(), edgeAt_, edgeN_);
  size_t cut = around.size() - tailBytes;
  return secrets_->Straddling(around, cut).second - cut;
}

// Where the full text went. Without a secret in it the file holds the stream's bytes exactly;
// with one, the counts tell how much of the stream it holds and how large it is.
std::string SpillWriter::savedText() const {
  if (!path_.empty()) {
    std::vector<std::string> notes;
    if (savedBytes_ < total_) notes.push_back(fmt::format("first {} bytes only", savedBytes_));
    if (fileErr_) notes.push_back("saving stopped: " + fileErr_->Message());
    if (masked_) notes.push_back(fmt::format("secrets masked, file size {} bytes", fileBytes_));
    if (notes.empty()) return "full output saved to " + path_;
    return fmt::format("full output saved to {} ({})", path_, fmt::join(notes, ", "));
  }
  if (fileErr_) return "could not save full output: " + fileErr_->Message();
  return "not saved";
}

std::string SpillWriter::Text() const {
  if (total_ <= static_cast<int64_t>(inlineLimit)) return head_;
  std::string_view head = std::string_view(head_).substr(0, headShown());
  std::string tail = tailText();
  tail.erase(0, tailSkipped(tail.size()));
  int64_t omitted = std::max<int64_t>(
      0, total_ - static_cast<int64_t>(head.size()) - static_cast<int64_t>(tail.size()));
  return fmt::format(
      "{}\n\n[... {} bytes omitted of {} total; {}; use read_file with offset/limit or grep to "
      "inspect ...]\n\n{}",
      head, omitted, total_, savedText(), tail);
}

std::optional<std::string> SpillWriter::Path() const {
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
  out += r.stdoutText;
  if (!r.stdoutText.empty() && r.stdoutText.back() != '\n') out += '\n';
  out += "--- stderr ---\n";
  out += r.stderrText;
  return out;
}

ToolResult commandResult(std::string_view display, std::string_view cwd, const CommandResult& r) {
  ToolResult res;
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
  res.audit = {{"command", std::string(display)}};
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
