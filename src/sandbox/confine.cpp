// The kernel objects of a confinement: Landlock rulesets, the seccomp program and the private
// mount namespace (in a user namespace when not root), all made in the parent; the spawner
// threads that hold the part every command shares; and Confinement::Apply, the child's part.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "policy/guard.h"
#include "sandbox/namespace_internal.h"
#include "sandbox/sandbox.h"

// The rights and fields that newer kernels add; Debian's kernel headers may predate them. The
// values are the kernel's ABI and never change.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // NOLINT(readability-identifier-naming)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)  // NOLINT(readability-identifier-naming)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)     // NOLINT(readability-identifier-naming)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)  // NOLINT(readability-identifier-naming)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)  // NOLINT(readability-identifier-naming)
#endif

namespace tidewell::sandbox {
namespace {

// struct landlock_ruleset_attr as of ABI 6; older kernels take a prefix of it.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // ABI 4
  uint64_t scoped;            // ABI 6
};

using Access = uint64_t;

constexpr Access fsRead =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr Access fileOnly = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                            LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                            LANDLOCK_ACCESS_FS_IOCTL_DEV;
// Device nodes are never made (mknod of a disk or of /dev/mem), and device ioctls are never
// granted: a terminal's TIOCSTI would type into the operator's session.
constexpr Access neverGranted =
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_IOCTL_DEV;
// Creating entries directly in PROJECT_ROOT (rules per entry): no removal, rename or link.
constexpr Access makeEntries = LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_SYM |
                               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO;

// Every file-system right the kernel's ABI knows.
Access fsHandled(int abi) {
  Access all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) all |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) all |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return all;
}

// The protection of one entry directly in PROJECT_ROOT.
enum class Protection { None, ReadOnly, Hidden };

struct RootEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Protection protection = Protection::None;

  bool operator==(const RootEntry&) const = default;
};

// The entries of the real root with the Guard's protection of each; a hard link to a protected
// file gets the protection of that file.
Result<std::vector<RootEntry>> scanRoot(const policy::Guard& g) {
  const std::string& root = g.realRoot();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return Error::FromErrno(errno, "open " + root);
  std::vector<RootEntry> out;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    RootEntry e{std::string(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_dev, st.st_ino};
    std::string path = root + "/" + e.name;
    if (g.ProtectedReason(path, policy::OpRead)) {
      e.protection = Protection::Hidden;
    } else if (g.ProtectedReason(path, policy::OpWrite)) {
      e.protection = Protection::ReadOnly;
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  for (RootEntry& e : out) {
    if (e.protection != Protection::None || e.isDir || e.isLink) continue;
    for (const RootEntry& p : out) {
      if (p.protection != Protection::None && p.dev == e.dev && p.ino == e.ino) {
        e.protection = p.protection;
      }
    }
  }
  return out;
}

// The identity and change time of a directory: a new, removed or renamed entry changes it.
struct DirStamp {
  ino_t ino = 0;
  int64_t ctimeNs = -1;

  bool operator==(const DirStamp&) const = default;
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// The stamps of realRoot and, with ancestors, of every directory above it.
std::vector<DirStamp> stampsOf(const std::string& realRoot, bool ancestors) {
  std::vector<std::string> dirs = {realRoot};
  if (ancestors) {
    for (size_t at = realRoot.rfind('/'); at != std::string::npos && at > 0;
         at = realRoot.rfind('/', at - 1)) {
      dirs.emplace_back(realRoot.substr(0, at));
    }
    dirs.emplace_back("/");
  }
  std::vector<DirStamp> out;
  for (const std::string& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) {
      out.push_back({});
      continue;
    }
    out.push_back({st.st_ino, nanos(st.st_ctim)});
  }
  return out;
}

// A scan whose directories are unchanged still holds, unless a directory changed so shortly
// before the scan that a later change could carry the same (coarse) time stamp.
bool stillHolds(const std::vector<DirStamp>& then, int64_t takenAtNs,
                const std::vector<DirStamp>& now) {
  constexpr int64_t racy = 1000000000;  // 1 s, far above the file systems' time granularity
  if (then != now) return false;
  return std::all_of(then.begin(), then.end(), [&](const DirStamp& d) {
    return d.ctimeNs >= 0 && d.ctimeNs + racy < takenAtNs;
  });
}

// A Landlock ruleset under construction.
class RulesetBuilder {
 public:
  static Result<RulesetBuilder> New(int abi, const Profile& profile) {
    RulesetAttr attr{};
    attr.handledAccessFs = fsHandled(abi);
    if (abi >= 4 && !profile.network) {
      attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abi >= 6 && profile.scopeSignals) attr.scoped = LANDLOCK_SCOPE_SIGNAL;
    size_t size = abi >= 6   ? sizeof attr
                  : abi >= 4 ? offsetof(RulesetAttr, scoped)
                             : sizeof attr.handledAccessFs;
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) return Error::FromErrno(errno, "landlock_create_ruleset");
    return RulesetBuilder(UniqueFd(static_cast<int>(fd)), attr.handledAccessFs);
  }

  // Grants access on the tree at path (a file: only the rights that apply to files). A path
  // that does not exist is skipped.
  Result<void> Allow(const std::string& path, Access access, bool followLinks = true) {
    int flags = O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == EACCES) return {};
      return Error::FromErrno(errno, "open " + path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
    if (S_ISLNK(st.st_mode)) return {};  // its target is covered by the target's own rules
    return allowFd(fd.get(), S_ISDIR(st.st_mode), access, path);
  }

  // Grants access on the entry name of the open directory dirFd (links are not followed).
  Result<void> AllowAt(int dirFd, const std::string& name, Access access,
                       const std::string& shown) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return {};  // gone since it was listed
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    return allowFd(fd.get(), S_ISDIR(st.st_mode), access, shown);
  }

  UniqueFd Done() && { return std::move(fd_); }

 private:
  RulesetBuilder(UniqueFd fd, Access handled) : fd_(std::move(fd)), handled_(handled) {}

  Result<void> allowFd(int fd, bool isDir, Access access, const std::string& shown) {
    access &= handled_;
    if (!isDir) access &= fileOnly;
    if (access == 0) return {};
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return Error::FromErrno(errno, "landlock_add_rule " + shown);
    }
    return {};
  }

  UniqueFd fd_;
  Access handled_;
};

