// Paths: cleaning, link resolution, the critical system paths, the protected files of the
// project root and CheckPath.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <forward_list>
#include <system_error>

#include "base/text.h"
#include "policy/guard.h"
#include "policy/guard_internal.h"

namespace tidewell::policy {
namespace {

// The system directories that can never be deleted (compared exactly after cleaning).
constexpr std::array<std::string_view, 38> kCriticalPaths = {
    "/",          "/bin",       "/boot",      "/dev",       "/etc",         "/home",
    "/lib",       "/lib32",     "/lib64",     "/libx32",    "/media",       "/mnt",
    "/opt",       "/proc",      "/root",      "/run",       "/sbin",        "/srv",
    "/sys",       "/tmp",       "/usr",       "/var",       "/usr/bin",     "/usr/lib",
    "/usr/lib64", "/usr/sbin",  "/usr/local", "/usr/share", "/usr/include", "/var/lib",
    "/var/log",   "/var/cache", "/var/spool", "/etc/ssh",   "/etc/systemd", "/etc/apt",
    "/efi",       "/boot/efi",
};

// More link expansions than this in one path: the kernel gives up (ELOOP), and so do we.
constexpr int kMaxLinks = 40;

// Pushes the elements of path onto stack so that they pop in order.
void pushElements(std::vector<std::string_view>& stack, std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) stack.push_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The target of the symbolic link at path; false when it cannot be read.
bool readLink(const std::string& path, std::string& target) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// What the file system says about path now: missing, plain, or a link (with its target).
LinkCache::Entry lookPath(const std::string& path) {
  struct stat st {};
  LinkCache::Entry e;
  if (lstat(path.c_str(), &st) != 0) return e;
  if (!S_ISLNK(st.st_mode)) {
    e.kind = LinkCache::Kind::Plain;
    return e;
  }
  e.kind = readLink(path, e.target) ? LinkCache::Kind::Link : LinkCache::Kind::BrokenLink;
  return e;
}

// Lookups in one directory after which the whole directory is read instead.
constexpr int kListAfter = 8;
// Directories with more entries than this are not read whole.
constexpr size_t kMaxListed = 4096;

// True when a name that readdir does not list cannot be found by a lookup either: a local disk
// or memory file system, the directory searchable, and names compared byte for byte (no
// case folding). Pseudo and automount file systems answer lookups of unlisted names.
bool listingIsExact(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type);
  if (type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC && type != BTRFS_SUPER_MAGIC &&
      type != TMPFS_MAGIC) {
    return false;
  }
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_CASEFOLD_FL) != 0) return false;
  struct stat st {};
  return fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) == 0;  // needs search permission
}

// Reads the names of the directory at fd (which it closes); false when it cannot or when the
// directory is too large.
bool readNames(int fd, std::unordered_map<std::string, unsigned char>& names) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (names.size() >= kMaxListed) {
      ok = false;
      break;
    }
    names.emplace(e->d_name, e->d_type);
  }
  closedir(d);
  return ok;
}

// Walks the elements of rel from the link-free prefix (empty for "/"). Everything up to
// prefix[0, realLen) is known to exist without links; elements past it are missing and kept
// as written, until a ".." climbs back into the existing part.
std::string walk(std::string prefix, std::string_view rel, LinkCache* cache,
                 std::string_view selfCwd) {
  std::vector<std::string_view> stack;     // views into rel and into targets
  std::forward_list<std::string> targets;  // the link targets met on the way (most walks: none)
  pushElements(stack, rel);
  size_t realLen = prefix.size();
  int links = 0;
  bool inSelf = false;  // the last element reached /proc/self, which is the command's
  LinkCache::Entry fresh;
  while (!stack.empty()) {
    std::string_view element = stack.back();
    stack.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      size_t slash = prefix.rfind('/');
      prefix.resize(slash == std::string::npos ? 0 : slash);
      realLen = std::min(realLen, prefix.size());
      inSelf = !selfCwd.empty() && (prefix == "/proc/self" || prefix == "/proc/thread-self");
      continue;
    }
    if (inSelf) {
      inSelf = false;
      if (element == "cwd" || element == "root") {
        prefix = element == "root" || selfCwd == "/" ? std::string() : std::string(selfCwd);
        realLen = prefix.size();
        continue;
      }
      // Anything else there (fd/N, exe) is what the command has open: taken as written.
      prefix += '/';
      prefix += element;
      continue;
    }
    size_t before = prefix.size();
    prefix += '/';
    prefix += element;
    if (before > realLen) continue;  // below a missing element
    // /proc/self is whichever process opens the path: for a command's word, the command, whose
    // working directory is selfCwd; resolving it in our own process would name other places.
    if (!selfCwd.empty() && (prefix == "/proc/self" || prefix == "/proc/thread-self")) {
      inSelf = true;
      continue;
    }
    const LinkCache::Entry* e = nullptr;
    if (cache != nullptr) {
      e = &cache->Look(prefix);
    } else {
      fresh = lookPath(prefix);
      e = &fresh;
    }
    if (e->kind == LinkCache::Kind::Missing) continue;
    if (e->kind == LinkCache::Kind::Plain) {
      realLen = prefix.size();
      continue;
    }
    if (++links > kMaxLinks || e->kind == LinkCache::Kind::BrokenLink) continue;
    prefix.resize(before);
    if (e->target.front() == '/') prefix.clear();
    realLen = prefix.size();
    targets.push_front(e->target);
    pushElements(stack, targets.front());
  }
  return prefix.empty() ? std::string("/") : prefix;
}

