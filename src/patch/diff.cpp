// Unified: the line diff (Myers' greedy search with a trace, then a walk back along it) and the
// unified-diff writer.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "patch/patch.h"
#include "patch/patch_internal.h"

namespace tidewell::patch {
namespace {

// One step of an edit script. The line's text (with its newline, if it has one) is the old
// line for equal and delete steps and the new line for insert steps.
enum class OpKind : char { Equal = ' ', Delete = '-', Insert = '+' };

struct Edit {
  int32_t a;  // old line (equal, delete) or old position before which the line is inserted
  int32_t b;  // new line (equal, insert) or new position at which the line disappears
  OpKind kind;
};

// The lines of a text, each keeping its newline: starts of the lines and one hash per line, so
// that the search compares two numbers before it compares bytes. Splitting stops past
// maxDiffLines lines (tooLong), so a huge text costs no memory before it is refused.
class LineTable {
 public:
  explicit LineTable(std::string_view text) : text_(text) {
    size_t start = 0;
    while (start < text.size()) {
      if (starts_.size() == maxDiffLines) {
        tooLong_ = true;
        return;
      }
      starts_.push_back(start);
      size_t nl = text.find('\n', start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    starts_.push_back(text.size());
    hashes_.reserve(size());
    for (size_t i = 0; i < size(); ++i) hashes_.push_back(std::hash<std::string_view>{}(Line(i)));
  }

  bool tooLong() const { return tooLong_; }
  size_t size() const { return starts_.size() - 1; }
  std::string_view Line(size_t i) const {
    return text_.substr(starts_[i], starts_[i + 1] - starts_[i]);
  }
  size_t Hash(size_t i) const { return hashes_[i]; }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
  std::vector<size_t> hashes_;
  bool tooLong_ = false;
};

bool sameLine(const LineTable& a, size_t x, const LineTable& b, size_t y) {
  return a.Hash(x) == b.Hash(y) && a.Line(x) == b.Line(y);
}

// The furthest x of each diagonal after every round D of the search. Round D keeps only the
// diagonals -D, -D+2, ..., D: the walk back reads nothing else (every other entry reads 0).
class SearchTrace {
 public:
  void Record(int d, const std::vector<int32_t>& v, int offset) {
    for (int k = -d; k <= d; k += 2)
      xs_.push_back(v[static_cast<size_t>(static_cast<int64_t>(k) + offset)]);
  }
  int32_t At(int d, int k) const {
    if (k < -d || k > d || ((k + d) & 1) != 0) return 0;
    size_t base = static_cast<size_t>(d) * static_cast<size_t>(d + 1) / 2;
    return xs_[base + static_cast<size_t>((k + d) / 2)];
  }

 private:
  std::vector<int32_t> xs_;
};

// The edit script from the old lines to the new ones, deletions before insertions within a
// changed block. Fails with ErrTooDifferent past maxEditDist differing steps.
tidewell::Result<std::vector<Edit>> myers(const LineTable& a, const LineTable& b) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  const int maxD = std::min(maxEditDist, n + m);
  const int offset = maxD + 1;
  std::vector<int32_t> v(2 * static_cast<size_t>(maxD) + 3, 0);
  auto at = [&](int k) -> int32_t& {
    return v[static_cast<size_t>(static_cast<int64_t>(k) + offset)];
  };
  SearchTrace trace;
  int end = -1;
  for (int d = 0; end < 0; ++d) {
    if (d > maxEditDist) return Error::FromSentinel(ErrTooDifferent);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && sameLine(a, static_cast<size_t>(x), b, static_cast<size_t>(y))) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) end = d;
    }
    trace.Record(d, v, offset);
  }

  std::vector<Edit> steps;
  steps.reserve(static_cast<size_t>(std::max(n, m)) + static_cast<size_t>(end));
  int x = n;
  int y = m;
  auto equalStep = [&] {
    steps.push_back({x - 1, y - 1, OpKind::Equal});
    --x;
    --y;
  };
  for (int d = end; d > 0; --d) {
    int k = x - y;
    bool down = k == -d || (k != d && trace.At(d - 1, k - 1) < trace.At(d - 1, k + 1));
    int prevK = down ? k + 1 : k - 1;
    int prevX = trace.At(d - 1, prevK);
    int prevY = prevX - prevK;
    while (x > prevX && y > prevY) equalStep();
    if (x == prevX) {
      steps.push_back({x, y - 1, OpKind::Insert});
      --y;
    } else {
      steps.push_back({x - 1, y, OpKind::Delete});
      --x;
    }
  }
  while (x > 0 && y > 0) equalStep();
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// "s+1" for one line, "s+1,0" for none, "s+1,n" otherwise.
void appendRange(std::string& out, int start, int count) {
  if (count == 1) {
    fmt::format_to(std::back_inserter(out), "{}", start + 1);
  } else {
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
  }
}

void writeHunk(std::string& out, const LineTable& a, const LineTable& b, const Edit* first,
               const Edit* last) {
  int oldStart = -1;
  int newStart = -1;
  int oldCount = 0;
  int newCount = 0;
  for (const Edit* e = first; e != last; ++e) {
    if (e->kind != OpKind::Insert) {
      if (oldCount++ == 0) oldStart = e->a;
    }
    if (e->kind != OpKind::Delete) {
      if (newCount++ == 0) newStart = e->b;
    }
  }
  if (oldCount == 0) oldStart = first->a - 1;
  if (newCount == 0) newStart = first->b - 1;
  out += "@@ -";
  appendRange(out, oldStart, oldCount);
  out += " +";
  appendRange(out, newStart, newCount);
  out += " @@\n";
  for (const Edit* e = first; e != last; ++e) {
    std::string_view line = e->kind == OpKind::Insert ? b.Line(static_cast<size_t>(e->b))
                                                      : a.Line(static_cast<size_t>(e->a));
    out += static_cast<char>(e->kind);
    out += line;
    if (line.back() != '\n') out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::vector<std::string_view> splitKeep(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

tidewell::Result<std::string> Unified(std::string_view oldName, std::string_view newName,
                                      std::string_view oldText, std::string_view newText,
                                      int context) {
  if (oldText == newText) return std::string();
  context = std::max(context, 0);
  const LineTable oldLines(oldText);
  if (oldLines.tooLong()) return Error::FromSentinel(ErrTooDifferent);
  const LineTable newLines(newText);
  if (newLines.tooLong()) return Error::FromSentinel(ErrTooDifferent);
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<Edit> steps, myers(oldLines, newLines));

  std::string out;
  out.reserve(oldName.size() + newName.size() + 16);
  fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", oldName, newName);
  const size_t n = steps.size();
  const size_t ctx = static_cast<size_t>(context);
  size_t i = 0;
  while (i < n) {
    size_t change = i;
    while (change < n && steps[change].kind == OpKind::Equal) ++change;
    if (change == n) break;
    size_t start = change > ctx ? change - ctx : 0;
    size_t last = change;
    for (;;) {
      size_t next = last + 1;
      while (next < n && steps[next].kind == OpKind::Equal) ++next;
      if (next == n || next - last - 1 > 2 * ctx) break;
      last = next;
    }
    size_t stop = std::min(last + 1 + ctx, n);
    writeHunk(out, oldLines, newLines, &steps[start], steps.data() + stop);
    i = stop;
  }
  return out;
}

}  // namespace tidewell::patch
