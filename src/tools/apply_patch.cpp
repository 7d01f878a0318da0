/*
 * Applies a unified diff to a set of files in separate phases. Run first parses the patch and
 * prepares every file in memory through prepareFile, which reads but does not write, and a check
 * or dry run ends there. Then apply archives the patch, keeps every original, and only after that
 * writes the targets one by one. If a write fails, writeFailed puts the earlier files back from
 * the content held in PatchedFile. The vector of prepared files carries the state between the
 * phases, and its order decides what has been written when a failure occurs.
 */
#include "tools/apply_patch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "fsutil/fsutil.h"
#include "fsutil/project_dir.h"
#include "patch/patch.h"
#include "policy/guard.h"
#include "tools/file_change.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

// The archive is open to its owner only, because it holds copies of files whose own modes may be
// just as strict.
constexpr mode_t archiveDirMode = 0700;
constexpr mode_t archiveFileMode = 0600;
// Used for files the patch creates; a file that exists keeps its own permission bits.
constexpr mode_t newFileMode = 0644;
constexpr mode_t newDirMode = 0755;
// Names STAMP-1 ... STAMP-<n> tried after STAMP: the search for a free archive name ends.
constexpr int maxArchiveTries = 1000;

struct ApplyPatchArgs {
  std::string patch;
  std::string patchFile;
  std::string baseDir;
  // Optional, so that an explicit 0 (remove nothing) differs from an absent value, which asks for
  // automatic stripping.
  std::optional<int64_t> strip;
  bool checkOnly = false;
  std::string reason;

  ArgFields fields() {
    return {{"patch", &patch}, {"patch_file", &patchFile}, {"base_dir", &baseDir},
            {"strip", &strip}, {"check_only", &checkOnly}, {"reason", &reason}};
  }
};

// One file's prepared change.
struct PatchedFile {
  patch::FilePatch fp;
  std::string path;  // absolute target
  std::string old;   // content now; empty for a new file
  std::string next;  // content after the patch
  // Decides how the change is undone: true means writing old back, false means removing the file.
  // It reflects the disk, not the patch header.
  bool existed = false;
  mode_t mode = newFileMode;
};

std::string patchesDir(const Env& env) { return env.root + "/.agent/patches"; }

// The patch text: given inline or read from patch_file.
tidewell::Result<std::string> patchText(const Env& env, const ApplyPatchArgs& a) {
  // With both given there is no rule for which one wins, so the call is refused. Neither given is
  // caught below, together with a blank text.
  if (!a.patch.empty() && !a.patchFile.empty()) {
    return Error::Msg("give patch or patch_file, not both");
  }
  std::string text = a.patch;
  if (!a.patchFile.empty()) {
    std::string path = env.guard->Resolve(a.patchFile, "");
    // A patch file is subject to the read policy like any other file. Run has already made sure
    // that env.guard is set.
    TIDEWELL_TRY(env.guard->CheckPath(policy::OpRead, path));
    TIDEWELL_ASSIGN_OR_RETURN(text, readRegular(path));
  }
  if (text::TrimSpace(text).empty()) return Error::Msg("patch or patch_file is required");
  return text;
}

// Checks and applies one file patch in memory. Fails naming the file.
tidewell::Result<PatchedFile> prepareFile(const Env& env, const patch::FilePatch& fp,
                                          const std::string& base, int strip) {
  std::string rel = fp.Target(strip);
  // The added slashes let one search find ".." as a whole component at the start, middle or end:
  // "a/.." becomes "/a/../" and is refused, while "a..b" passes. The test must see the path before
  // it is joined to base and cleaned.
  if (rel.empty() || ("/" + rel + "/").find("/../") != std::string::npos) {
    return Error::Msg(fmt::format("unsafe path in patch: {}", text::Quote(rel)));
  }
  PatchedFile f;
  f.fp = fp;
  f.path = policy::CleanPath(base + "/" + rel);
  // Asked per file and before the read, so a refused target is not opened. A deletion needs its
  // own permission, separate from writing.
  TIDEWELL_TRY(env.guard->CheckPath(fp.isDelete ? policy::OpDelete : policy::OpWrite, f.path));
  tidewell::Result<std::string> old = readRegular(f.path);
  if (!old.ok() && !old.error().Is(ErrorKind::NotFound)) return old.error();
  // A missing target is accepted only when the patch creates it; old then stays empty and the
  // hunks apply to that. If a file marked new already exists, its content is passed to Apply, and
  // it is kept and restored like any existing file.
  if (!old.ok() && !fp.isNew) {
    return Error::Msg(fmt::format("{} does not exist (check base_dir and strip)", f.path));
  }
  if (old.ok()) {
    struct stat st {};
    // The mask drops the file type bits: 0100755 becomes 0755. If stat fails, mode keeps its
    // default.
    if (::stat(f.path.c_str(), &st) == 0) f.mode = st.st_mode & 0777;
    f.existed = true;
    f.old = std::move(old).value();
  }
  // Works on the content in memory, so a hunk that does not fit fails here, before any target is
  // touched.
  tidewell::Result<std::string> next = fp.Apply(f.old);
  if (!next.ok()) return next.error().Wrap(f.path);
  f.next = std::move(next).value();
  return f;
}