bool isDotName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// The home directory: HOME, else the password database entry of the effective user.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? std::string(".") : out;
}

std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) {
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isWithin(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path == dir ||
         (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

bool isCriticalPath(std::string_view path) {
  for (std::string_view critical : kCriticalPaths) {
    if (path == critical) return true;
  }
  return false;
}

const LinkCache::Listing* LinkCache::listingOf(std::string_view dir) {
  auto at = listings_.find(std::string(dir));
  if (at == listings_.end()) at = listings_.emplace(std::string(dir), Listing{}).first;
  Listing& l = at->second;
  if (l.read) return &l;
  if (++l.looks != kListAfter) return nullptr;
  int fd = open(at->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!listingIsExact(fd)) {
    close(fd);
    return nullptr;
  }
  l.read = readNames(fd, l.names);
  if (!l.read) l.names.clear();
  return l.read ? &l : nullptr;
}

LinkCache::Entry LinkCache::lookUp(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return lookPath(path);
  const Listing* l =
      listingOf(slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash));
  if (l == nullptr) return lookPath(path);
  auto name = l->names.find(path.substr(slash + 1));
  if (name == l->names.end()) return Entry{};  // missing
  if (name->second == DT_LNK || name->second == DT_UNKNOWN) return lookPath(path);
  return Entry{Kind::Plain, {}};
}

const LinkCache::Entry& LinkCache::Look(const std::string& path) {
  auto found = entries_.find(path);
  if (found != entries_.end()) return found->second;
  return entries_.emplace(path, lookUp(path)).first->second;
}

std::string resolveReal(std::string_view realStart, std::string_view rel, bool followLast,
                        LinkCache* cache, std::string_view selfCwd) {
  std::string prefix;
  if (rel.empty() || rel.front() != '/') prefix = realStart == "/" ? "" : std::string(realStart);
  if (rel.size() > 1 && rel.back() == '/') followLast = true;  // "link/" names the target
  std::string_view last;
  if (!followLast) {
    size_t slash = rel.rfind('/');
    last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (isDotName(last)) {
      last = {};
    } else {
      rel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    }
  }
  std::string out = walk(std::move(prefix), rel, cache, selfCwd);
  if (!last.empty()) {
    if (out != "/") out += '/';
    out += last;
  }
  return out;
}

std::string RealPath(std::string_view abs, bool followLast) {
  if (!abs.empty() && abs.front() == '/') return resolveReal("/", abs, followLast);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(abs);
  return resolveReal(resolveReal("/", cwd.string(), true), abs, followLast);
}

std::optional<std::string_view> protectedReason(std::string_view real, Op op,
                                                std::string_view realRoot,
                                                std::string_view agentFile) {
  if (real == realRoot || dirOf(real) != realRoot) return std::nullopt;
  std::string_view name = baseOf(real);
  auto refuse = [op](bool readToo, std::string_view reason) -> std::optional<std::string_view> {
    if (op == OpRead && !readToo) return std::nullopt;
    return reason;
  };
  auto is = [name](std::string_view fixed) { return text::EqualFold(name, fixed); };
  if (is("init.conf")) {
    return refuse(true, "init.conf contains the API credentials and is managed by the operator");
  }
  if (is("agent.md") || is(agentFile)) {
    return refuse(false, "agent.md is the agent's authority and cannot be modified by the agent");
  }
  if (is("agent.log")) {
    return refuse(false, "agent.log is the audit log and cannot be modified by the agent");
  }
  if (is("contexto.mem")) return refuse(false, "contexto.mem is managed by the program");
  if (is(".context-history")) {
    return refuse(true,
                  ".context-history holds the operator's input and is managed by the program");
  }
  if (is("memoria.md")) return std::nullopt;
  if (name.size() >= 3 && text::EqualFold(name.substr(name.size() - 3), ".md")) {
    return refuse(false,
                  "*.md files in PROJECT_ROOT are task instructions; the agent cannot create or "
                  "modify them");
  }
  return std::nullopt;
}

Result<Guard> NewGuard(Policy p, std::string_view root, std::string_view agentFile) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) {
    return Error::FromErrno(ec.value(), "")
        .Wrap(fmt::format("failed to resolve project root {}", root));
  }
  std::string clean = CleanPath(abs.string());
  std::filesystem::path real = std::filesystem::canonical(clean, ec);
  if (ec) {
    Error cause = Error::FromErrno(ec.value(), "");
    return cause.Wrap(fmt::format("failed to resolve project root {}", clean));
  }
  Guard g;
  g.policy_ = std::move(p);
  g.root_ = std::move(clean);
  g.realRoot_ = real.string();
  g.agentFile_ = std::string(agentFile);
  g.home_ = homeDirectory();
  const char* cdpath = std::getenv("CDPATH");
  g.inheritedCdpath_ = cdpath != nullptr && cdpath[0] != '\0';
  return g;
}

