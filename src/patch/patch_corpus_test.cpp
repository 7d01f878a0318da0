// Our diff writer and patch reader against GNU diff, GNU patch and git on real text: successive
// versions of this repository's own files, and the configuration files this machine ships with
// generated edits (also without a final newline, with CRLF line ends, and empty). Each pair must
// survive, byte for byte: our diff applied by GNU patch, and GNU diff -u and git diff applied by
// our Apply.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "patch/patch.h"
#include "tests/support/temp_dir.h"

// Runs pairs of texts through two opposite round trips with external programs and compares the
// results byte for byte. RunProgram starts a program and returns its exit status and output;
// Differential writes the two texts of a pair into its temporary directory, hands the diffs of
// Unified to GNU patch, and passes the output of diff and git through Parse and Apply. The three
// tests differ in where their pairs come from: system files changed by edited, git history, or a
// fixed table.
extern char** environ;

namespace tidewell::patch {
namespace {

namespace fs = std::filesystem;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// A status of -1 means that the program never ran: the pipe could not be made or the spawn failed.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with its standard output collected and its standard error kept in
// a file. posix_spawn, not fork: the corpus starts thousands of programs, and copying the page
// tables of a sanitizer build for each one would dominate the test's time.
ProgramResult RunProgram(const std::vector<std::string>& argv) {
  // One file name for the whole process, truncated at each start, so two calls of RunProgram must
  // not overlap. With standard error in a file there is a single pipe to drain, and a program that
  // writes much to both streams cannot block on one that nobody reads.
  static const fs::path errFile =
      fs::temp_directory_path() / ("tidewell-patch-corpus-" + std::to_string(::getpid()) + ".err");
  ProgramResult r;
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy made by adddup2 as
  // descriptor 1 does not carry the flag and stays open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its write end by now; were it still open, the read loop below would
  // never see the end of the output.
  if (started == 0) {
    char buf[65536];
    // The output is read to its end before waitpid: a child with more output than the pipe holds
    // would otherwise block in write while the parent waits for its exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      r.out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported as shells do, as 128 plus the signal number: signal 9 gives
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = ReadFile(errFile);
  }
  ::close(out[0]);
  return r;
}

// Truncation matters because Differential reuses its file names: the tail of a longer earlier text
// must not survive.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A NUL byte makes diff and git report that binary files differ instead of printing hunks, which
// leaves nothing to apply.
bool isText(std::string_view s) { return s.find('\0') == std::string_view::npos; }

struct Pair {
  std::string name;
  std::string oldText;
  std::string newText;
};

class Differential {
 public:
  // Checks one pair against the three tools; returns false (with test failures) on a mismatch.
  void Check(const Pair& p) {
    SCOPED_TRACE(p.name);
    // For equal texts diff exits with 0, which theirDiffByOurApply would report as a failure. A
    // generated edit that changes nothing ends here, uncounted.
    if (p.oldText == p.newText) return;
    ++pairs_;
    fs::path oldFile = dir_.path() / "old";
    fs::path newFile = dir_.path() / "new";
    writeFile(oldFile, p.oldText);
    writeFile(newFile, p.newText);
    for (int context : {3, 1, 0}) ourDiffByGnuPatch(p, oldFile, context);
    theirDiffByOurApply(p, {"diff", "-u", oldFile.string(), newFile.string()}, "diff -u");
    theirDiffByOurApply(p, {"diff", "-U0", oldFile.string(), newFile.string()}, "diff -U0");
    // The user's git settings must not shape the output: colour codes or an external diff program
    // would give text that is no plain unified diff, and line end conversion could hide a CRLF
    // change.
    theirDiffByOurApply(p,
                        {"git", "-c", "core.autocrlf=false", "diff", "--no-index", "--no-color",
                         "--no-ext-diff", oldFile.string(), newFile.string()},
                        "git diff");
  }
  int pairs() const { return pairs_; }

