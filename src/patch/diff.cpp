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

// One step of an edit script.
enum class opKind : char { opEqual = ' ', opDelete = '-', opInsert = '+' };

struct edit {
  opKind kind;
  std::string_view text;  // the line with its newline, if it has one
  int a;                  // old line (equal, delete) or old position before which it is inserted
  int b;                  // new line (equal, insert) or new position at which it disappears
};

// Gives every distinct line a small number, so that the search compares integers. The table is
// open-addressed with room for twice the lines of both texts: linear in the input.
class lineIds {
 public:
  explicit lineIds(size_t lines) {
    size_t cap = 16;
    while (cap < 2 * lines) cap *= 2;
    slots_.resize(cap);
    mask_ = cap - 1;
  }

  std::vector<int32_t> Of(const std::vector<std::string_view>& lines) {
    std::vector<int32_t> ids;
    ids.reserve(lines.size());
    for (std::string_view line : lines) ids.push_back(id(line));
    return ids;
  }

 private:
  struct slot {
    std::string_view line;
    size_t hash = 0;
    int32_t id = -1;
  };

  int32_t id(std::string_view line) {
    size_t h = std::hash<std::string_view>{}(line);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.id < 0) {
        s = slot{line, h, next_++};
        return s.id;
      }
      if (s.hash == h && s.line == line) return s.id;
    }
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  int32_t next_ = 0;
};

// The furthest x of each diagonal after every round D of the search. Round D keeps only the
// diagonals -D, -D+2, ..., D: the walk back reads nothing else (every other entry reads 0).
class searchTrace {
 public:
  void Record(int d, const std::vector<int32_t>& v, int offset) {
    for (int k = -d; k <= d; k += 2) xs_.push_back(v[static_cast<size_t>(k + offset)]);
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
tidewell::Result<std::vector<edit>> myers(const std::vector<std::string_view>& oldLines,
                                          const std::vector<std::string_view>& newLines) {
  const int n = static_cast<int>(oldLines.size());
  const int m = static_cast<int>(newLines.size());
  lineIds ids(oldLines.size() + newLines.size());
  const std::vector<int32_t> a = ids.Of(oldLines);
  const std::vector<int32_t> b = ids.Of(newLines);

  const int maxD = std::min(maxEditDist, n + m);
  const int offset = maxD + 1;
  std::vector<int32_t> v(static_cast<size_t>(2 * maxD + 3), 0);
  auto at = [&](int k) -> int32_t& { return v[static_cast<size_t>(k + offset)]; };
  searchTrace trace;
  int end = -1;
  for (int d = 0; end < 0; ++d) {
    if (d > maxEditDist) return Error::FromSentinel(ErrTooDifferent);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) end = d;
    }
    trace.Record(d, v, offset);
  }

  std::vector<edit> steps;
  steps.reserve(static_cast<size_t>(std::max(n, m) + end));
  int x = n;
  int y = m;
  auto equalStep = [&] {
    steps.push_back({opKind::opEqual, oldLines[static_cast<size_t>(x - 1)], x - 1, y - 1});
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
      steps.push_back({opKind::opInsert, newLines[static_cast<size_t>(y - 1)], x, y - 1});
      --y;
    } else {
      steps.push_back({opKind::opDelete, oldLines[static_cast<size_t>(x - 1)], x - 1, y});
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

void writeHunk(std::string& out, const edit* first, const edit* last) {
  int oldStart = -1;
  int newStart = -1;
  int oldCount = 0;
  int newCount = 0;
  for (const edit* e = first; e != last; ++e) {
    if (e->kind != opKind::opInsert) {
      if (oldCount++ == 0) oldStart = e->a;
    }
    if (e->kind != opKind::opDelete) {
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
  for (const edit* e = first; e != last; ++e) {
    out += static_cast<char>(e->kind);
    if (!e->text.empty() && e->text.back() == '\n') {
      out += e->text;
      continue;
    }
    out += e->text;
    out += "\n\\ No newline at end of file\n";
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
  std::vector<std::string_view> oldLines = splitKeep(oldText);
  std::vector<std::string_view> newLines = splitKeep(newText);
  if (oldLines.size() > maxDiffLines || newLines.size() > maxDiffLines) {
    return Error::FromSentinel(ErrTooDifferent);
  }
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<edit> steps, myers(oldLines, newLines));

  std::string out;
  out.reserve(oldName.size() + newName.size() + 16);
  fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", oldName, newName);
  const size_t n = steps.size();
  const size_t ctx = static_cast<size_t>(context);
  size_t i = 0;
  while (i < n) {
    size_t change = i;
    while (change < n && steps[change].kind == opKind::opEqual) ++change;
    if (change == n) break;
    size_t start = change > ctx ? change - ctx : 0;
    size_t last = change;
    for (;;) {
      size_t next = last + 1;
      while (next < n && steps[next].kind == opKind::opEqual) ++next;
      if (next == n || next - last - 1 > 2 * ctx) break;
      last = next;
    }
    size_t stop = std::min(last + 1 + ctx, n);
    writeHunk(out, &steps[start], steps.data() + stop);
    i = stop;
  }
  return out;
}

}  // namespace tidewell::patch
