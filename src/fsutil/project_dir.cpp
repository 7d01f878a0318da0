#include "fsutil/project_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "base/scope_exit.h"
#include "fsutil/fsutil_internal.h"

namespace tidewell::fsutil {
namespace {

namespace fs = std::filesystem;
using internal::maxTempAttempts;
using internal::newFileMode;
using internal::permMask;
using internal::randomNumber;
using internal::syncFd;
using internal::tempFileMode;
using internal::writeAll;

constexpr mode_t dirMode = 0700;
constexpr int openFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// A link where one of the program's own files (or a directory on the way) should be. ELOOP is
// kept for callers that test the cause.
Error linkError(const fs::path& path) {
  return Error::Msg(
             fmt::format("{} is a symbolic link (links are not followed for the program's own "
                         "files); remove it",
                         path.string()))
      .With(ErrnoDetail{ELOOP});
}

// A file of the program's own that has other hard links, where it would be written in place.
// EMLINK is kept for callers that test the cause.
Error hardLinkError(const fs::path& path) {
  return Error::Msg(fmt::format("{} has other hard links (the program's own files are not "
                                "written through a link); remove it",
                                path.string()))
      .With(ErrnoDetail{EMLINK});
}

Error wrapErrno(int code, const std::string& context) {
  return Error::FromErrno(code, "").Wrap(context);
}

// Names are built by the program itself; one that climbs out is a fault of the caller.
Error invalidName(std::string_view rel) {
  return Error::Msg(fmt::format("invalid name \"{}\" for a file of the project", rel));
}

// The components of a relative name; empty for "" (the directory itself).
Result<std::vector<std::string>> components(std::string_view rel) {
  std::vector<std::string> parts;
  if (rel.empty()) return parts;
  const std::string_view whole = rel;
  for (;;) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return invalidName(whole);
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    rel.remove_prefix(slash + 1);
  }
}

// Joins the first n components.
std::string joinFirst(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `name` in dirFd is a symbolic link (so that ELOOP and ENOTDIR from an open that did
// not follow it can be told from other causes).
bool isLink(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int dupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

Result<std::shared_ptr<const ProjectDir>> ProjectDir::Open(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return wrapErrno(errno, "failed to open " + root.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return wrapErrno(errno, "failed to stat " + root.string());
  std::optional<FileOwner> owner;
  // Root working in a user's project: what it creates there must stay usable by that user.
  if (::geteuid() == 0 && st.st_uid != 0) owner = FileOwner{st.st_uid, st.st_gid};
  return std::shared_ptr<const ProjectDir>(new ProjectDir(root, std::move(fd), owner));
}

fs::path ProjectDir::Path(std::string_view rel) const { return rel.empty() ? root_ : root_ / rel; }

void ProjectDir::giveAway(int fd) const {
  if (!owner_) return;
  // Only a failure to give the file away is lost: the file then stays root's, as before.
  while (::fchown(fd, owner_->uid, owner_->gid) != 0 && errno == EINTR) {
  }
}

Result<UniqueFd> ProjectDir::openDir(std::string_view rel, bool makeDirs) const {
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<std::string> parts, components(rel));
  UniqueFd cur(dupFd(fd_.get()));
  if (!cur.valid()) return Error::FromErrno(errno, "");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    for (int attempt = 0;; ++attempt) {
      int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | openFlags);
      if (next >= 0) {
        cur.reset(next);
        break;
      }
      int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && isLink(cur.get(), name)) {
        return linkError(Path(joinFirst(parts, i + 1)));
      }
      if (err != ENOENT || !makeDirs || attempt > 0) {
        return Error::FromErrno(err, "");
      }
      if (::mkdirat(cur.get(), name.c_str(), dirMode) == 0) {
        UniqueFd made(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | openFlags));
        if (made.valid()) giveAway(made.get());
      } else if (errno != EEXIST) {
        return Error::FromErrno(errno, "");
      }
    }
  }
  return cur;
}

Result<ProjectDir::Parent> ProjectDir::openParent(std::string_view rel, bool makeDirs) const {
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return invalidName(rel);
  TIDEWELL_ASSIGN_OR_RETURN(UniqueFd fd, openDir(dir, makeDirs));
  return Parent{std::move(fd), std::string(name)};
}

