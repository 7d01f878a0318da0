/*
 * Carries out file changes for tools so that each goes through the same steps and ends in a result
 * of the same form. A FileChange holds the state of one change: prepare asks the Guard and makes
 * any backup, the caller then alters the file, and done turns the collected fields into the
 * result. writeContent follows this order for new content, finishTransfer for a copy or move whose
 * put callback does the work. Secret expansion, the size limit and the mode are dealt with before
 * prepare, so a request that fails there leaves no backup behind.
 */
#include "tools/file_change.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "audit/logger.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fsutil/fsutil.h"
#include "patch/patch.h"
#include "policy/policy.h"
#include "tools/file_info.h"
#include "tools/runner.h"
#include "tools/runner_internal.h"
#include "tools/secrets.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;

constexpr size_t diffShownBytes = 4000;  // of the diff in the output
constexpr size_t diffAuditBytes = 2000;  // of the diff in the audit record
// Limit for the validator's joined stderr and stdout when they are quoted in a failure.
constexpr size_t validatorOutputBytes = 2000;
// For parents made through createDirs; mkdir still takes the umask off, so 0755 becomes 0750 under
// umask 027.
constexpr mode_t newDirMode = 0755;

// The validator as WriteAtomic's check of the temporary file.
fsutil::Validator validatorOf(const Context& ctx, const Env& env, const ValidateSpec& v) {
  // The closure keeps references, not copies, so ctx, env and the spec must outlive it.
  // writeContent meets this by holding the validator in a local while all three belong to its own
  // arguments.
  return [&ctx, &env, &v](const fs::path& tmp) -> tidewell::Result<void> {
    std::vector<std::string> argv = {v.command};
    for (const std::string& arg : v.args)
      argv.push_back(text::ReplaceAll(arg, "{file}", tmp.string()));
    // Expanded arguments go into a list of their own because argv must keep its placeholders for
    // the Guard and for the error messages below.
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program, which the spec takes from v.command without
    // expansion.
    for (size_t i = 1; i < argv.size(); ++i) {
      TIDEWELL_ASSIGN_OR_RETURN(std::string expanded, Expand(env.secrets, argv[i]));
      args.push_back(std::move(expanded));
    }
    // The Guard sees the placeholders, never the values.
    policy::Verdict verdict = env.guard->CheckArgv(argv, env.root);
    if (!verdict.allowed()) return verdict.status.error();
    CommandSpec spec{.name = v.command,
                     .args = std::move(args),
                     .dir = env.root,
                     .timeout = env.policy->defaultCommandTimeout,
                     .tmpDir = tmpDir(env.root),
                     .env = {},
                     .secrets = env.log != nullptr ? env.log->CurrentReplacer() : nullptr};
    CommandResult r = RunCommand(ctx, spec);
    // Both conditions count: a run that ended in r.err is a failure whatever its exit code says.
    // The empty result is what reports the new content as accepted.
    if (r.exitCode == 0 && !r.err) return {};
    std::string said(text::TrimSpace(clip(r.stderrText + r.stdoutText, validatorOutputBytes)));
    if (!r.err) {
      // Quotes argv rather than spec.args, so the message shows secret placeholders and not their
      // values.
      return Error::Msg(fmt::format("{} exited {}: {}", quoteArgv(argv), r.exitCode, said));
    }
    // A time-out or a program that could not start says so; a cancellation stays inspectable.
    std::string why = r.err->Message();
    if (!said.empty()) why += "\n" + said;
    return r.err->WrapAs(fmt::format("{} exited {}: {}", quoteArgv(argv), r.exitCode, why));
  };
}

// The diff of a replaced text file as the model and the audit see it (secrets masked), or "".
std::string changeDiff(const Env& env, const std::string& path, std::string_view before,
                       std::string_view after) {
  // One zero byte near the start of either side is enough to leave out the diff, since a line diff
  // of binary data tells the reader nothing.
  if (isBinary(before) || isBinary(after)) return "";
  tidewell::Result<std::string> d =
      patch::Unified(path + " (before)", path + " (after)", before, after, 2);
  if (!d.ok()) return "";  // too different to diff: the change is reported without one
  return env.log != nullptr ? env.log->Redact(*d) : *d;
}

