#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/unique_fd.h"
#include "fsutil/fsutil_internal.h"

namespace tidewell::fsutil {
namespace {

namespace fs = std::filesystem;
using internal::maxTempAttempts;
using internal::newFileMode;
using internal::permMask;
using internal::randomNumber;
using internal::readSome;
using internal::syncFd;
using internal::tempFileMode;
using internal::writeAll;

constexpr int maxBackupCounter = 100;
constexpr size_t copyChunk = 128 * 1024;

// "context: <system error>", keeping the errno (and NotFound for ENOENT) inspectable.
Error wrapErrno(int code, const std::string& context) {
  return Error::FromErrno(code, "").Wrap(context);
}

int errnoOf(const Error& e) {
  const ErrnoDetail* d = e.Find<ErrnoDetail>();
  return d != nullptr ? d->code : 0;
}

// Gives the file the owner and group recorded in `info`. Only root may give a file away, so any
// failure other than an interruption is ignored: the file then belongs to the agent's user.
void copyOwner(int fd, const struct stat& info) {
  while (::fchown(fd, info.st_uid, info.st_gid) != 0 && errno == EINTR) {
  }
}

// A file this process has just created exclusively. Its destructor removes it unless it was
// kept, so no temporary or half-written file survives a failure on any path.
class NewFile {
 public:
  // Creates `path` (new, exclusive, write-only) with the requested permissions.
  static Result<NewFile> Create(fs::path path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error::FromErrno(errno, "");
    return NewFile(std::move(path), UniqueFd(fd));
  }