Access fullAccess(int abi) { return fsHandled(abi) & ~neverGranted; }

// Whether PROJECT_ROOT itself is among the trees the command may write (not so for a command
// admitted as only reading).
bool writesRoot(const Profile& profile, const std::string& realRoot) {
  return profile.writeAnywhere || std::find(profile.writable.begin(), profile.writable.end(),
                                            realRoot) != profile.writable.end();
}

// Rules shared by both strategies: the writable trees besides PROJECT_ROOT and the devices.
Result<void> allowWritableExtras(RulesetBuilder& b, const Profile& profile, int abi,
                                 const std::string& realRoot) {
  for (const std::string& tree : profile.writable) {
    if (tree == realRoot) continue;
    TIDEWELL_TRY(b.Allow(tree, fullAccess(abi)));
  }
  for (std::string_view dev : writableDevices) {
    TIDEWELL_TRY(b.Allow(std::string(dev), LANDLOCK_ACCESS_FS_READ_FILE |
                                               LANDLOCK_ACCESS_FS_WRITE_FILE |
                                               LANDLOCK_ACCESS_FS_TRUNCATE));
  }
  return {};
}

// The ruleset of the mount-namespace strategy: the whole file system readable (the namespace
// hides and freezes the protected files), PROJECT_ROOT and the other writable trees writable.
Result<UniqueFd> namespaceRuleset(int abi, const Profile& profile, const std::string& realRoot) {
  TIDEWELL_ASSIGN_OR_RETURN(RulesetBuilder b, RulesetBuilder::New(abi, profile));
  TIDEWELL_TRY(b.Allow("/", profile.writeAnywhere ? fullAccess(abi) : fsRead));
  if (writesRoot(profile, realRoot)) TIDEWELL_TRY(b.Allow(realRoot, fullAccess(abi)));
  TIDEWELL_TRY(allowWritableExtras(b, profile, abi, realRoot));
  return std::move(b).Done();
}

// The ruleset of the per-entry strategy. Landlock rights add up along a path, so no rule may
// cover a directory above PROJECT_ROOT: each directory on the way down gets only the right to
// list it, each of its other entries its own rule, and PROJECT_ROOT the rights of makeEntries
// with one rule per entry (see Sandbox in sandbox.h).
Result<UniqueFd> perEntryRuleset(int abi, const Profile& profile, const std::string& realRoot,
                                 const std::vector<RootEntry>& entries) {
  TIDEWELL_ASSIGN_OR_RETURN(RulesetBuilder b, RulesetBuilder::New(abi, profile));
  Access outside = profile.writeAnywhere ? fullAccess(abi) : fsRead;
  std::string dir = "/";
  for (size_t at = 1; at <= realRoot.size();) {
    size_t end = realRoot.find('/', at);
    if (end == std::string::npos) end = realRoot.size();
    std::string next = realRoot.substr(at, end - at);
    TIDEWELL_TRY(b.Allow(dir, LANDLOCK_ACCESS_FS_READ_DIR));
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) return Error::FromErrno(errno, "open " + dir);
    DIR* listing = ::fdopendir(::dup(dirFd.get()));
    if (listing == nullptr) return Error::FromErrno(errno, "list " + dir);
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(listing)) {
      std::string_view name = d->d_name;
      if (name != "." && name != ".." && name != next) names.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
      TIDEWELL_TRY(b.AllowAt(dirFd.get(), name, outside, dir + name));
    }
    dir = realRoot.substr(0, end) + "/";
    at = end + 1;
  }
  bool writable = writesRoot(profile, realRoot);
  TIDEWELL_TRY(b.Allow(realRoot, writable ? makeEntries : LANDLOCK_ACCESS_FS_READ_DIR));
  UniqueFd rootFd(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return Error::FromErrno(errno, "open " + realRoot);
  for (const RootEntry& e : entries) {
    if (e.protection == Protection::Hidden) continue;
    Access a = e.protection == Protection::ReadOnly || !writable ? fsRead : fullAccess(abi);
    TIDEWELL_TRY(b.AllowAt(rootFd.get(), e.name, a, realRoot + "/" + e.name));
  }
  TIDEWELL_TRY(allowWritableExtras(b, profile, abi, realRoot));
  return std::move(b).Done();
}

