/*
 * Returns a numbered window of a text file's lines. Run decodes the arguments, has the guard
 * resolve and check the path, opens it if stat shows a regular file, and reads a first block to
 * tell binary from text. Those bytes are already consumed from the descriptor, so they are passed
 * to readLines, which continues from there and feeds LineWindow line by line. Reading goes on past
 * the window, since the header reports the file's total line count.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/unique_fd.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

constexpr int64_t readDefaultLines = 500;
constexpr int64_t readMaxLines = 5000;
// Tested before a line is appended, so the last one may carry the text past it: at 65500 bytes a
// 100-byte line is still added, making 65608 with its number, tab and newline, and the next wanted
// line sets capped.
constexpr size_t readMaxBytes = 65536;  // of numbered output
constexpr size_t readMaxLineBytes = 16 << 20;
constexpr size_t readChunkBytes = 65536;

struct ReadFileArgs {
  std::string path;
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;

  ArgFields fields() { return {{"path", &path}, {"offset", &offset}, {"limit", &limit}}; }
};

// The numbered window of a file's lines, built while every line is counted.
struct LineWindow {
  int64_t start = 1;
  int64_t budget = readDefaultLines;
  int64_t total = 0;
  int64_t shown = 0;
  bool capped = false;
  std::string text;

  // Asks about the line still being assembled, which is number total + 1: with start 10 and total
  // 9 the answer is yes while budget remains.
  bool wants() const { return total + 1 >= start && shown < budget; }

  // Takes the next line (without its newline; a carriage return before it already dropped).
  void add(std::string_view line) {
    // Counted before any return, so skipped and capped lines still enter the total.
    ++total;
    if (total < start || shown >= budget) return;
    if (text.size() > readMaxBytes) {
      capped = true;
      return;
    }
    // One huge line (minified code, a data dump) would otherwise pass the cap whole.
    if (line.size() > readMaxBytes) {
      text += fmt::format("{:6d}\t{}\n", total, clip(line, readMaxBytes));
      capped = true;
    } else {
      text += fmt::format("{:6d}\t{}\n", total, line);
    }
    ++shown;
  }
};

// Reads fd to its end, handing every line to the window. A line longer than readMaxLineBytes
// fails the read.
tidewell::Result<void> readLines(const Context& ctx, int fd, std::string_view head, LineWindow& w) {
  std::string line;
  size_t lineBytes = 0;  // of the current line, also when it is not kept
  std::string chunk(readChunkBytes, '\0');
  std::string_view pending = head;
  bool eof = false;
  auto takeLine = [&](std::string_view tail) {
    std::string_view l = tail;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    w.add(l);
  };
  // The first pass works on head without reading; a read follows only once pending is used up. An
  // empty file adds no line.
  while (!eof || !pending.empty()) {
    if (pending.empty()) {
      if (ctx.Done()) return ctx.Err();
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "read");
      if (n == 0) {
        eof = true;
        continue;
      }
      pending = std::string_view(chunk.data(), static_cast<size_t>(n));
    }
    size_t nl = pending.find('\n');
    std::string_view piece = pending.substr(0, nl);
    // Counted apart from the buffer, which stays empty for lines outside the window, so the length
    // limit holds for those too.
    lineBytes += piece.size();
    if (lineBytes > readMaxLineBytes) {
      return Error::Msg(
          fmt::format("line {} is longer than {} bytes", w.total + 1, readMaxLineBytes));
    }
    // Bounds memory: a line stops growing once it is over readMaxBytes, which is enough for add to
    // see that it must be clipped. Unwanted lines are not stored and reach add empty, just to be
    // counted.
    bool keep = w.wants() && w.text.size() <= readMaxBytes && line.size() <= readMaxBytes;
    if (keep) line.append(piece);
    if (nl == std::string_view::npos) {
      pending = {};
      continue;
    }
    pending.remove_prefix(nl + 1);
    takeLine(line);
    line.clear();
    lineBytes = 0;
  }
  // Tests lineBytes because the buffer is also empty for a line that was not kept. Both "a\nb" and
  // "a\nb\n" count as two lines.
  if (lineBytes > 0) takeLine(line);  // a last line without a newline
  return {};
}

class ReadFileTool : public Tool {
 public:
  std::string Description() const override {
    return "Read a text file with line numbers. Use offset/limit (in lines) for large files. "
           "Relative paths are relative to PROJECT_ROOT.";
  }
  std::string Name() const override { return "read_file"; }
  json Schema() const override {
    return obj(
        {
            {"path", str("file path")},
            {"offset", num("first line to return, 1-based (default 1)")},
            {"limit", num("maximum number of lines (default 500, max 5000)")},
        },
        "path");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    ReadFileArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("read_file", d.error());
    if (env.guard == nullptr) return fail("read_file", Error::Msg("no policy guard"));
    if (text::TrimSpace(a.path).empty()) return fail("read_file", Error::Msg("path is required"));
    // The guard check, stat and open below all use this resolved path, so what is checked is what
    // gets opened.
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "read " + path;
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    // Looked at before opening: a FIFO or device is never opened, so reading cannot hang on it
    // or disturb it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fail(summary, Error::FromErrno(errno, "stat " + path));
    if (S_ISDIR(st.st_mode)) {
      return fail(summary, Error::Msg(path + " is a directory; use list_dir"));
    }
    if (!S_ISREG(st.st_mode)) return fail(summary, Error::Msg(path + " is not a regular file"));
    // O_NONBLOCK keeps open from waiting for a writer if the path has become a FIFO since stat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fail(summary, Error::FromErrno(errno, "open " + path));
    // The path may lead to another file by now, so the type is tested again on the descriptor.
    // This also refreshes st, whose size is reported below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(summary, Error::Msg(path + " is not a regular file"));
    }
    tidewell::Result<std::string> head = readHead(fd.get());
    if (!head.ok()) return fail(summary, head.error().Wrap("failed to read " + path));
    if (isBinary(*head)) {
      ToolResult r;
      r.ok = true;
      r.summary = summary + " (binary)";
      r.output = fmt::format(
          "{} is a binary file ({} bytes); use exec with strings, xxd or file to inspect it", path,
          st.st_size);
      return r;
    }

    LineWindow w;
    const int64_t offset = a.offset.value_or(1);
    // A missing limit becomes 0 and so takes the default, as zero and negative values do; 9000 is
    // cut to 5000.
    const int64_t limit = a.limit.value_or(0);
    w.start = offset < 1 ? 1 : offset;
    w.budget = limit < 1 ? readDefaultLines : std::min(limit, readMaxLines);
    if (tidewell::Result<void> ok = readLines(ctx, fd.get(), *head, w); !ok.ok()) {
      return fail(summary, ok.error().Wrap("failed to read " + path));
    }
    std::string out = fmt::format("file: {} ({} bytes, {} lines)\n", path, st.st_size, w.total);
    // Lines from start to the end of the file. With 1200 lines, start 1 and 500 shown, rest is
    // 1200, so the range notice appears.
    int64_t rest = std::max<int64_t>(0, w.total - w.start + 1);
    if (w.start > 1 || w.shown < rest) {
      out += fmt::format("showing lines {}-{}; use offset/limit to read more\n", w.start,
                         w.start + w.shown - 1);
    }
    if (w.capped) out += "output capped at 64 KiB; use a smaller limit\n";
    ToolResult r;
    r.ok = true;
    r.summary = fmt::format("read {} ({} lines)", path, w.shown);
    r.output = out + w.text;
    return r;
  }

 private:
  // The first binarySniffBytes bytes (fewer when the file is shorter).
  static tidewell::Result<std::string> readHead(int fd) {
    // A single read may return fewer bytes than asked, hence the loop until the buffer is full or
    // the file ends. The final resize drops the unused zero bytes, which would otherwise pass for
    // file content.
    std::string head(binarySniffBytes, '\0');
    size_t have = 0;
    while (have < head.size()) {
      ssize_t n = ::read(fd, head.data() + have, head.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "read");
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    head.resize(have);
    return head;
  }
};

}  // namespace

std::unique_ptr<Tool> newReadFileTool() { return std::make_unique<ReadFileTool>(); }

}  // namespace tidewell::tools