Result<UniqueFd> ProjectDir::OpenFile(std::string_view rel, int flags, mode_t mode,
                                      bool makeDirs) const {
  TIDEWELL_ASSIGN_OR_RETURN(Parent p, openParent(rel, makeDirs));
  // O_NONBLOCK: a named pipe planted in place of the file must not hold the open; the flag
  // changes nothing for the regular file that is required below. O_TRUNC waits for the checks
  // below: a file refused must stay as it was.
  int base = (flags & ~O_TRUNC) | openFlags | O_NONBLOCK;
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
      fd = ::openat(p.fd.get(), p.name.c_str(), base | O_EXCL, mode);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd = ::openat(p.fd.get(), p.name.c_str(), base & ~O_CREAT);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between: create it again
      break;
    }
    fd = ::openat(p.fd.get(), p.name.c_str(), base, mode);
    created = fd >= 0 && (flags & O_CREAT) != 0;
    break;
  }
  if (fd < 0) {
    int err = errno;
    if ((err == ELOOP || err == ENOTDIR || err == EMLINK) && isLink(p.fd.get(), p.name)) {
      return linkError(Path(rel));
    }
    return Error::FromErrno(err, "");
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error::FromErrno(errno, "");
  if (!S_ISREG(st.st_mode)) return Error::Msg(Path(rel).string() + " is not a regular file");
  // Written in place, a file with other names would change those files too (a hard link planted
  // in place of agent.log leads to any file of the same file system). Atomic replacement breaks
  // such a link and is not concerned.
  if (!created && st.st_nlink > 1 && (flags & (O_WRONLY | O_RDWR | O_TRUNC)) != 0) {
    return hardLinkError(Path(rel));
  }
  if ((flags & O_TRUNC) != 0 && !created && ::ftruncate(file.get(), 0) != 0) {
    return Error::FromErrno(errno, "");
  }
  if ((flags & O_NONBLOCK) == 0) {
    int status = ::fcntl(file.get(), F_GETFL);
    if (status >= 0) ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
  }
  if (created) giveAway(file.get());
  return file;
}

Result<std::string> ProjectDir::ReadFile(std::string_view rel) const {
  TIDEWELL_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(rel, O_RDONLY));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = internal::readSome(fd.get(), buf, sizeof buf);
    if (n < 0) return Error::FromErrno(errno, "");
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::optional<struct stat>> ProjectDir::Stat(std::string_view rel) const {
  Result<Parent> p = openParent(rel, false);
  if (!p.ok()) {
    if (p.error().Is(ErrorKind::NotFound)) return std::optional<struct stat>();
    return p.error();
  }
  struct stat st {};
  if (::fstatat(p->fd.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Error::FromErrno(errno, "");
  }
  if (S_ISLNK(st.st_mode)) return linkError(Path(rel));
  return std::optional<struct stat>(st);
}

Result<void> ProjectDir::MakeDirs(std::string_view rel) const {
  Result<UniqueFd> dir = openDir(rel, true);
  if (!dir.ok()) return dir.error().Wrap("failed to create " + Path(rel).string());
  return {};
}

Result<bool> ProjectDir::WriteAtomic(std::string_view rel, std::string_view data, mode_t mode,
                                     Replace replace) const {
  fs::path target = Path(rel);
  std::string dirName = target.parent_path().string();
  Result<Parent> opened = openParent(rel, false);
  if (!opened.ok()) {
    return opened.error().Wrap(fmt::format("failed to create temporary file in {}", dirName));
  }
  Parent& p = *opened;
  struct stat old {};
  bool existed = ::fstatat(p.fd.get(), p.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed) {
    if (S_ISLNK(old.st_mode)) return linkError(target);
    if (S_ISDIR(old.st_mode)) return Error::Msg(target.string() + " is a directory");
    if (!S_ISREG(old.st_mode)) return Error::Msg(target.string() + " is not a regular file");
    if (replace == Replace::IfAbsent) return false;
    if (mode == 0) mode = old.st_mode & permMask;
  }
  mode = mode == 0 ? newFileMode : mode & permMask;

  std::string prefix = "." + p.name + std::string(internal::tempInfix);
  std::string tmpName;
  UniqueFd tmp;
  for (int attempt = 1; !tmp.valid(); ++attempt) {
    tmpName = prefix + std::to_string(randomNumber());
    tmp.reset(::openat(p.fd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | openFlags,
                       tempFileMode));
    if (tmp.valid()) break;
    if (errno != EEXIST || attempt >= maxTempAttempts) {
      return wrapErrno(errno, fmt::format("failed to create temporary file in {}", dirName));
    }
  }
  std::string tmpPath = (target.parent_path() / tmpName).string();
  bool renamed = false;
  ScopeExit removeTemp([&] {
    if (!renamed) ::unlinkat(p.fd.get(), tmpName.c_str(), 0);
  });
  if (int e = writeAll(tmp.get(), data)) return wrapErrno(e, "failed to write " + tmpPath);
  if (::fchmod(tmp.get(), mode) != 0) return wrapErrno(errno, "failed to chmod " + tmpPath);
  if (owner_) {
    giveAway(tmp.get());
  } else if (existed) {
    while (::fchown(tmp.get(), old.st_uid, old.st_gid) != 0 && errno == EINTR) {
    }
  }
  if (int e = syncFd(tmp.get())) return wrapErrno(e, "failed to sync " + tmpPath);
  if (::close(tmp.release()) != 0 && errno != EINTR) {
    return wrapErrno(errno, "failed to close " + tmpPath);
  }
  int rc = 0;
  if (replace == Replace::IfAbsent) {
    rc = ::renameat2(p.fd.get(), tmpName.c_str(), p.fd.get(), p.name.c_str(), RENAME_NOREPLACE);
    renamed = rc == 0;
    if (rc != 0 && errno == EINVAL) {
      // A file system without exclusive rename: a hard link fails just as well when taken.
      rc = ::linkat(p.fd.get(), tmpName.c_str(), p.fd.get(), p.name.c_str(), 0);
    }
    if (rc != 0 && errno == EEXIST) return false;
  } else {
    rc = ::renameat(p.fd.get(), tmpName.c_str(), p.fd.get(), p.name.c_str());
    renamed = rc == 0;
  }
  if (rc != 0) {
    return wrapErrno(errno, fmt::format("failed to rename {} to {}", tmpPath, target.string()));
  }
  // After a hard link the temporary name is removed on the way out.
  // The new content is in place; a failed directory flush only weakens durability after a crash.
  std::ignore = syncFd(p.fd.get());
  return true;
}

std::optional<std::string> ProjectDir::Relative(const fs::path& path) const {
  fs::path rel = path.lexically_normal().lexically_relative(root_.lexically_normal());
  if (rel.empty()) return std::nullopt;  // a relative path, or another root
  std::string name;
  for (const fs::path& part : rel) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") return std::nullopt;
    if (!name.empty()) name += '/';
    name += text;
  }
  return name;
}