 private:
  void ourDiffByGnuPatch(const Pair& p, const fs::path& oldFile, int context) {
    tidewell::Result<std::string> ours = Unified("a/old", "b/new", p.oldText, p.newText, context);
    // Unified may refuse a pair that is too different, and that is no failure here. The pair is
    // already counted, and the diffs of the other tools are still applied to it.
    if (!ours.ok() && ours.error().Is(ErrTooDifferent)) return;
    ASSERT_TRUE(ours.ok()) << ours.error().Message();
    fs::path diffFile = dir_.path() / "ours.diff";
    fs::path outFile = dir_.path() / "patched";
    writeFile(diffFile, *ours);
    // The name is reused for each context, so a result left by the previous run could pass for
    // this one's.
    fs::remove(outFile);
    // The result goes to a file of its own because oldFile is needed unchanged for the next
    // context and for the other tools. --binary keeps carriage returns, --batch prevents
    // questions, and "-r -" discards rejects.
    ProgramResult r =
        RunProgram({"patch", "--batch", "--silent", "--binary", "--no-backup-if-mismatch", "-r",
                    "-", "-o", outFile.string(), oldFile.string(), diffFile.string()});
    EXPECT_EQ(r.status, 0) << "GNU patch refused our diff (context " << context << "):\n"
                           << r.out << r.err << *ours;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts whole on a mismatch;
    // the diff says more.
    EXPECT_TRUE(ReadFile(outFile) == p.newText)
        << "GNU patch of our diff (context " << context << ") differs:\n"
        << *ours;
  }

  void theirDiffByOurApply(const Pair& p, const std::vector<std::string>& argv,
                           std::string_view tool) {
    ProgramResult r = RunProgram(argv);
    // Both diff and git diff --no-index exit with 1 when the files differ; 0 would mean no
    // difference, and higher values trouble.
    ASSERT_EQ(r.status, 1) << tool << " failed: " << r.err;
    tidewell::Result<std::vector<FilePatch>> fps = Parse(r.out);
    ASSERT_TRUE(fps.ok()) << tool << ": " << fps.error().Message() << "\n" << r.out;
    ASSERT_EQ(fps->size(), 1u) << r.out;
    tidewell::Result<std::string> applied = fps->front().Apply(p.oldText);
    ASSERT_TRUE(applied.ok()) << tool << ": " << applied.error().Message() << "\n" << r.out;
    EXPECT_TRUE(*applied == p.newText) << "our Apply of " << tool << " output differs:\n" << r.out;
  }

  TempDir dir_;
  int pairs_ = 0;
};

// Random edits of text: lines deleted, inserted and replaced at a few places.
std::string edited(std::string_view text, std::mt19937& rng, int edits) {
  std::vector<std::string> lines;
  for (std::string_view l : text::Split(text, '\n')) lines.emplace_back(l);
  bool finalNewline = !text.empty() && text.back() == '\n';
  // Splitting "a\nb\n" leaves an empty piece after the last newline. It is no line of the text, so
  // it is dropped and finalNewline remembers it.
  if (finalNewline) lines.pop_back();
  for (int e = 0; e < edits; ++e) {
    // The position may be one past the last line: insertions then append, while deletion and
    // replacement do nothing, so fewer lines than edits may change.
    size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(at),
                     fmt::format("# added {}", rng() % 1000));
        break;
      case 2:
        if (at < lines.size()) lines[at] += " # changed";
        break;
      default:  // a blank line or a duplicate of a neighbour: ambiguous alignments
        lines.insert(lines.begin() + static_cast<long>(at),
                     at < lines.size() && rng() % 2 ? lines[at] : "");
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    // The last line gets a newline only if the text had one. When every line was deleted the
    // result is empty, without a stray newline.
    if (i + 1 < lines.size() || finalNewline) out += '\n';
  }
  return out;
}

// Strips all newlines at the end, not just one: "a\n\n" becomes "a".
std::string withoutFinalNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string crlf(std::string_view s) { return text::ReplaceAll(s, "\n", "\r\n"); }

// Readable text files of a reasonable size under the given directories (not recursive), in
// name order.
std::vector<fs::path> systemTextFiles(const std::vector<fs::path>& dirs, size_t most) {
  std::vector<fs::path> files;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      std::error_code fec;
      // is_regular_file follows symbolic links, so links are ruled out separately; otherwise one
      // file could be tested under several names.
      if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
      uintmax_t size = e.file_size(fec);
      if (fec || size == 0 || size > 200000) continue;
      std::string content = ReadFile(e.path());
      if (content.empty() || !isText(content)) continue;
      files.push_back(e.path());
    }
  }
  // Directory order is unspecified. Sorting before the cut makes the same files survive it, in the
  // same order, on each run.
  std::sort(files.begin(), files.end());
  if (files.size() > most) files.resize(most);
  return files;
}