// Adds the rule "socket(domain, ...) fails with EACCES" plus extra argument comparisons.
// One comparison of a system call argument (what libseccomp's SCMP_A* macros build as C compound
// literals); b is the value a masked comparison compares with.
scmp_arg_cmp argCmp(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

Result<void> denySocket(scmp_filter_ctx ctx, std::initializer_list<scmp_arg_cmp> args) {
  int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket),
                                  static_cast<unsigned>(args.size()), args.begin());
  if (rc != 0) return Error::FromErrno(-rc, "seccomp_rule_add socket");
  return {};
}

// The seccomp program of a command without network: socket() fails with EACCES for every family
// but AF_UNIX, AF_NETLINK (ip addr, ss) and TCP over AF_INET/AF_INET6, whose connect and bind
// Landlock refuses; without Landlock's network rules AF_INET and AF_INET6 are refused whole.
// io_uring is refused (its socket operations would pass the filter). Exported once with
// libseccomp into plain BPF, which the child loads with one prctl.
Result<std::vector<sock_filter>> noNetworkFilter(bool landlockNet) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Error::Msg("seccomp_init failed");
  struct FilterRelease {
    scmp_filter_ctx c;
    ~FilterRelease() { seccomp_release(c); }
  } owner{ctx};
  // Every family above AF_NETLINK (and any value with high bits set) in one rule; below it,
  // aligned blocks of refused families, one rule each. The filter is kept short: its length is
  // what attaching it costs in every child.
  auto refused = [landlockNet](int family) {
    bool tcp = (family == AF_INET || family == AF_INET6) && landlockNet;
    return family != AF_UNIX && family != AF_NETLINK && !tcp;
  };
  for (int family = 0; family < AF_NETLINK;) {
    if (!refused(family)) {
      ++family;
      continue;
    }
    int size = 1;
    auto wholeBlock = [&](int n) {
      for (int f = family; f < family + n; ++f) {
        if (!refused(f)) return false;
      }
      return family % n == 0 && family + n <= AF_NETLINK;
    };
    while (wholeBlock(size * 2)) size *= 2;
    TIDEWELL_TRY(
        denySocket(ctx, {argCmp(0, SCMP_CMP_MASKED_EQ, ~static_cast<scmp_datum_t>(size - 1),
                                static_cast<scmp_datum_t>(family))}));
    family += size;
  }
  TIDEWELL_TRY(denySocket(ctx, {argCmp(0, SCMP_CMP_GT, AF_NETLINK)}));
  if (landlockNet) {
    for (int family : {AF_INET, AF_INET6}) {
      auto fam = static_cast<scmp_datum_t>(family);
      // Only SOCK_STREAM (the low four bits of the type; flags such as SOCK_CLOEXEC above them)
      // with protocol 0 or TCP: UDP, raw, SCTP and MPTCP have no Landlock rule. The types 2-3
      // (datagram, raw), 4-7 (RDM, seqpacket, DCCP) and 8-11 (packet) in three blocks.
      for (auto [mask, type] :
           {std::pair<scmp_datum_t, scmp_datum_t>{0xe, 2}, {0xc, 4}, {0xc, 8}}) {
        TIDEWELL_TRY(denySocket(
            ctx, {argCmp(0, SCMP_CMP_EQ, fam), argCmp(1, SCMP_CMP_MASKED_EQ, mask, type)}));
      }
      TIDEWELL_TRY(
          denySocket(ctx, {argCmp(0, SCMP_CMP_EQ, fam), argCmp(2, SCMP_CMP_GT, IPPROTO_TCP)}));
    }
  }
  for (int sys :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), sys, 0);
    if (rc != 0) return Error::FromErrno(-rc, "seccomp_rule_add io_uring");
  }
  int mem = ::memfd_create("seccomp", MFD_CLOEXEC);
  if (mem < 0) return Error::FromErrno(errno, "memfd_create");
  UniqueFd memFd(mem);
  if (int rc = seccomp_export_bpf(ctx, memFd.get()); rc != 0) {
    return Error::FromErrno(-rc, "seccomp_export_bpf");
  }
  off_t size = ::lseek(memFd.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    return Error::Msg("seccomp_export_bpf: unexpected program size");
  }
  std::vector<sock_filter> code(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(memFd.get(), code.data(), static_cast<size_t>(size), 0) != size) {
    return Error::FromErrno(errno, "read seccomp program");
  }
  return code;
}

// The empty file bound over the unreadable files: PROJECT_ROOT/.agent/sandbox-empty, made (or
// emptied) by the agent itself, never followed through a link (neither .agent nor the file) and
// never emptied through a hard link shared with another file. Recursive readers (grep -r .,
// tar of .) then read nothing there instead of failing. Root running in a user's project gives
// it to the project's owner, as every file it makes there. nullopt without a .agent directory.
std::optional<std::string> emptyFile(const std::string& realRoot) {
  std::string path = realRoot + "/.agent/sandbox-empty";
  UniqueFd root(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  UniqueFd work(::openat(root.get(), ".agent", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work.valid()) return std::nullopt;
  struct stat owner {};
  bool giveAway = ::geteuid() == 0 && ::fstat(root.get(), &owner) == 0 && owner.st_uid != 0;
  constexpr const char* name = "sandbox-empty";
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(
        ::openat(work.get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0400));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        ::ftruncate(fd.get(), 0) == 0 && ::fchmod(fd.get(), 0400) == 0) {
      if (giveAway && (st.st_uid != owner.st_uid || st.st_gid != owner.st_gid)) {
        std::ignore = ::fchown(fd.get(), owner.st_uid, owner.st_gid);
      }
      return path;
    }
    if (!fd.valid() && errno == ENOENT) return std::nullopt;
    std::ignore = ::unlinkat(work.get(), name, 0);  // something else in its place: made anew
  }
  return std::nullopt;
}

