#pragma once

// Helpers shared by the files of fsutil; not part of the component's interface.

#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tidewell::fsutil::internal {

// The modes of both ways of writing a file atomically (WriteAtomic and ProjectDir's): the
// permission bits kept of an existing file, a new file's, and the temporary file's until its
// content is whole; and how many names a temporary file tries before the write gives up.
inline constexpr mode_t permMask = 0777;
inline constexpr mode_t newFileMode = 0644;
inline constexpr mode_t tempFileMode = 0600;
inline constexpr int maxTempAttempts = 10000;

// Writes all of data, continuing after short writes and interrupted calls. Returns 0 or errno.
inline int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress on a regular file: never loop forever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads at most `size` bytes into buf, repeating interrupted calls. Returns the count or -1.
inline ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline int syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A random number for a temporary file name. getrandom rather than a seeded generator, so that
// forked processes do not walk through the same sequence of names.
inline uint32_t randomNumber() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(::getpid());
}

// The infix of every temporary file of an atomic write: "." + base name + tempInfix + number.
inline constexpr std::string_view tempInfix = ".tidewell-tmp-";

}  // namespace tidewell::fsutil::internal