TEST(PatchCorpusTest, SystemFilesWithGeneratedEdits) {
  std::vector<fs::path> files =
      systemTextFiles({"/etc", "/etc/ssh", "/etc/default", "/etc/security", "/etc/apt",
                       "/usr/share/common-licenses", "/usr/share/base-files"},
                      50);
  if (files.size() < 5)
    GTEST_SKIP() << "fewer than 5 readable text files under /etc and /usr/share";
  // A fixed seed makes a failure repeatable on the same machine. The generator is shared by all
  // files, so a change in one file's text can alter the edits of those after it.
  std::mt19937 rng(20240601);
  Differential d;
  for (const fs::path& f : files) {
    std::string text = ReadFile(f);
    std::string name = f.string();
    d.Check({name + " (1 edit)", text, edited(text, rng, 1)});
    d.Check({name + " (8 edits)", text, edited(text, rng, 8)});
    std::string more = edited(text, rng, 30);
    d.Check({name + " (30 edits)", text, more});
    d.Check({name + " (no final newline)", withoutFinalNewline(text), withoutFinalNewline(more)});
    d.Check({name + " (final newline removed)", text, withoutFinalNewline(text)});
    d.Check({name + " (final newline added)", withoutFinalNewline(text), text});
    d.Check({name + " (CRLF)", crlf(text), crlf(edited(text, rng, 5))});
    d.Check({name + " (to CRLF)", text, crlf(text)});
    // Whole-file insertions and deletions are tried on the first files only. If no pair is
    // skipped, the count here is 8, 18, 28, 38 and then 48, so four files get them.
    if (d.pairs() < 40) {
      d.Check({name + " (from empty)", "", text});
      d.Check({name + " (to empty)", text, ""});
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "checked " << d.pairs() << " pairs of " << files.size() << " files\n";
  EXPECT_GT(d.pairs(), 100);
}

// Successive versions of this repository's own files, read with git show at test time.
TEST(PatchCorpusTest, RepositoryHistory) {
  const std::string src = TIDEWELL_SOURCE_DIR;
  ProgramResult probe = RunProgram({"git", "-C", src, "rev-parse", "--git-dir"});
  if (probe.status != 0) GTEST_SKIP() << "no git repository at " << src << ": history not checked";
  // The "@" marks commit lines among the file names that follow them. The filter M keeps files
  // that were modified, so a version exists on both sides of the commit.
  ProgramResult log =
      RunProgram({"git", "-C", src, "log", "--format=@%H", "--name-only", "--diff-filter=M", "-n",
                  "150", "--", "*.cpp", "*.h", "*.md", "*.txt", "*.sh"});
  ASSERT_EQ(log.status, 0) << log.err;
  Differential d;
  std::string commit;
  int tried = 0;
  for (std::string_view line : text::Split(log.out, '\n')) {
    if (line.empty()) continue;
    if (line[0] == '@') {
      commit = std::string(line.substr(1));
      continue;
    }
    if (tried >= 250) break;
    // "commit^:path" names the file as it was in the commit's first parent; the next call reads it
    // from the commit itself.
    ProgramResult before =
        RunProgram({"git", "-C", src, "show", fmt::format("{}^:{}", commit, line)});
    ProgramResult after =
        RunProgram({"git", "-C", src, "show", fmt::format("{}:{}", commit, line)});
    if (before.status != 0 || after.status != 0) continue;  // first commit, shallow history
    if (!isText(before.out) || !isText(after.out)) continue;
    ++tried;
    d.Check({fmt::format("{}:{}", commit.substr(0, 10), line), before.out, after.out});
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "checked " << d.pairs() << " pairs of file versions\n";
  if (d.pairs() == 0) GTEST_SKIP() << "the repository history has no modified files to compare";
  EXPECT_GT(d.pairs(), 0);
}

TEST(PatchCorpusTest, SmallEdgeTexts) {
  const Pair pairs[] = {
      {"empty to one line", "", "x\n"},
      {"one line to empty", "x\n", ""},
      {"no newline to newline", "x", "x\n"},
      {"newline to no newline", "a\nb\n", "a\nb"},
      {"both without newline", "a\nb\nc", "a\nB\nc"},
      {"last line changed without newline", "a\nb", "a\nc"},
      {"blank lines", "\n\n\n", "\n\nx\n\n"},
      {"only CRLF", "a\r\nb\r\n", "a\r\nc\r\n"},
      {"CRLF without final newline", "a\r\nb", "a\r\nb\r\n"},
      {"mixed line ends", "a\nb\r\nc\n", "a\r\nb\nc\n"},
      {"lines that look like headers", "--- x\n+++ y\n@@ -1 +1 @@\n",
       "--- x\n+++ z\n@@ -1 +1 @@\n"},
      {"backslash lines", "\\ a\n\\ b\n", "\\ a\nb\n"},
  };
  Differential d;
  for (const Pair& p : pairs) d.Check(p);
  // No pair has equal texts, so none is skipped; the number must follow the table when a row is
  // added.
  EXPECT_EQ(d.pairs(), 12);
}

}  // namespace
}  // namespace tidewell::patch