// A failure after the policy backup was made: the backup stays next to the file, and the
// result names it so that the audit record does too.
ToolResult failAfterBackup(const FileChange& change, std::string_view summary, const Error& err) {
  ToolResult r = fail(summary, err);
  r.backups = change.res.backups;
  return r;
}

}  // namespace

// Recurses upwards until it meets an existing directory, then creates on the way back. With only
// /a present, /a/b/c first makes /a/b and then /a/b/c.
tidewell::Result<void> makeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  std::string parent = fs::path(dir).parent_path().string();
  // The parent of "/" is "/" itself and a bare relative name has an empty parent; both tests are
  // needed to end the recursion.
  if (!parent.empty() && parent != dir) TIDEWELL_TRY(makeDirs(parent, mode));
  // EEXIST is let through because another process may have created the directory since the check
  // above. The entry could also be a file, which the next test finds out.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, fmt::format("failed to create directory {}", dir));
  }
  if (!fs::is_directory(dir, ec)) return Error::Msg(fmt::format("{} is not a directory", dir));
  return {};
}

// The Guard comes first so that a denied path is never copied to a backup. env.guard is used
// without a null test, so callers must have made sure it is set.
tidewell::Result<void> FileChange::prepare(policy::Op op) {
  TIDEWELL_TRY(env.guard->CheckPath(op, path));
  if (env.dryRun) return {};
  return backupIfNeeded();
}

tidewell::Result<void> FileChange::backupIfNeeded() {
  if (env.policy == nullptr || !env.policy->backupBeforeSystemEdit) return {};
  std::string real = policy::RealPath(path, true);
  // Tests the resolved path, so a link inside the project that leads to a file outside it still
  // gets that file backed up.
  if (env.guard->Inside(real)) return {};
  struct stat st {};
  // A path that does not exist yet has no content to save, so creating a file needs no backup and
  // is no failure.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  tidewell::Result<fs::path> backup = fsutil::BackupFile(real, now(env));
  if (!backup.ok()) {
    return backup.error().Wrap("backup required by BACKUP_BEFORE_SYSTEM_EDIT failed");
  }
  res.backups.push_back(backup->string());
  return {};
}

// Moves res out, so it must be the last use of the FileChange; later additions, such as the diff
// in writeContent, go on the returned result.
ToolResult FileChange::done(std::string summary, std::string detail) {
  res.ok = true;
  res.exitCode = 0;
  res.summary = std::move(summary);
  res.filesChanged.push_back(path);
  res.output = std::move(detail);
  for (const std::string& b : res.backups) {
    res.output +=
        fmt::format("\nbackup: {}\nrollback: copy_file src={} dst={} overwrite=true", b, b, path);
  }
  if (!reason.empty()) addAudit(res, "reason", reason);
  return std::move(res);
}

tidewell::Result<mode_t> parseMode(std::string_view s) {
  if (s.empty()) return mode_t{0};
  // After the prefix is cut, "0o" alone leaves no digits and is refused, while an entirely empty
  // text was accepted above as 0.
  std::string_view digits = text::HasPrefix(s, "0o") ? s.substr(2) : s;
  mode_t mode = 0;
  bool valid = !digits.empty() && digits.size() <= 12;
  for (char c : digits) {
    if (c < '0' || c > '7') valid = false;
    // Builds the value digit by digit in base 8: "0644" runs through 0, 6, 52 and 420, which is
    // 0644. A bad digit stops the sum, and the loop merely runs out.
    if (valid) mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  if (!valid || mode > 07777) {
    return Error::Msg(fmt::format("invalid octal mode {} (example: \"0644\")", text::Quote(s)));
  }
  return mode;
}

bool isBinary(std::string_view bytes) {
  return bytes.substr(0, binarySniffBytes).find('\0') != std::string_view::npos;
}

tidewell::Result<std::string> readRegular(const std::string& path, size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "failed to read " + path);
  if (S_ISDIR(st.st_mode)) return Error::Msg(path + " is a directory");
  if (!S_ISREG(st.st_mode)) return Error::Msg(path + " is not a regular file");
  // O_NONBLOCK: should the path have become a FIFO since the look-up, opening it cannot hang.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error::FromErrno(errno, "failed to read " + path);
  // Looks again through the descriptor, because the path may have been given to another file
  // between stat and open. From here on type and size belong to the file actually read.
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "failed to read " + path);
  if (!S_ISREG(st.st_mode)) return Error::Msg(path + " is not a regular file");
  if (static_cast<uintmax_t>(st.st_size) > limit) {
    return Error::Msg(fmt::format("{} is too large ({} bytes, max {})", path, st.st_size, limit));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    // Also runs when the size was exact, since end of file shows only when a read into free space
    // returns 0. A 100-byte file fills the buffer, which grows to 65636 bytes; the next read
    // returns 0 and the text is cut back to 100.
    if (have == out.size()) out.resize(have + 65536);  // the file grew since the look-up
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "failed to read " + path);
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // The size check above is not enough: a file can grow while it is read, and some system files
    // report size 0 yet have content.
    if (have > limit) {
      return Error::Msg(fmt::format("{} is too large (more than {} bytes)", path, limit));
    }
  }
  out.resize(have);
  return out;
}