std::string summaryLine(const PatchedFile& f) {
  const char* what = f.fp.isNew ? "create" : f.fp.isDelete ? "delete" : "modify";
  return fmt::format("{} {} ({} hunks)", what, f.path, f.fp.hunks.size());
}

// Creates a new archive directory STAMP (or STAMP-1, STAMP-2, ...) with its orig/ tree and
// the patch text; returns the directory. Through env.projectDir when set, so that no link in
// place of .agent or .agent/patches is followed.
tidewell::Result<std::string> makeArchive(const Env& env, const std::string& text) {
  const std::string parent = patchesDir(env);
  const std::string stamp = timeutil::FileStamp(now(env));
  if (env.projectDir != nullptr) {
    const fsutil::ProjectDir& own = *env.projectDir;
    const std::string parentRel = ".agent/patches";
    TIDEWELL_TRY(own.MakeDirs(parentRel));
    // Tries the plain stamp, then -1 up to -1000. With STAMP and STAMP-1 taken, the archive
    // becomes STAMP-2.
    for (int n = 0; n <= maxArchiveTries; ++n) {
      std::string rel =
          n == 0 ? parentRel + "/" + stamp : fmt::format("{}/{}-{}", parentRel, stamp, n);
      TIDEWELL_ASSIGN_OR_RETURN(std::optional<struct stat> existing, own.Stat(rel));
      // Anything under that name makes it taken, so an earlier archive is not mixed with this one.
      // A failing Stat ends the search instead of moving to the next name.
      if (existing) continue;
      // Creates the archive directory together with its orig/ child, so applied.patch below has a
      // place to go.
      TIDEWELL_TRY(own.MakeDirs(rel + "/orig"));
      TIDEWELL_TRY(own.WriteAtomic(rel + "/applied.patch", text, archiveFileMode));
      return own.Path(rel).string();
    }
    return Error::Msg(fmt::format("no free archive name for {} in {}", stamp, parent));
  }
  // The parent must exist first: mkdir below creates a single level, and a missing parent would
  // fail with ENOENT, which ends the search.
  TIDEWELL_TRY(makeDirs(parent, archiveDirMode));
  std::string dir;
  for (int n = 0;; ++n) {
    if (n > maxArchiveTries) {
      return Error::Msg(fmt::format("no free archive name for {} in {}", stamp, parent));
    }
    dir = n == 0 ? parent + "/" + stamp : fmt::format("{}/{}-{}", parent, stamp, n);
    // mkdir decides: an existing name is skipped, any other failure ends the search.
    if (::mkdir(dir.c_str(), archiveDirMode) == 0) break;
    if (errno != EEXIST) return Error::FromErrno(errno, "failed to create directory " + dir);
  }
  TIDEWELL_TRY(makeDirs(dir + "/orig", archiveDirMode));
  TIDEWELL_TRY(fsutil::WriteAtomic(dir + "/applied.patch", text, archiveFileMode));
  return dir;
}

// Keeps the content before patching of an existing file under orig/ at its absolute path.
tidewell::Result<std::string> keepOriginal(const Env& env, const std::string& archive,
                                           const PatchedFile& f) {
  // f.path is absolute and brings its own slash: /etc/hosts is kept as orig/etc/hosts under the
  // archive. The full path keeps files with equal names in different directories apart.
  std::string copy = archive + "/orig" + f.path;
  std::optional<std::string> rel;
  if (env.projectDir != nullptr) rel = env.projectDir->Relative(copy);
  // Without a project directory, or when it has no relative path for the copy, the plain file
  // functions below are used.
  if (rel) {
    const fsutil::ProjectDir& own = *env.projectDir;
    std::string dirRel = std::filesystem::path(*rel).parent_path().string();
    TIDEWELL_TRY(own.MakeDirs(dirRel));
    TIDEWELL_TRY(own.WriteAtomic(*rel, f.old, archiveFileMode));
    return copy;
  }
  TIDEWELL_TRY(makeDirs(std::filesystem::path(copy).parent_path().string(), archiveDirMode));
  TIDEWELL_TRY(fsutil::WriteAtomic(copy, f.old, archiveFileMode));
  return copy;
}

