#pragma once

// What every tool that changes a file shares: the bookkeeping of one change (the Guard's check,
// the backup the policy asks for, the result fields), reading an existing file safely, and
// writeContent, the one routine through which write_file, edit_file and append_file replace a
// file's content.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "policy/guard.h"
#include "tools/tool.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {

// Most bytes of content a file tool writes (after secret substitution): 32 MiB.
inline constexpr size_t writeMaxBytes = 33554432;
// Bytes of a text that isBinary looks at.
inline constexpr size_t binarySniffBytes = 8192;

// Creates dir and its missing parents with mode (less the file-creation mask, like mkdir -p).
// Fails with "failed to create directory <dir>: <cause>" or "<dir> is not a directory".
tidewell::Result<void> makeDirs(const std::string& dir, mode_t mode);

// The bookkeeping of one changed path.
struct FileChange {
  const Env& env;
  std::string path;    // absolute
  std::string reason;  // the model's stated reason, for the audit
  ToolResult res;      // the result being built; collects the backups

  // The Guard's check of op on the path and, outside dry-run mode, the policy backup. Fails
  // with the Guard's denial or the backup failure. Does file-system look-ups and, for a backup,
  // disk I/O.
  tidewell::Result<void> prepare(policy::Op op);
  // With BACKUP_BEFORE_SYSTEM_EDIT on, backs up the real file behind the path when it is an
  // existing regular file outside PROJECT_ROOT, and records the backup. Fails with "backup
  // required by BACKUP_BEFORE_SYSTEM_EDIT failed: <cause>".
  tidewell::Result<void> backupIfNeeded();
  // The finished result: ok, the summary, the path as changed, the detail followed by a backup
  // and rollback line per backup, and the reason in the audit.
  ToolResult done(std::string summary, std::string detail);
};

// A copy or move of one path (copy_file, move_file): its arguments, both paths resolved by the
// Guard.
struct Transfer {
  std::string src;  // absolute
  std::string dst;  // absolute, as given: destinationOf makes the final destination of it
  bool overwrite = false;
  std::string reason;
  std::string summary;  // "<verb> <src> -> <dst>"
};

// Decodes the arguments src, dst, overwrite and reason. Fails with the decoding error, "no policy
// guard" or "src and dst are required".
tidewell::Result<Transfer> decodeTransfer(const Env& env, std::string_view raw,
                                          std::string_view verb);

// Puts src at the destination destinationOf gives as one FileChange (the Guard's write check and
// the policy backup of what is there; in dry-run mode nothing more), with put(src, dest). A
// backup made before put failed stays in the failed result. The detail of the finished result is
// "<done> <src> to <dest>".
ToolResult finishTransfer(
    const Env& env, const Transfer& t, std::string_view done,
    const std::function<tidewell::Result<void>(const std::string& src, const std::string& dest)>&
        put);

// The permission bits of an octal mode text ("0644", "0o600", "755"); empty gives 0 (none).
// Fails with "invalid octal mode <q> (example: \"0644\")" for anything but an octal number
// below 010000.
tidewell::Result<mode_t> parseMode(std::string_view s);

// True when any of the first binarySniffBytes bytes is zero.
bool isBinary(std::string_view bytes);

// The content of the regular file at path (symbolic links followed), read without ever opening
// anything else: "<path> is a directory", "<path> is not a regular file" (a FIFO, socket or
// device is never opened, so reading cannot block or disturb it), "<path> is too large (<n>
// bytes, max <limit>)", or the system's failure (ErrorKind::NotFound for a missing file).
tidewell::Result<std::string> readRegular(const std::string& path, size_t limit = writeMaxBytes);

// The optional validator of a write: a program run on the new content before it replaces the
// file; "{file}" in an argument stands for the temporary file's path.
struct ValidateSpec {
  std::string command;
  std::vector<std::string> args;

  ArgFields fields() { return {{"command", &command}, {"args", &args}}; }
};

// The JSON schema of the validator object (built once).
const json& validateSchema();

// One write of writeContent.
struct WriteRequest {
  std::string path;  // as the model gave it (relative to PROJECT_ROOT)
  std::string data;  // the new content, secret placeholders still in place
  bool createDirs = false;
  std::string mode;  // octal text, empty: keep (or 0644 for a new file)
  std::optional<ValidateSpec> validate;
  std::string reason;
  std::string_view verb;  // "write", "edit" or "append": prefixes the failure summaries
};

// Replaces the file's content: resolves the path, substitutes the secrets, enforces
// writeMaxBytes, reports a write that would change nothing, asks the Guard, makes the policy
// backup, honours dry-run, creates parent directories on request, and writes atomically with
// the validator run on the temporary file (the target is untouched when it fails). The result
// carries the diff (secrets masked) and, per backup, a rollback hint. Blocks on disk I/O and
// while the validator runs (at most the policy's command time limit; ends early when ctx ends).
ToolResult writeContent(const Context& ctx, const Env& env, const WriteRequest& req);

}  // namespace tidewell::tools
