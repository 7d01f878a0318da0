// Parse, Target and Apply: reading unified diffs and applying one file's hunks.

#include "patch/patch.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "patch/patch_internal.h"

namespace tidewell::patch {
namespace {

const RE2& hunkRe() {
  static const RE2 re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  return re;
}

// The lines of a patch text: split at newlines, numbered from 1 by their index + 1. The piece
// after a final newline is the last (empty) line.
std::vector<std::string_view> splitAll(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isFileHeader(const std::vector<std::string_view>& lines, size_t i) {
  return text::HasPrefix(lines[i], "--- ") && i + 1 < lines.size() &&
         text::HasPrefix(lines[i + 1], "+++ ");
}

// A patch written with CRLF line ends as a whole (its header lines end in CR) is read as LF. In
// any other patch a CR before a newline is part of the line: diff -u and git diff of files with
// CRLF line ends write them that way, and those hunks must match the CRs of the file.
bool crlfPatch(std::string_view diff) {
  std::vector<std::string_view> lines = splitAll(diff);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isFileHeader(lines, i)) return text::HasSuffix(lines[i], "\r");
  }
  return false;
}

// The path of a header line: after the four-character prefix, cut at the first tab (a time
// stamp follows), trimmed.
std::string headerPath(std::string_view line) {
  std::string_view rest = line.substr(4);
  rest = rest.substr(0, rest.find('\t'));
  return std::string(text::TrimSpace(rest));
}

// Parses a decimal count of the hunk header; false when it does not fit an int.
bool parseCount(const std::string& digits, int& out) {
  if (digits.empty()) return true;  // absent: the default stays
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  return ec == std::errc() && ptr == end;
}

void markNoEOL(Hunk& h, char lastKind) {
  if (lastKind == '+') h.newNoEOL = true;
  if (lastKind == '-') h.oldNoEOL = true;
  if (lastKind == ' ') {
    h.oldNoEOL = true;
    h.newNoEOL = true;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view diff) : lines_(splitAll(diff)) {}

  tidewell::Result<std::vector<FilePatch>> Run() {
    size_t i = 0;
    while (i < lines_.size()) {
      if (isFileHeader(lines_, i)) {
        FilePatch fp;
        fp.oldPath = headerPath(lines_[i]);
        fp.newPath = headerPath(lines_[i + 1]);
        fp.isNew = fp.oldPath == "/dev/null";
        fp.isDelete = fp.newPath == "/dev/null";
        patches_.push_back(std::move(fp));
        i += 2;
        continue;
      }
      if (text::HasPrefix(lines_[i], "@@ ")) {
        TIDEWELL_ASSIGN_OR_RETURN(i, hunk(i));
        continue;
      }
      ++i;  // git's extended headers, text between files
    }
    if (patches_.empty()) {
      return Error::Msg("no file headers found (expected unified diff with ---/+++ lines)");
    }
    for (const FilePatch& fp : patches_) {
      if (fp.hunks.empty()) return Error::Msg(fmt::format("{}: no hunks", fp.newPath));
    }
    return std::move(patches_);
  }

 private:
  // Reads the hunk whose header is line i; returns the index of the line after it.
  tidewell::Result<size_t> hunk(size_t i) {
    const size_t number = i + 1;
    if (patches_.empty()) {
      return Error::Msg(fmt::format("line {}: hunk without file header (--- / +++)", number));
    }
    Hunk h;
    std::string oldStart, oldLines, newStart, newLines;
    h.oldLines = 1;
    h.newLines = 1;
    re2::StringPiece header(lines_[i].data(), lines_[i].size());
    if (!RE2::PartialMatch(header, hunkRe(), &oldStart, &oldLines, &newStart, &newLines) ||
        !parseCount(oldStart, h.oldStart) || !parseCount(oldLines, h.oldLines) ||
        !parseCount(newStart, h.newStart) || !parseCount(newLines, h.newLines)) {
      return Error::Msg(
          fmt::format("line {}: malformed hunk header {}", number, text::Quote(lines_[i])));
    }
    int oldSeen = 0;
    int newSeen = 0;
    char last = 0;
    size_t j = i + 1;
    for (; j < lines_.size() && (oldSeen < h.oldLines || newSeen < h.newLines); ++j) {
      std::string_view line = lines_[j];
      if (line.empty()) {
        if (j + 1 == lines_.size()) break;  // the piece after the final newline
        line = " ";
      }
      char kind = line[0];
      if (kind == '\\') {
        markNoEOL(h, last);
        continue;
      }
      if (kind != ' ' && kind != '-' && kind != '+') {
        return Error::Msg(
            fmt::format("line {}: unexpected line in hunk: {}", j + 1, text::Quote(line)));
      }
      if (kind != '+') ++oldSeen;
      if (kind != '-') ++newSeen;
      h.lines.emplace_back(line);
      last = kind;
    }
    if (oldSeen != h.oldLines || newSeen != h.newLines) {
      return Error::Msg(
          fmt::format("line {}: hunk is truncated (expected -{} +{} lines, got -{} +{})", number,
                      h.oldLines, h.newLines, oldSeen, newSeen));
    }
    if (j < lines_.size() && text::HasPrefix(lines_[j], "\\")) {
      markNoEOL(h, last);
      ++j;
    }
    patches_.back().hunks.push_back(std::move(h));
    return j;
  }

  std::vector<std::string_view> lines_;
  std::vector<FilePatch> patches_;
};

// The lines of a file's content without their newlines, and whether it ended in one (empty
// content has no lines and counts as ending in one).
std::vector<std::string_view> splitLines(std::string_view content, bool& endsInNewline) {
  std::vector<std::string_view> lines;
  endsInNewline = true;
  if (content.empty()) return lines;
  endsInNewline = content.back() == '\n';
  if (endsInNewline) content.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

bool equalAt(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& want,
             size_t pos) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (lines[pos + i] != want[i]) return false;
  }
  return true;
}

}  // namespace