const json& validateSchema() {
  // Initialised on the first call, which the language makes thread-safe; the returned reference
  // stays valid until the program ends.
  static const json schema = [] {
    json s = obj(
        {
            {"command", str("validator program")},
            {"args", strList("arguments; use {file} for the temporary file")},
        },
        "command");
    s["description"] =
        "optional command run on the new content BEFORE it replaces the file; {file} is "
        "replaced by the temporary file path, e.g. "
        "{\"command\":\"nginx\",\"args\":[\"-t\",\"-c\",\"{file}\"]}. If it fails, the original "
        "file is left untouched.";
    return s;
  }();
  return schema;
}

ToolResult writeContent(const Context& ctx, const Env& env, const WriteRequest& req) {
  if (env.guard == nullptr) {
    return fail(req.verb, Error::Msg("no policy guard: nothing may be written"));
  }
  const std::string path = env.guard->Resolve(req.path, "");
  const std::string summary = fmt::format("{} {}", req.verb, path);
  // Expanded before the size check and the comparison, so both work on the bytes that would really
  // reach the disk.
  tidewell::Result<std::string> expanded = Expand(env.secrets, req.data);
  if (!expanded.ok()) return fail(summary, expanded.error());
  const std::string& content = *expanded;
  if (content.size() > writeMaxBytes) {
    return fail(summary, Error::Msg(fmt::format("content too large ({} bytes, max {})",
                                                content.size(), writeMaxBytes)));
  }
  tidewell::Result<mode_t> mode = parseMode(req.mode);
  if (!mode.ok()) return fail(summary, mode.error());

  // A failure here does not end the write: a missing file is the normal case for a new one. It
  // only rules out the "unchanged" answer and the diff.
  tidewell::Result<std::string> current = readRegular(path);
  struct stat st {};
  // A mode of 0 means none was asked for and always matches. Otherwise only the 0777 bits are
  // compared, as only those are passed to WriteAtomic.
  bool sameMode =
      *mode == 0 || (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == (*mode & 0777));
  if (current.ok() && *current == content && sameMode) {
    // This path skips prepare, and with it the backup, so it must ask the Guard itself; otherwise
    // a denied path would be confirmed to hold the given content.
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    ToolResult r;
    r.ok = true;
    r.summary = path + " unchanged";
    r.output = path + " already has the requested content; nothing written";
    return r;
  }

  FileChange change{.env = env, .path = path, .reason = req.reason, .res = {}};
  if (tidewell::Result<void> ok = change.prepare(policy::OpWrite); !ok.ok()) {
    return fail(summary, ok.error());
  }
  std::error_code ec;
  // Must be read before the write, after which the file would exist in either case and "created"
  // could not be told from "replaced".
  bool exists = fs::exists(path, ec);
  const std::string old = current.ok() ? *current : std::string();
  // Placed after prepare so that a dry run still reports the Guard's denial, and before the first
  // step that touches the disk.
  if (env.dryRun) {
    return dryRun(fmt::format("{} {} bytes to {} (existing file: {})", req.verb, content.size(),
                              path, exists));
  }
  if (req.createDirs) {
    std::string parent = fs::path(path).parent_path().string();
    // The parent is a path of its own to the Guard; approval of the file does not cover creating
    // directories.
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpWrite, parent); !ok.ok()) {
      return failAfterBackup(change, summary, ok.error());
    }
    if (tidewell::Result<void> ok = makeDirs(parent, newDirMode); !ok.ok()) {
      return failAfterBackup(change, summary, ok.error());
    }
  }
  // A validate object with an empty command counts as no validator, and the result then claims no
  // validation.
  bool validated = req.validate.has_value() && !req.validate->command.empty();
  fsutil::Validator validator = validated ? validatorOf(ctx, env, *req.validate) : nullptr;
  if (tidewell::Result<void> ok = fsutil::WriteAtomic(path, content, *mode & 0777, validator);
      !ok.ok()) {
    return failAfterBackup(change, summary, ok.error());
  }

  const char* what = exists ? "replaced" : "created";
  std::string detail = fmt::format("{}: {} ({} bytes)", path, what, content.size());
  if (validated) detail += "\nvalidation passed: " + req.validate->command;
  // An existing file that could not be read, for instance one above the size limit, is reported as
  // replaced but without a diff.
  std::string diff = exists && current.ok() ? changeDiff(env, path, old, content) : "";
  if (!diff.empty()) detail += "\nchange:\n" + clip(diff, diffShownBytes);
  ToolResult r = change.done(fmt::format("{} {} ({} bytes)", what, path, content.size()), detail);
  // Keeps the whole diff, while the output and the audit record get clipped copies.
  r.diff = diff;
  if (!diff.empty()) addAudit(r, "diff", clip(diff, diffAuditBytes));
  return r;
}