  NewFile(NewFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        kept_(std::exchange(other.kept_, true)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  std::string name() const { return path_.string(); }

  // Closes the descriptor; the file itself stays owned. Returns 0 or errno.
  int Close() {
    // Linux releases the descriptor even when close reports EINTR; retrying could close another.
    if (::close(fd_.release()) != 0 && errno != EINTR) return errno;
    return 0;
  }

  // Renames the file onto target; from then on the file is no longer ours to remove.
  int RenameTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    kept_ = true;
    return 0;
  }

  void Keep() { kept_ = true; }

 private:
  NewFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  fs::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// The temporary file of an atomic write: "." + the target's base name + ".tidewell-tmp-" + a
// random number, in the target's directory.
Result<NewFile> createTemp(const fs::path& dir, const fs::path& target) {
  std::string prefix = "." + target.filename().string() + std::string(internal::tempInfix);
  for (int attempt = 1;; ++attempt) {
    Result<NewFile> f =
        NewFile::Create(dir / (prefix + std::to_string(randomNumber())), tempFileMode);
    if (f.ok()) return f;
    if (errnoOf(f.error()) == EEXIST && attempt < maxTempAttempts) continue;
    return f.error().Wrap(fmt::format("failed to create temporary file in {}", dir.string()));
  }
}

// `path` with every symbolic link resolved, or `path` itself when that fails (a new file or a
// dangling link, which is then replaced by a regular file).
fs::path resolveTarget(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

fs::path parentDir(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes the content, permissions and owner of the temporary file, flushes and closes it. The
// metadata is set before the flush so that it is as durable as the content.
Result<void> fillTemp(NewFile& tmp, std::string_view data, mode_t mode, const struct stat* owner) {
  if (int e = writeAll(tmp.fd(), data)) return wrapErrno(e, "failed to write " + tmp.name());
  // fchmod sets the bits exactly: the file-creation mask applies only when a file is created.
  if (::fchmod(tmp.fd(), mode) != 0) return wrapErrno(errno, "failed to chmod " + tmp.name());
  if (owner != nullptr) copyOwner(tmp.fd(), *owner);
  if (int e = syncFd(tmp.fd())) return wrapErrno(e, "failed to sync " + tmp.name());
  if (int e = tmp.Close()) return wrapErrno(e, "failed to close " + tmp.name());
  return {};
}

// WriteAtomic with the mode as an option, so that CopyFile can pass a source's 0000 permissions
// without them being taken for "keep the existing permissions".
Result<void> writeAtomic(const fs::path& path, std::string_view data, std::optional<mode_t> mode,
                         const Validator& validate) {
  fs::path target = resolveTarget(path);
  fs::path dir = parentDir(target);
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return Error::Msg(target.string() + " is a directory");
  // Renaming over a device, pipe or socket would destroy the node instead of writing to it.
  if (existed && !S_ISREG(old.st_mode)) {
    return Error::Msg(target.string() + " is not a regular file");
  }
  if (existed && !mode) mode = old.st_mode & permMask;

  TIDEWELL_ASSIGN_OR_RETURN(NewFile tmp, createTemp(dir, target));
  TIDEWELL_TRY(fillTemp(tmp, data, mode.value_or(newFileMode), existed ? &old : nullptr));
  if (validate) {
    Result<void> valid = validate(tmp.path());
    if (!valid.ok()) {
      return valid.error().Wrap(
          fmt::format("validation failed, {} left unchanged", target.string()));
    }
  }
  if (int e = tmp.RenameTo(target)) {
    return wrapErrno(e, fmt::format("failed to rename {} to {}", tmp.name(), target.string()));
  }
  // The new content is in place; a failed directory flush only weakens durability after a crash.
  std::ignore = SyncDir(dir);
  return {};
}

// The backup file "<path>.tidewell.<stamp>.bak", or that name with ".1" ... ".100" when taken.
Result<NewFile> createBackup(const fs::path& path, timeutil::TimePoint now, mode_t mode) {
  std::string base = fmt::format("{}.tidewell.{}.bak", path.string(), timeutil::FileStamp(now));
  std::string name = base;
  for (int counter = 1;; ++counter) {
    Result<NewFile> f = NewFile::Create(name, mode);
    if (f.ok()) return f;
    if (errnoOf(f.error()) != EEXIST || counter > maxBackupCounter) {
      return f.error().Wrap("failed to create backup " + name);
    }
    name = fmt::format("{}.{}", base, counter);
  }
}

// Copies everything readable from src to dst. Returns 0 or errno.
int copyContent(int src, int dst) {
  std::string buf(copyChunk, '\0');
  for (;;) {
    ssize_t n = readSome(src, buf.data(), buf.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int e = writeAll(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
  }
}

// The whole content of the file at `path`; the failure carries the system error.
Result<std::string> readFile(const fs::path& path, size_t sizeHint) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, "");
  std::string content;
  content.reserve(sizeHint);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = readSome(fd.get(), buf, sizeof buf);
    if (n < 0) return Error::FromErrno(errno, "");
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<void> WriteAtomic(const fs::path& path, std::string_view data, mode_t mode,
                         const Validator& validate) {
  std::optional<mode_t> perm;
  if (mode != 0) perm = mode & permMask;
  return writeAtomic(path, data, perm, validate);
}

Result<fs::path> BackupFile(const fs::path& path, timeutil::TimePoint now) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer before the type check below.
  // Reads of a regular file ignore the flag.
  UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!src.valid()) {
    return wrapErrno(errno, fmt::format("failed to open {} for backup", path.string()));
  }
  struct stat info {};
  if (::fstat(src.get(), &info) != 0) return wrapErrno(errno, "failed to stat " + path.string());
  if (!S_ISREG(info.st_mode)) {
    return Error::Msg(fmt::format("cannot back up {}: not a regular file", path.string()));
  }
  TIDEWELL_ASSIGN_OR_RETURN(NewFile backup, createBackup(path, now, info.st_mode & permMask));
  if (int e = copyContent(src.get(), backup.fd())) {
    return wrapErrno(e, "failed to write backup " + backup.name());
  }
  copyOwner(backup.fd(), info);
  // From here on the backup holds the whole content; it stays even if the flush fails.
  backup.Keep();
  if (int e = syncFd(backup.fd())) return wrapErrno(e, "failed to sync backup " + backup.name());
  // After a successful flush a failing close cannot lose data on Linux.
  std::ignore = backup.Close();
  return backup.path();
}

Result<void> CopyFile(const fs::path& src, const fs::path& dst) {
  struct stat info {};
  if (::stat(src.c_str(), &info) != 0) return wrapErrno(errno, "failed to stat " + src.string());
  if (!S_ISREG(info.st_mode)) {
    return Error::Msg(src.string() + " is not a regular file (use exec cp -a for directories)");
  }
  Result<std::string> content = readFile(src, static_cast<size_t>(info.st_size));
  if (!content.ok()) return content.error().Wrap("failed to read " + src.string());
  return writeAtomic(dst, *content, info.st_mode & permMask, nullptr);
}

Result<void> SyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + dir.string());
  if (int e = syncFd(fd.get())) return Error::FromErrno(e, "sync " + dir.string());
  return {};
}

}  // namespace tidewell::fsutil
