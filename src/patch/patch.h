#pragma once

// The unified diff format, written and read without any outside program. Unified compares two
// texts line by line (Myers' algorithm) and writes a unified diff; Parse reads the diffs that
// diff -u and git diff write into per-file patches; Target says which file a patch is for;
// Apply applies one file's hunks to its content, tolerating hunks that moved but never dropping
// context or ignoring white space (no fuzz). Everything here is pure: no file system, no
// blocking, safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tidewell::patch {

// Most lines on either side that Unified compares.
inline constexpr size_t maxDiffLines = 50000;
// Most differing steps (insertions plus deletions) that Unified searches for.
inline constexpr int maxEditDist = 5000;

// The failure of Unified beyond either limit (test with err.Is(ErrTooDifferent)).
inline constexpr Sentinel ErrTooDifferent{
    "files are too different to diff efficiently; use exec diff -u"};

// One hunk of a file patch.
struct Hunk {
  int oldStart = 0;  // first old line (1-based); for an empty range the line it follows
  int oldLines = 0;  // number of old lines (1 when the header gives no count)
  int newStart = 0;
  int newLines = 0;
  // The body lines as in the patch, each beginning with ' ', '-' or '+', without the newline;
  // a blank body line is stored as " ".
  std::vector<std::string> lines;
  bool oldNoEOL = false;  // the old side's last line has no newline
  bool newNoEOL = false;  // the new side's last line has no newline
};

// One file's part of a patch.
struct FilePatch {
  std::string oldPath;  // from the "--- " line
  std::string newPath;  // from the "+++ " line
  std::vector<Hunk> hunks;
  bool isNew = false;     // oldPath is /dev/null: the patch creates the file
  bool isDelete = false;  // newPath is /dev/null: the patch deletes the file

  // The relative path the patch is for after removing `strip` leading components (the last
  // component alone when there are not that many). A negative strip detects it: 1 for git's
  // a/ and b/ prefixes, else 0. An absolute path keeps its leading "/" with strip 0.
  std::string Target(int strip) const;

  // The content after applying every hunk to old (empty for a deleted file). Each hunk is
  // searched at its expected line (shifted by the drift of earlier hunks), then alternately
  // below and above it; context and removed lines must match exactly. Fails with
  // "hunk <n> (@@ -<start>,<lines>) does not apply: context not found", "patch creates the file
  // but it already exists" or "patch deletes the file but content remains after applying it".
  tidewell::Result<std::string> Apply(std::string_view old) const;
};

// The unified diff from oldText to newText with `context` lines of context, headed
// "--- <oldName>\n+++ <newName>\n" (no time stamps); empty when the texts are equal. A last line
// without a newline is followed by "\ No newline at end of file". Fails with ErrTooDifferent when
// either text has more than maxDiffLines lines or more than maxEditDist insertions and deletions
// are needed. Memory: linear in the texts plus the search trace (quadratic in the distance).
tidewell::Result<std::string> Unified(std::string_view oldName, std::string_view newName,
                                      std::string_view oldText, std::string_view newText,
                                      int context);

// The file patches of a unified diff (as written by diff -u or git diff; git's extended header
// lines and text between files are ignored). A patch whose header lines end in CRLF is read as
// if every CRLF were LF; in any other patch a carriage return belongs to its line, so diffs of
// CRLF files apply to them. Fails with a message naming the line: "line <n>: hunk without file
// header (--- / +++)", "line <n>: malformed hunk header <q>", "line <n>: unexpected line in
// hunk: <q>", "line <n>: hunk is truncated (expected -<o> +<n> lines, got -<o> +<n>)"; or with
// "no file headers found (expected unified diff with ---/+++ lines)" and "<path>: no hunks".
tidewell::Result<std::vector<FilePatch>> Parse(std::string_view diff);

}  // namespace tidewell::patch