// Carries out one prepared change. It relies on prepareFile for the policy check and the content,
// and on apply for having kept the original, so it must not be called earlier.
tidewell::Result<void> writeOne(const PatchedFile& f) {
  if (f.fp.isDelete) {
    if (::unlink(f.path.c_str()) != 0) return Error::FromErrno(errno, "failed to delete " + f.path);
    return {};
  }
  // Only a file that was missing can lack its parent directory.
  if (!f.existed) {
    TIDEWELL_TRY(makeDirs(std::filesystem::path(f.path).parent_path().string(), newDirMode));
  }
  return fsutil::WriteAtomic(f.path, f.next, f.mode);
}

// Puts back a file that the write phase already changed; fails naming what could not be done.
tidewell::Result<void> restoreOne(const PatchedFile& f) {
  // The file was not there before, so undoing means removing it. ENOENT is no failure, since the
  // file is then already gone.
  if (!f.existed) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      return Error::FromErrno(errno, "failed to remove " + f.path);
    }
    return {};
  }
  // Covers modified and deleted files alike: old and mode were captured before the patch, so a
  // deleted file is created again from them.
  return fsutil::WriteAtomic(f.path, f.old, f.mode);
}

// The result of a write phase that failed at files[failed]: every file written before it is
// put back, so the patch is all or nothing; the rollback lines stay in the output for any file
// that could not be put back.
ToolResult writeFailed(const std::vector<PatchedFile>& files, size_t failed, const Error& err,
                       const std::vector<std::string>& rollback, std::vector<std::string> backups) {
  std::vector<std::string> written;
  std::vector<std::string> stillChanged;
  std::string restoreNotes;
  // Stops short of files[failed], whose own write reported the error. With failed == 2, files 0
  // and 1 are restored. One failed restore does not end the loop, so the remaining files still get
  // their turn.
  for (size_t i = 0; i < failed; ++i) {
    written.push_back(files[i].path);
    if (tidewell::Result<void> ok = restoreOne(files[i]); !ok.ok()) {
      stillChanged.push_back(files[i].path);
      restoreNotes += "\nnot restored: " + ok.error().Message();
    }
  }
  ToolResult r;
  r.exitCode = -1;
  r.backups = std::move(backups);
  // Lists only the files that could not be put back; restored ones hold their former content and
  // do not count as changed.
  r.filesChanged = stillChanged;
  r.summary = stillChanged.empty() ? "apply_patch failed; nothing changed"
                                   : "apply_patch partially applied";
  r.output =
      fmt::format("error writing {}: {}\nalready written: {}\nrollback:\n{}", files[failed].path,
                  err.Message(), fmt::join(written, ", "), fmt::join(rollback, "\n"));
  // When the very first write failed there was nothing to restore, and the output says nothing
  // about it.
  if (!written.empty()) {
    r.output += stillChanged.empty() ? "\nthe files already written were restored; nothing changed"
                                     : restoreNotes;
  }
  return r;
}

class ApplyPatchTool : public Tool {
 public:
  std::string Description() const override {
    return "Apply a unified diff (diff -u / git diff) to files under base_dir. All-or-nothing: "
           "every hunk of every file must apply before anything is written. The patch is "
           "archived in .agent/patches and original contents are kept for rollback. Use "
           "check_only to test first. Does not need the patch or git programs.";
  }
  std::string Name() const override { return "apply_patch"; }
  json Schema() const override {
    return obj({
        {"patch", str("unified diff text")},
        {"patch_file", str("path of a patch file (alternative to patch)")},
        {"base_dir",
         str("directory the paths in the patch are relative to (default PROJECT_ROOT)")},
        {"strip", num("leading path components to remove, like patch -pN (default: auto, 1 for "
                      "a/ b/ git paths)")},
        {"check_only", boolean("only verify that the patch applies cleanly")},
        {"reason", str("why (audit log)")},
    });
  }

