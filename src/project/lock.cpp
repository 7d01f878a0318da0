#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "base/text.h"
#include "project/project.h"
#include "project/project_internal.h"

namespace tidewell::project {

namespace {

// The start of the lock file, where a holder writes its process id.
constexpr size_t kPidBytes = 32;

// kLocked, naming the holder when the lock file says who it is.
Error lockedError(std::string_view owner) {
  Error locked = Error::FromSentinel(kLocked);
  if (owner.empty()) return locked;
  return locked.WrapAs(fmt::format("{} (pid {})", kLocked.name, owner));
}

}  // namespace

void FileLock::Unlock() {
  if (!fd_.valid()) return;
  // Failures are ignored: the lock goes with the descriptor, and an id left in the file does not
  // keep anyone out.
  std::ignore = ::ftruncate(fd_.get(), 0);
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<FileLock> Project::Lock() const {
  std::filesystem::path path = Path(".agent/lock");
  // Close-on-exec, so that no program the agent starts keeps the lock alive after the agent.
  Result<UniqueFd> opened = dir_->OpenFile(".agent/lock", O_RDWR | O_CREAT, 0600);
  if (!opened.ok()) return opened.error().Wrap("failed to open lock file " + path.string());
  UniqueFd fd = std::move(opened).value();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[kPidBytes];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    fd.reset();
    if (err != EWOULDBLOCK) return internal::pathError("failed to lock", path, err);
    std::string_view owner = n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : "";
    return lockedError(text::TrimSpace(owner));
  }
  // Failures of these two writes are ignored: the operating system's lock is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  std::ignore = ::ftruncate(fd.get(), 0);
  std::ignore = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return FileLock(std::move(fd));
}

}  // namespace tidewell::project