// One step of making the private namespace: a bind mount of source onto target (with what is
// below it for BindTree), read-only (and nosuid, nodev, noexec) when readOnly; or every mount
// made read-only (SealAll), or target's mount made writable again (Unseal), or its device nodes
// unusable (NoDevices).
struct BindStep {
  enum class Kind { Bind, BindTree, SealAll, Unseal, NoDevices };
  std::string source;
  std::string target;
  bool readOnly = false;
  Kind kind = Kind::Bind;
};

int setMountAttr(const char* path, unsigned flags, uint64_t set, uint64_t clear) {
  mount_attr attr{};
  attr.attr_set = set;
  attr.attr_clr = clear;
  return static_cast<int>(::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof attr));
}

// Where making a namespace stopped: the errno and the step (see stepText).
struct NsFailure {
  int err = 0;
  int step = 0;
};

// The steps before the binds; bind i is step StepBinds + 2i, making it read-only the next one.
enum : int {
  StepUnshare = 1,
  StepSetgroups,
  StepUidMap,
  StepGidMap,
  StepSlave,
  StepBinds,
};

std::string stepText(int step, const std::vector<BindStep>& binds) {
  switch (step) {
    case StepUnshare:
      return "unshare";
    case StepSetgroups:
      return "write /proc/self/setgroups";
    case StepUidMap:
      return "write /proc/self/uid_map";
    case StepGidMap:
      return "write /proc/self/gid_map";
    case StepSlave:
      return "make / a slave";
    default:
      break;
  }
  size_t i = static_cast<size_t>(step - StepBinds) / 2;
  if (i >= binds.size()) return "step " + std::to_string(step);
  const BindStep& b = binds[i];
  if (b.kind == BindStep::Kind::SealAll) return "make every mount read-only";
  if (b.kind == BindStep::Kind::Unseal) return "make writable " + b.target;
  if (b.kind == BindStep::Kind::NoDevices) return "make nodev " + b.target;
  return fmt::format("{} {}", (step - StepBinds) % 2 == 0 ? "bind" : "make read-only", b.target);
}

// Cuts propagation to the agent's namespace (slave) and makes the binds. Only system calls: it
// also runs in a forked child of this (multi-threaded) process.
NsFailure makeBinds(const std::vector<BindStep>& binds) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return {errno, StepSlave};
  for (size_t i = 0; i < binds.size(); ++i) {
    const BindStep& b = binds[i];
    int at = StepBinds + 2 * static_cast<int>(i);
    if (b.kind == BindStep::Kind::SealAll) {
      if (setMountAttr("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) != 0) return {errno, at};
      continue;
    }
    if (b.kind == BindStep::Kind::NoDevices) {
      if (setMountAttr(b.target.c_str(), 0, MOUNT_ATTR_NODEV, 0) != 0) return {errno, at};
      continue;
    }
    if (b.kind == BindStep::Kind::Unseal) {
      if (setMountAttr(b.target.c_str(), 0, 0, MOUNT_ATTR_RDONLY) != 0) return {errno, at};
      continue;
    }
    unsigned long bind = MS_BIND | (b.kind == BindStep::Kind::BindTree ? MS_REC : 0);
    if (::mount(b.source.c_str(), b.target.c_str(), nullptr, bind, nullptr) != 0) {
      return {errno, at};
    }
    if (!b.readOnly) continue;
    // mount_setattr changes only the flags named, so the flags a user namespace may not change
    // (atime) stay as they are; a remount is the fallback on kernels before 5.12.
    if (setMountAttr(b.target.c_str(), 0,
                     MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC,
                     0) == 0) {
      continue;
    }
    constexpr unsigned long locked = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (errno != ENOSYS ||
        ::mount(nullptr, b.target.c_str(), nullptr, MS_REMOUNT | MS_BIND | locked, nullptr) != 0) {
      return {errno, at + 1};
    }
  }
  return {};
}

bool writeAll(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

struct NamespaceFdPair {
  UniqueFd mount;
  UniqueFd user;  // invalid as root
};

// As root: the namespace made on a helper thread (unshare affects only the calling thread's
// file-system state), kept alive by a descriptor of it.
Result<NamespaceFdPair> rootNamespace(const std::vector<BindStep>& binds) {
  NsFailure failed;
  UniqueFd nsFd;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failed = {errno, StepUnshare};
      return;
    }
    failed = makeBinds(binds);
    if (failed.err != 0) return;
    nsFd = UniqueFd(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (!nsFd.valid()) failed = {errno, StepBinds + 2 * static_cast<int>(binds.size())};
  }).join();
  if (failed.err != 0) return Error::FromErrno(failed.err, stepText(failed.step, binds));
  return NamespaceFdPair{std::move(nsFd), UniqueFd()};
}