Result<void> ProjectDir::Remove(std::string_view rel) const {
  Result<Parent> p = openParent(rel, false);
  if (!p.ok()) {
    if (p.error().Is(ErrorKind::NotFound)) return {};
    return p.error().Wrap("failed to remove " + Path(rel).string());
  }
  if (::unlinkat(p->fd.get(), p->name.c_str(), 0) != 0 && errno != ENOENT) {
    return wrapErrno(errno, "failed to remove " + Path(rel).string());
  }
  return {};
}

Result<void> ProjectDir::Rename(std::string_view from, std::string_view to) const {
  TIDEWELL_ASSIGN_OR_RETURN(Parent src, openParent(from, false));
  TIDEWELL_ASSIGN_OR_RETURN(Parent dst, openParent(to, false));
  if (isLink(src.fd.get(), src.name)) return linkError(Path(from));
  if (::renameat(src.fd.get(), src.name.c_str(), dst.fd.get(), dst.name.c_str()) != 0) {
    return Error::FromErrno(errno, "");
  }
  std::ignore = syncFd(dst.fd.get());
  return {};
}

Result<std::vector<fs::path>> ProjectDir::RemoveTempFiles(std::string_view dirRel,
                                                          bool (*ownName)(std::string_view)) const {
  std::vector<fs::path> removed;
  Result<UniqueFd> dir = openDir(dirRel, false);
  if (!dir.ok()) {
    if (dir.error().Is(ErrorKind::NotFound)) return removed;
    return dir.error().Wrap("failed to list " + Path(dirRel).string());
  }
  int listFd = dupFd(dir->get());
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (d == nullptr) {
    int err = errno;
    if (listFd >= 0) ::close(listFd);
    return wrapErrno(err, "failed to list " + Path(dirRel).string());
  }
  ScopeExit closeDir([d] { ::closedir(d); });
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    size_t at = name.rfind(internal::tempInfix);
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2) continue;
    std::string_view number = name.substr(at + internal::tempInfix.size());
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (ownName(name.substr(1, at - 1))) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    fs::path path = Path(dirRel.empty() ? name : std::string(dirRel) + "/" + name);
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      return wrapErrno(errno, "failed to remove " + path.string());
    }
    removed.push_back(std::move(path));
  }
  return removed;
}

}  // namespace tidewell::fsutil