long findBlock(const std::vector<std::string_view>& lines,
               const std::vector<std::string_view>& want, long hint, long minPos) {
  const long n = static_cast<long>(lines.size());
  if (want.empty()) return std::min(std::max(hint, minPos), n);
  const long lastStart = n - static_cast<long>(want.size());  // may be negative
  if (hint > lastStart) {
    // No position above the hint fits: only the downward positions are left, nearest first.
    for (long p = lastStart; p >= minPos; --p) {
      if (equalAt(lines, want, static_cast<size_t>(p))) return p;
    }
    return -1;
  }
  for (long d = 0;; ++d) {
    long up = hint + d;
    long down = hint - d;
    if (up > lastStart && down < minPos) return -1;
    if (up <= lastStart && up >= minPos && equalAt(lines, want, static_cast<size_t>(up))) {
      return up;
    }
    if (d > 0 && down >= minPos && equalAt(lines, want, static_cast<size_t>(down))) return down;
  }
}

tidewell::Result<std::vector<FilePatch>> Parse(std::string_view diff) {
  if (crlfPatch(diff)) {
    std::string lf = text::ReplaceAll(diff, "\r\n", "\n");
    return Reader(lf).Run();
  }
  return Reader(diff).Run();
}

std::string FilePatch::Target(int strip) const {
  if (strip < 0) {
    bool oldGit = text::HasPrefix(oldPath, "a/") || isNew;
    bool newGit = text::HasPrefix(newPath, "b/") || isDelete;
    strip = oldGit && newGit ? 1 : 0;
  }
  std::vector<std::string> parts = text::Split(isDelete ? oldPath : newPath, '/');
  if (static_cast<size_t>(strip) < parts.size()) {
    std::string out;
    for (size_t i = static_cast<size_t>(strip); i < parts.size(); ++i) {
      if (i > static_cast<size_t>(strip)) out += '/';
      out += parts[i];
    }
    return out;
  }
  return parts.empty() ? std::string() : parts.back();
}

tidewell::Result<std::string> FilePatch::Apply(std::string_view old) const {
  if (isNew && !old.empty()) return Error::Msg("patch creates the file but it already exists");
  bool endsInNewline = true;
  const std::vector<std::string_view> lines = splitLines(old, endsInNewline);
  // The new content is written as it is made: each line followed by a newline, the last one
  // taken back at the end when the file is to end without one.
  std::string out;
  out.reserve(old.size() + 1);
  size_t outLines = 0;
  auto copy = [&](long from, long to) {
    for (long i = from; i < to; ++i) {
      out += lines[static_cast<size_t>(i)];
      out += '\n';
    }
    outLines += static_cast<size_t>(to - from);
  };
  std::vector<std::string_view> want;
  long pos = 0;
  long offset = 0;
  for (size_t n = 0; n < hunks.size(); ++n) {
    const Hunk& h = hunks[n];
    want.clear();
    for (const std::string& line : h.lines) {
      if (line[0] != '+') want.emplace_back(std::string_view(line).substr(1));
    }
    long start = h.oldLines == 0 ? h.oldStart : static_cast<long>(h.oldStart) - 1;
    long found = findBlock(lines, want, std::max(offset + start, pos), pos);
    if (found < 0) {
      return Error::Msg(fmt::format("hunk {} (@@ -{},{}) does not apply: context not found", n + 1,
                                    h.oldStart, h.oldLines));
    }
    copy(pos, found);
    for (const std::string& line : h.lines) {
      if (line[0] == '-') continue;
      out.append(line, 1);
      out += '\n';
      ++outLines;
    }
    pos = found + static_cast<long>(want.size());
    if (pos == static_cast<long>(lines.size())) endsInNewline = !h.newNoEOL;
    offset = found - start;
  }
  copy(pos, static_cast<long>(lines.size()));
  if (isDelete) {
    if (outLines > 0) {
      return Error::Msg("patch deletes the file but content remains after applying it");
    }
    return std::string();
  }
  if (outLines > 0 && !endsInNewline) out.pop_back();
  return out;
}

}  // namespace tidewell::patch