namespace {

struct TransferArgs {
  std::string src;
  std::string dst;
  bool overwrite = false;
  std::string reason;

  // The pairs hold addresses of this object's own members, so they must not be used after it is
  // gone or moved.
  ArgFields fields() {
    return {{"src", &src}, {"dst", &dst}, {"overwrite", &overwrite}, {"reason", &reason}};
  }
};

}  // namespace

tidewell::Result<Transfer> decodeTransfer(const Env& env, std::string_view raw,
                                          std::string_view verb) {
  TransferArgs a;
  TIDEWELL_TRY(decode(raw, a));
  if (env.guard == nullptr) return Error::Msg("no policy guard");
  // Trimming serves only this test; Resolve gets the paths as they were given.
  if (text::TrimSpace(a.src).empty() || text::TrimSpace(a.dst).empty()) {
    return Error::Msg("src and dst are required");
  }
  Transfer t{.src = env.guard->Resolve(a.src, ""),
             .dst = env.guard->Resolve(a.dst, ""),
             .overwrite = a.overwrite,
             .reason = std::move(a.reason),
             .summary = {}};
  // Filled in last because it shows the resolved paths, not the ones in the arguments.
  t.summary = fmt::format("{} {} -> {}", verb, t.src, t.dst);
  return t;
}

ToolResult finishTransfer(
    const Env& env, const Transfer& t, std::string_view done,
    const std::function<tidewell::Result<void>(const std::string& src, const std::string& dest)>&
        put) {
  // Settled before the FileChange is built, so the Guard check and backup apply to the file really
  // replaced. With /b a directory, moving /a/x.txt there is checked as /b/x.txt.
  tidewell::Result<std::string> dest = destinationOf(t.src, t.dst, t.overwrite);
  if (!dest.ok()) return fail(t.summary, dest.error());
  FileChange change{.env = env, .path = *dest, .reason = t.reason, .res = {}};
  if (tidewell::Result<void> ok = change.prepare(policy::OpWrite); !ok.ok()) {
    return fail(t.summary, ok.error());
  }
  if (env.dryRun) return dryRun(t.summary);
  if (tidewell::Result<void> ok = put(t.src, *dest); !ok.ok()) {
    ToolResult r = fail(t.summary, ok.error());
    r.backups = change.res.backups;  // made before put failed; it stays
    return r;
  }
  return change.done(t.summary, fmt::format("{} {} to {}", done, t.src, *dest));
}

}  // namespace tidewell::tools