  // The order of the steps is what makes the patch all or nothing: everything that can be refused
  // by policy, by a missing file or by a hunk is settled in the loop over the parsed files, and
  // apply is reached only when all of them passed.
  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    (void)ctx;  // nothing here waits: every step is a bounded file operation
    ApplyPatchArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("apply_patch", d.error());
    if (env.guard == nullptr) return fail("apply_patch", Error::Msg("no policy guard"));
    tidewell::Result<std::string> text = patchText(env, a);
    if (!text.ok()) return fail("apply_patch", text.error());
    tidewell::Result<std::vector<patch::FilePatch>> parsed = patch::Parse(*text);
    if (!parsed.ok()) return fail("apply_patch", parsed.error());
    const std::string base = env.guard->Resolve(a.baseDir, "");
    // An absent or negative strip becomes -1. Large values are capped at 1 << 20 (1048576) before
    // the cast, so 5000000000 does not overflow int.
    const int strip =
        a.strip && *a.strip >= 0 ? static_cast<int>(std::min<int64_t>(*a.strip, 1 << 20)) : -1;

    std::vector<PatchedFile> files;
    std::set<std::string> seen;
    for (const patch::FilePatch& fp : *parsed) {
      tidewell::Result<PatchedFile> f = prepareFile(env, fp, base, strip);
      if (!f.ok()) return fail("apply_patch", f.error());
      // A second part for the same file would be applied to the old content and undo the first.
      if (!seen.insert(f->path).second) {
        return fail("apply_patch " + f->path,
                    Error::Msg(fmt::format("{} appears twice in the patch", f->path)));
      }
      files.push_back(std::move(f).value());
    }
    std::vector<std::string> lines;
    for (const PatchedFile& f : files) lines.push_back(summaryLine(f));
    std::string plan = fmt::format("patch applies cleanly:\n{}", fmt::join(lines, "\n"));
    // Tested before dryRun, so check_only gives its own successful result even when the
    // environment is set to dry run.
    if (a.checkOnly) {
      ToolResult r;
      r.ok = true;
      r.summary = fmt::format("apply_patch check: {} files OK", files.size());
      r.output = plan;
      return r;
    }
    if (env.dryRun) return dryRun(plan);
    return apply(env, files, lines, *text, a.reason);
  }

 private:
  // Expects files that all passed prepareFile. It makes two passes: the first keeps originals and
  // backups, the second writes. A failure in the first pass can therefore return at once, with
  // every target still untouched.
  static ToolResult apply(const Env& env, const std::vector<PatchedFile>& files,
                          const std::vector<std::string>& lines, const std::string& text,
                          const std::string& reason) {
    tidewell::Result<std::string> archive = makeArchive(env, text);
    if (!archive.ok()) return fail("apply_patch", archive.error());
    std::vector<std::string> rollback;
    std::vector<std::string> backups;
    for (const PatchedFile& f : files) {
      if (!f.existed) {
        // There is no original to keep, so the way back is to remove the new file. The lines name
        // tools with their arguments, so they can be followed by hand.
        rollback.push_back("remove_file path=" + f.path);
        continue;
      }
      tidewell::Result<std::string> copy = keepOriginal(env, *archive, f);
      if (!copy.ok()) return fail("apply_patch", copy.error());
      rollback.push_back(fmt::format("copy_file src={} dst={} overwrite=true", *copy, f.path));
      FileChange change{.env = env, .path = f.path, .reason = reason, .res = {}};
      // This backup comes on top of the copy under orig/. Each file gets a fresh FileChange, and
      // whatever paths it recorded are gathered for the result.
      if (tidewell::Result<void> ok = change.backupIfNeeded(); !ok.ok()) {
        return fail("apply_patch", ok.error());
      }
      backups.insert(backups.end(), change.res.backups.begin(), change.res.backups.end());
    }
    std::vector<std::string> written;
    for (size_t i = 0; i < files.size(); ++i) {
      if (tidewell::Result<void> ok = writeOne(files[i]); !ok.ok()) {
        // i is passed as the index of the failure, which tells writeFailed that exactly the files
        // before it were written.
        return writeFailed(files, i, ok.error(), rollback, std::move(backups));
      }
      written.push_back(files[i].path);
    }
    ToolResult r;
    r.ok = true;
    r.exitCode = 0;
    r.filesChanged = std::move(written);
    r.backups = std::move(backups);
    r.summary = fmt::format("apply_patch: {} files patched", files.size());
    r.output = fmt::format("applied:\n{}\narchived patch: {}\noriginals: {}\nrollback:\n{}",
                           fmt::join(lines, "\n"), *archive + "/applied.patch", *archive + "/orig",
                           fmt::join(rollback, "\n"));
    // The audit record names the archived copy of the patch, which also exists when the patch was
    // given inline.
    addAudit(r, "patch", *archive + "/applied.patch");
    addAudit(r, "reason", reason);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newApplyPatchTool() { return std::make_unique<ApplyPatchTool>(); }

}  // namespace tidewell::tools
