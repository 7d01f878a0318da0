#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "base/timeutil.h"

namespace tidewell::fsutil {

// Called with the path of the fully written temporary file; a failure vetoes the replacement.
using Validator = std::function<Result<void>(const std::filesystem::path& tmpPath)>;

// Replaces the content of `path` so that readers see either the old or the new content, never a
// partial file. Symbolic links are followed, so writing through a link changes the file it points
// to (a dangling link is replaced by a regular file). `mode` holds the permission bits to set
// exactly (0777 mask, the file-creation mask does not apply); 0 keeps the existing permissions,
// or gives 0644 to a new file. An existing file keeps its owner and group. `validate`, when given,
// sees the written temporary file before it is renamed into place. On failure the target is
// unchanged and no temporary file remains; a missing directory is ErrorKind::NotFound. Blocks on
// disk I/O (the file and its directory are flushed to stable storage).
Result<void> WriteAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         const Validator& validate = nullptr);

// Copies the regular file `path` (a symbolic link is followed) to "<path>.tidewell.<YYYYMMDD-HHMMSS
// of now>.bak" next to it, or to that name followed by ".1" ... ".100" when taken. The backup gets
// the source's permission bits (less the file-creation mask), owner and group, and is flushed to
// stable storage. Returns the backup's path. A missing source is ErrorKind::NotFound. Blocks on
// disk I/O.
Result<std::filesystem::path> BackupFile(const std::filesystem::path& path,
                                         timeutil::TimePoint now);

// Copies the regular file `src` to `dst` through WriteAtomic with exactly `src`'s permission bits;
// an existing `dst` keeps its owner and group. A missing `src` is ErrorKind::NotFound. Holds the
// whole content in memory; blocks on disk I/O.
Result<void> CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// Flushes the entries of directory `dir` to stable storage. Returns the failure of the open or of
// the flush. Blocks on disk I/O.
Result<void> SyncDir(const std::filesystem::path& dir);

}  // namespace tidewell::fsutil