std::string Guard::Resolve(std::string_view p, std::string_view base) const {
  // The root itself, the usual working directory of a call, is clean already.
  if (base.empty() && (p.empty() || p == root_)) return root_;
  std::string path;
  if (!home_.empty() && (p == "~" || text::HasPrefix(p, "~/"))) {
    path = home_ + std::string(p.substr(1));
  } else {
    path = std::string(p);
  }
  if (path.empty() || path.front() != '/') {
    std::string joined = base.empty() ? root_ : std::string(base);
    if (!path.empty()) joined += "/" + path;
    path = std::move(joined);
  }
  return CleanPath(path);
}

bool Guard::Inside(std::string_view real) const {
  return real == realRoot_ ||
         (real.size() > realRoot_.size() + 1 && real.substr(0, realRoot_.size()) == realRoot_ &&
          real[realRoot_.size()] == '/');
}

Result<void> Guard::CheckPath(Op op, std::string_view p, std::string_view base) const {
  std::string dir = base.empty() ? root_ : CleanPath(base);
  Dir d{dir, RealPath(dir, true)};
  return checkPathIn(op, p, d);
}

std::string Guard::realOf(std::string_view p, const Dir& base, bool followLast) const {
  if (!home_.empty() && (p == "~" || text::HasPrefix(p, "~/"))) {
    return resolveReal("/", home_ + std::string(p.substr(1)), followLast, nullptr, base.real);
  }
  return resolveReal(base.real, p, followLast, nullptr, base.real);
}

Result<void> Guard::checkPathIn(Op op, std::string_view p, const Dir& base) const {
  return checkResolved(op, p, base.path, realOf(p, base, op != OpDelete));
}

Result<void> Guard::checkDeletion(const std::string& path, const std::string& real) const {
  if (isCriticalPath(real) || isCriticalPath(path)) {
    return NewDenied(fmt::format("{} is a critical system path and can never be deleted", path));
  }
  if (hasWildcard(baseOf(path)) &&
      (isCriticalPath(dirOf(path)) || isCriticalPath(dirOf(real)) || dirOf(real) == realRoot_)) {
    return NewDenied(fmt::format("wildcard deletion inside {} is not allowed", dirOf(path)));
  }
  if (real == realRoot_) return NewDenied("PROJECT_ROOT itself cannot be deleted");
  if (!policy_.Allows(Capability::AllowDelete)) {
    return NewDenied(fmt::format("deleting {} requires ALLOW_DELETE=true", path));
  }
  return {};
}

Result<void> Guard::checkResolved(Op op, std::string_view p, std::string_view base,
                                  const std::string& real) const {
  // The cleaned path is only needed for deletions and for messages.
  auto path = [&] { return Resolve(p, base); };
  if (op == OpDelete) TIDEWELL_TRY(checkDeletion(path(), real));
  if (std::optional<std::string_view> why = protectedReason(real, op, realRoot_, agentFile_)) {
    return NewDenied(fmt::format("{}: {}", path(), *why));
  }
  if (op == OpDelete && real.size() == realRoot_.size() + 7 && text::HasPrefix(real, realRoot_) &&
      text::HasSuffix(real, "/.agent")) {
    return NewDenied("the .agent work directory cannot be deleted");
  }
  if (Inside(real)) {
    if (op != OpRead && real.size() > realRoot_.size() + 7 &&
        real.compare(realRoot_.size(), 7, "/tools/") == 0 &&
        !policy_.Allows(Capability::AllowSelfToolCreation)) {
      return NewDenied(
          fmt::format("writing in {}/tools requires ALLOW_SELF_TOOL_CREATION=true", root_));
    }
    return {};
  }
  if (op != OpRead) {
    if (policy_.Allows(Capability::AllowOutsideProjectWrite)) return {};
    return NewDenied(fmt::format(
        "modifying {} (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true", path()));
  }
  if (policy_.Allows(Capability::AllowOutsideProjectRead)) return {};
  return NewDenied(fmt::format(
      "reading {} (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true", path()));
}

}  // namespace tidewell::policy