// Not root: a user namespace of our own (only our uid and gid, mapped to themselves; no
// setgroups) owning the mount namespace. A multi-threaded process cannot unshare a user
// namespace, so a forked child makes both and waits while we open its namespaces.
Result<NamespaceFdPair> userNamespace(const std::vector<BindStep>& binds) {
  std::string uidMap = fmt::format("{0} {0} 1\n", ::geteuid());
  std::string gidMap = fmt::format("{0} {0} 1\n", ::getegid());
  int ready[2];
  int go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd readyRead(ready[0]);
  UniqueFd readyWrite(ready[1]);
  if (::pipe2(go, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd goRead(go[0]);
  UniqueFd goWrite(go[1]);
  pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno(errno, "fork");
  if (pid == 0) {
    // The child of a multi-threaded process: system calls only, until _exit. Our copies of the
    // parent's ends are closed, so that its closing the go pipe reads as end of file here.
    ::close(readyRead.get());
    ::close(goWrite.get());
    NsFailure f;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      f = {errno, StepUnshare};
    } else if (!writeAll("/proc/self/setgroups", "deny")) {
      f = {errno, StepSetgroups};
    } else if (!writeAll("/proc/self/uid_map", uidMap)) {
      f = {errno, StepUidMap};
    } else if (!writeAll("/proc/self/gid_map", gidMap)) {
      f = {errno, StepGidMap};
    } else {
      f = makeBinds(binds);
    }
    std::ignore = ::write(readyWrite.get(), &f, sizeof f);
    char c = 0;
    if (f.err == 0) std::ignore = ::read(goRead.get(), &c, 1);  // EOF: we are done with it
    ::_exit(0);
  }
  readyWrite.reset();
  goRead.reset();
  NsFailure f{EPIPE, StepUnshare};
  ssize_t n;
  while ((n = ::read(readyRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  NamespaceFdPair fds;
  int openErr = 0;
  if (n == static_cast<ssize_t>(sizeof f) && f.err == 0) {
    fds.user = UniqueFd(::open(fmt::format("/proc/{}/ns/user", pid).c_str(), O_RDONLY | O_CLOEXEC));
    fds.mount = UniqueFd(::open(fmt::format("/proc/{}/ns/mnt", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fds.user.valid() || !fds.mount.valid()) openErr = errno;
  } else if (n != static_cast<ssize_t>(sizeof f)) {
    f = {EPIPE, StepUnshare};
  }
  goWrite.reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (f.err != 0) return Error::FromErrno(f.err, stepText(f.step, binds));
  if (openErr != 0) return Error::FromErrno(openErr, fmt::format("open /proc/{}/ns", pid));
  return fds;
}

// Makes the private mount namespace: propagation from it to the agent's namespace is cut
// (slave); unless writable is null, every mount is made read-only but the trees in writable,
// bound onto themselves (so that no command changes a mode, owner, time stamp or extended
// attribute outside them, which Landlock does not cover); .agent is bound onto itself so that it
// cannot be renamed or removed; each read-only protected file is bound onto itself read-only, and
// each unreadable one gets a read-only bind of the empty file (itself bound read-only), or of
// /dev/null with nodev (opening it fails with EACCES) where there is no .agent. Returns descriptors
// of the namespaces, which keep them alive.
Result<NamespaceFdPair> makeNamespace(const std::string& realRoot,
                                      const std::vector<RootEntry>& entries, bool inUserNs,
                                      const std::vector<std::string>* writable) {
  std::optional<std::string> empty = emptyFile(realRoot);
  std::vector<BindStep> binds;
  if (writable != nullptr) {
    for (const std::string& tree : *writable) {
      binds.push_back({tree, tree, false, BindStep::Kind::BindTree});
    }
    binds.push_back({"", "/", false, BindStep::Kind::SealAll});
    for (const std::string& tree : *writable) {
      binds.push_back({"", tree, false, BindStep::Kind::Unseal});
    }
  }
  // The devices a command may open are bound onto themselves, then the rest of the /dev mount
  // is made nodev (where /dev is a mount of its own).
  struct stat devSt {};
  struct stat rootSt {};
  if (::stat("/dev", &devSt) == 0 && ::stat("/", &rootSt) == 0 && devSt.st_dev != rootSt.st_dev) {
    for (std::string_view dev : namespaceDevices) {
      struct stat node {};
      std::string path(dev);
      if (::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode)) {
        binds.push_back({path, path, false, BindStep::Kind::Bind});
      }
    }
    binds.push_back({"", "/dev", false, BindStep::Kind::NoDevices});
  }
  std::string work = realRoot + "/.agent";
  struct stat st {};
  if (::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    binds.push_back({work, work, false});
    // That bind covers the trees bound below .agent before it (the temporary directory of a
    // command that writes nothing else): they are bound again on top, writable.
    if (writable != nullptr) {
      for (const std::string& tree : *writable) {
        if (!tree.starts_with(work + "/")) continue;
        binds.push_back({tree, tree, false, BindStep::Kind::BindTree});
        binds.push_back({"", tree, false, BindStep::Kind::Unseal});
      }
    }
  }
  if (empty) binds.push_back({*empty, *empty, true});
  for (const RootEntry& e : entries) {
    if (e.protection == Protection::None) continue;
    bool hidden = e.protection == Protection::Hidden;
    if (hidden && e.isDir) continue;  // no protected name is a directory in practice
    std::string path = realRoot + "/" + e.name;
    binds.push_back({!hidden ? path : empty ? *empty : "/dev/null", path, true});
  }
  Result<NamespaceFdPair> made = inUserNs ? userNamespace(binds) : rootNamespace(binds);
  if (!made.ok()) return made.error().Wrap("failed to make the private mount namespace");
  return made;
}

// The spawner thread that the child of the current clone was made from, read by the child
// through the thread pointer it inherits (CLONE_VM without CLONE_SETTLS); null in a child of any
// other thread.
thread_local constinit const void* heldByThisThread [[gnu::tls_model("initial-exec")]] = nullptr;

// A thread that holds the part of a confinement every command of one kind shares (a smaller
// bounding set, no_new_privs, the seccomp filter: each costs a credential change or a filter
// compiled anew in every child) and clones children on request, which inherit it. Spawners live
// as long as the process: a child's parent-death signal follows the thread that cloned it.
class Spawner {
 public:
  // The process-wide spawner of this shared part; null when its thread could not take it on
  // (the caller then clones itself and the child applies everything).
  static Spawner* For(bool noNewPrivs, bool dropCapabilities,
                      const std::shared_ptr<const std::vector<sock_filter>>& filter) {
    struct Registry {
      std::mutex mu;
      std::vector<Spawner*> all;  // never freed: their threads run until the process ends
    };
    static auto* registry = new Registry;  // NOLINT: outlives every static destructor
    static const std::vector<sock_filter> none;
    const std::vector<sock_filter>& code = filter ? *filter : none;
    Spawner* found = nullptr;
    {
      std::lock_guard lock(registry->mu);
      for (Spawner* s : registry->all) {
        if (s->noNewPrivs_ == noNewPrivs && s->dropCapabilities_ == dropCapabilities &&
            sameCode(s->code_, code)) {
          found = s;
          break;
        }
      }
      if (found == nullptr) {
        found = registry->all.emplace_back(new Spawner(noNewPrivs, dropCapabilities, code));
        std::thread([s = found] { s->run(); }).detach();
      }
    }
    std::unique_lock wait(found->mu_);
    found->cv_.wait(wait, [found] { return found->started_; });
    return found->failed_ ? nullptr : found;
  }

  // The caller waits for the child itself, not for this thread: the kernel clears the
  // request's word and wakes it when the child execs or exits (CLONE_CHILD_CLEARTID, as it does
  // for vfork's parent), having written the child's pid into the request before the child ran
  // (CLONE_PARENT_SETTID). So a clone costs one wake-up of this thread and none back.
  pid_t Clone(int (*fn)(void*), void* stack, int flags, void* arg) {
    std::lock_guard one(callMu_);  // one clone at a time
    Request req{fn, stack, flags, arg};
    pending_.store(&req, std::memory_order_relaxed);
    std::atomic_ref(posted_).store(1, std::memory_order_release);
    futex(&posted_, FUTEX_WAKE_PRIVATE, 1);
    std::atomic_ref<int> running(req.running);
    while (running.load(std::memory_order_acquire) != 0) {
      futex(&req.running, FUTEX_WAIT, 1);  // shared: the kernel's wake-up is not private
    }
    errno = req.err;
    return req.err != 0 ? -1 : req.pid;
  }

 private:
  struct Request {
    int (*fn)(void*);
    void* stack;
    int flags;
    void* arg;
    pid_t pid = -1;   // written by the kernel before the child runs
    int running = 1;  // cleared (and woken) by the kernel when the child execs or exits
    int err = 0;
  };

  static void futex(int* word, int op, int value) {
    std::ignore = ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
  }

  Spawner(bool noNewPrivs, bool dropCapabilities, std::vector<sock_filter> code)
      : noNewPrivs_(noNewPrivs), dropCapabilities_(dropCapabilities), code_(std::move(code)) {}

  static bool sameCode(const std::vector<sock_filter>& a, const std::vector<sock_filter>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](const sock_filter& x, const sock_filter& y) {
                                                return x.code == y.code && x.jt == y.jt &&
                                                       x.jf == y.jf && x.k == y.k;
                                              });
  }

  void run() {
    // No signal is handled here, so a child (sharing our memory until it execs) starts with
    // none pending on our handlers; it resets and unblocks them itself.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    bool ok = true;
    if (dropCapabilities_) {
      for (int cap : adminCapabilities) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) {
          ok = false;
        }
      }
    }
    if (ok && noNewPrivs_) ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (ok && !code_.empty()) {
      sock_fprog prog{static_cast<unsigned short>(code_.size()), code_.data()};
      ok = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
    }
    heldByThisThread = this;
    {
      std::lock_guard lock(mu_);
      started_ = true;
      failed_ = !ok;
    }
    cv_.notify_all();
    if (!ok) return;
    std::atomic_ref<int> posted(posted_);
    while (true) {
      while (posted.load(std::memory_order_acquire) == 0) futex(&posted_, FUTEX_WAIT_PRIVATE, 0);
      Request* r = pending_.exchange(nullptr, std::memory_order_relaxed);
      posted.store(0, std::memory_order_relaxed);  // the next request comes after this child
      // Without CLONE_VFORK: the caller waits for the exec, not this thread, which only goes
      // back to waiting. The child shares this thread's thread-local storage (errno) until it
      // execs; nothing here writes it meanwhile (the wait fails only once a new request was
      // posted, which comes after that exec).
      pid_t pid = ::clone(r->fn, r->stack,
                          (r->flags & ~CLONE_VFORK) | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID,
                          r->arg, &r->pid, nullptr, &r->running);
      if (pid >= 0) continue;  // the caller may be gone already: r is not touched again
      r->err = errno;
      std::atomic_ref(r->running).store(0, std::memory_order_release);
      futex(&r->running, FUTEX_WAKE, 1);
    }
  }

  const bool noNewPrivs_;
  const bool dropCapabilities_;
  std::vector<sock_filter> code_;  // empty: no filter
  std::mutex callMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                    // guarded by mu_
  bool failed_ = false;                     // guarded by mu_ until started_
  std::atomic<Request*> pending_{nullptr};  // written before posted_ is set, read after
  alignas(4) int posted_ = 0;               // 1: a request waits (a futex word)
};

std::optional<std::string> firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> UserNamespaceRefusal() {
  Result<NamespaceFdPair> made = userNamespace({});
  if (made.ok()) return std::nullopt;
  if (firstLine("/proc/sys/kernel/unprivileged_userns_clone") == "0") {
    return "kernel.unprivileged_userns_clone is 0";
  }
  if (firstLine("/proc/sys/user/max_user_namespaces") == "0") {
    return "user.max_user_namespaces is 0";
  }
  if (firstLine("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1") {
    return "AppArmor restricts unprivileged user namespaces "
           "(kernel.apparmor_restrict_unprivileged_userns is 1)";
  }
  return made.error().Message();
}

struct Sandbox::NamespaceState {
  std::string key;                 // the writable trees, or "anywhere"
  std::vector<RootEntry> entries;  // the protected entries it covers
  NamespaceFds fds;
  std::vector<DirStamp> stamps;  // of PROJECT_ROOT when entries were read
  int64_t takenAtNs = 0;
};

struct Sandbox::CachedRuleset {
  std::string key;               // the strategy and the profile's text
  std::vector<DirStamp> stamps;  // per entry: of PROJECT_ROOT and the directories above it
  int64_t takenAtNs = 0;
  std::shared_ptr<const UniqueFd> fd;
};

Sandbox::Sandbox(const policy::Guard& guard, Probe probe, Options options)
    : guard_(guard), probe_(std::move(probe)), options_(options) {}

Sandbox::~Sandbox() = default;

std::unique_ptr<Sandbox> Sandbox::New(const policy::Guard& guard, Probe probe, Options options) {
  std::unique_ptr<Sandbox> s(new Sandbox(guard, std::move(probe), options));
  if (s->probe_.seccomp) {
    Result<std::vector<sock_filter>> code = noNetworkFilter(s->probe_.landlockNet());
    if (code.ok()) {
      auto owned = std::make_shared<const std::vector<sock_filter>>(std::move(code).value());
      auto prog = std::make_shared<sock_fprog>();
      prog->len = static_cast<unsigned short>(owned->size());
      prog->filter = const_cast<sock_filter*>(owned->data());
      s->filterCode_ = std::move(owned);
      s->filter_ = std::move(prog);
    } else {
      s->probe_.seccomp = false;
      s->probe_.missing.push_back("the seccomp program could not be built: " +
                                  code.error().Message());
    }
  }
  if (s->probe_.mountNamespace && options.strategy == Strategy::PerEntry) {
    s->probe_.mountNamespace = false;
  }
  return s;
}

// One namespace per set of writable trees (the profiles that write anywhere share one where
// nothing is read-only but the protected files). Only the protected entries matter to it; a
// change among them (a new task file, a state file replaced by rename, which detaches our bind
// mount) makes a new namespace. While the root directory is unchanged, its entries are not read
// again.
Result<Sandbox::NamespaceFds> Sandbox::currentNamespace(const Profile& profile) const {
  const std::string& root = guard_.realRoot();
  std::string key =
      profile.writeAnywhere ? "anywhere" : fmt::format("{}", fmt::join(profile.writable, "\n"));
  std::vector<DirStamp> stamps = stampsOf(root, false);
  std::lock_guard lock(mu_);
  auto it = std::find_if(namespaces_.begin(), namespaces_.end(),
                         [&](const std::unique_ptr<NamespaceState>& n) { return n->key == key; });
  NamespaceState* ns = it == namespaces_.end() ? nullptr : it->get();
  if (ns != nullptr && stillHolds(ns->stamps, ns->takenAtNs, stamps)) return ns->fds;
  int64_t takenAt = nowNs();
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<RootEntry> entries, scanRoot(guard_));
  std::erase_if(entries, [](const RootEntry& e) { return e.protection == Protection::None; });
  if (ns == nullptr || ns->entries != entries) {
    TIDEWELL_ASSIGN_OR_RETURN(NamespaceFdPair fds,
                              makeNamespace(root, entries, probe_.userNamespace,
                                            profile.writeAnywhere ? nullptr : &profile.writable));
    if (ns == nullptr) {
      ns = namespaces_.emplace_back(std::make_unique<NamespaceState>()).get();
      ns->key = std::move(key);
    }
    ns->entries = std::move(entries);
    ns->fds.mount = std::make_shared<const UniqueFd>(std::move(fds.mount));
    ns->fds.user =
        fds.user.valid() ? std::make_shared<const UniqueFd>(std::move(fds.user)) : nullptr;
  }
  ns->stamps = std::move(stamps);
  ns->takenAtNs = takenAt;
  return ns->fds;
}

// The namespace strategy's rulesets depend only on the profile. Those with rules per entry
// depend on the entries of PROJECT_ROOT and of every directory above it too: they are built
// again when one of those directories changed. (A ruleset that missed a change fails closed: a
// new entry has no rule, so it cannot be read or written.)
Result<std::shared_ptr<const UniqueFd>> Sandbox::rulesetFor(const Profile& profile,
                                                            bool perEntry) const {
  int abi = probe_.landlockAbi;
  const std::string& root = guard_.realRoot();
  std::string key = (perEntry ? "per-entry " : "namespace ") + profile.Text();
  std::vector<DirStamp> stamps = perEntry ? stampsOf(root, true) : std::vector<DirStamp>();
  std::lock_guard lock(mu_);
  auto cached = std::find_if(rulesets_.begin(), rulesets_.end(),
                             [&](const CachedRuleset& r) { return r.key == key; });
  if (cached != rulesets_.end() &&
      (!perEntry || stillHolds(cached->stamps, cached->takenAtNs, stamps))) {
    return cached->fd;
  }
  int64_t takenAt = nowNs();
  UniqueFd fd;
  if (perEntry) {
    TIDEWELL_ASSIGN_OR_RETURN(std::vector<RootEntry> entries, scanRoot(guard_));
    TIDEWELL_ASSIGN_OR_RETURN(fd, perEntryRuleset(abi, profile, root, entries));
  } else {
    TIDEWELL_ASSIGN_OR_RETURN(fd, namespaceRuleset(abi, profile, root));
  }
  if (cached == rulesets_.end())
    cached = rulesets_.insert(rulesets_.end(), CachedRuleset{key, {}, 0, nullptr});
  cached->stamps = std::move(stamps);
  cached->takenAtNs = takenAt;
  cached->fd = std::make_shared<const UniqueFd>(std::move(fd));
  return cached->fd;
}

Result<std::shared_ptr<const Confinement>> Sandbox::Prepare(const Profile& profile) const {
  if (!profile.confined) return std::shared_ptr<const Confinement>();
  auto c = std::make_shared<Confinement>();
  c->profile_ = profile;
  // Landlock and seccomp need no_new_privs, or CAP_SYS_ADMIN (root) without it.
  bool mayRestrict = profile.noNewPrivs || probe_.sysAdmin;
  c->noNewPrivs_ = profile.noNewPrivs;
  c->dropCapabilities_ = probe_.root;
  // A non-root agent's namespace lives in a user namespace, where files of other users show as
  // nobody's and no setuid program works: only commands admitted as writing enter it, and not
  // those that keep sudo possible (writes anywhere); the others get rules per entry.
  bool useNamespace = probe_.mountNamespace && profile.protectRoot &&
                      (probe_.root || (profile.writes && profile.noNewPrivs));
  if (useNamespace) {
    TIDEWELL_ASSIGN_OR_RETURN(NamespaceFds fds, currentNamespace(profile));
    c->mountNs_ = std::move(fds.mount);
    c->userNs_ = std::move(fds.user);
  }
  if (probe_.landlockAbi > 0 && mayRestrict) {
    TIDEWELL_ASSIGN_OR_RETURN(c->ruleset_, rulesetFor(profile, !useNamespace));
  }
  if (filter_ && !profile.network && mayRestrict) {
    c->filter_ = filter_;
    c->filterCode_ = filterCode_;
  }
  if (c->noNewPrivs_ || c->dropCapabilities_ || c->filter_) {
    c->spawner_ = Spawner::For(c->noNewPrivs_, c->dropCapabilities_, c->filterCode_);
  }
  return std::shared_ptr<const Confinement>(std::move(c));
}

pid_t Confinement::Clone(int (*fn)(void*), void* stack, int flags, void* arg) const {
  if (spawner_ != nullptr) {
    return static_cast<Spawner*>(const_cast<void*>(spawner_))->Clone(fn, stack, flags, arg);
  }
  return ::clone(fn, stack, flags, arg);
}

int Confinement::Apply() const noexcept {
  // What the spawner thread this child was cloned from holds is inherited already.
  bool inherited = spawner_ != nullptr && heldByThisThread == spawner_;
  if (userNs_ && ::setns(userNs_->get(), CLONE_NEWUSER) != 0) return errno;
  if (mountNs_ && ::setns(mountNs_->get(), CLONE_NEWNS) != 0) return errno;
  if (dropCapabilities_ && !inherited) {
    for (int cap : adminCapabilities) {
      // EINVAL: a capability this kernel does not know; EPERM: no CAP_SETPCAP, nothing to drop.
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) {
        return errno;
      }
    }
  }
  if (noNewPrivs_ && !inherited && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_ && ::syscall(SYS_landlock_restrict_self, ruleset_->get(), 0) != 0) return errno;
  if (filter_ && !inherited &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter_.get(), 0, 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace tidewell::sandbox
