// The record of running commands, the command cgroups and the start-up end of what a killed run
// left running.
//
// A program the runner starts dies with the agent (parent-death signal), but what it started in
// turn does not. Each command therefore gets a cgroup of its own where the agent may create one
// (all its descendants stay in it, whatever process group or session they move to), and the
// record under .agent/ names the running command's group, its start time and the identifier in
// its environment. The next start reads the record and ends what is left, signalling only what
// it can prove to be ours: a cgroup directory of our own naming, a group leader with the recorded
// start time, or a member of the recorded group that carries the recorded identifier.

#include "tools/leftover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/runner.h"

namespace tidewell::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view recordHeader = "tidewell running commands v1";
constexpr std::string_view cgroupPrefix = "tidewell-";
constexpr size_t maxRecordBytes = 65536;
constexpr std::chrono::seconds killWait{2};

// A small file read whole ("" when it cannot be read); /proc and cgroup files report size 0.
std::string readSmall(const std::string& path, size_t limit = maxRecordBytes, int flags = 0) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
  if (!fd.valid()) return "";
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool writeSmall(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  return fd.valid() &&
         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The mount point of the cgroup v2 hierarchy and the agent's own cgroup directory in it.
struct CgroupPlace {
  std::string mount;  // empty: no cgroup v2 hierarchy
  std::string own;    // empty: the agent may not create cgroups under its own
};

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        ok = ok && c >= '0' && c <= '7';
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

CgroupPlace findCgroupPlace() {
  CgroupPlace place;
  std::string rel;
  for (const std::string& line : text::Split(readSmall("/proc/self/cgroup"), '\n')) {
    if (text::HasPrefix(line, "0::")) rel = line.substr(3);
  }
  std::string root;
  for (const std::string& line : text::Split(readSmall("/proc/self/mountinfo", 1 << 20), '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || !text::HasPrefix(line.substr(dash + 3), "cgroup2 ")) continue;
    std::vector<std::string> f = text::Split(line.substr(0, dash), ' ');
    if (f.size() < 5) continue;
    root = unescapeMount(f[3]);
    place.mount = unescapeMount(f[4]);
    break;
  }
  if (place.mount.empty() || rel.empty() || rel[0] != '/') return place;
  // The hierarchy may be mounted from below its root (a cgroup namespace, a bind mount).
  if (root != "/") {
    if (rel != root && !text::HasPrefix(rel, root + "/")) return place;
    rel = rel.substr(root.size());
  }
  std::string own = place.mount + (rel == "/" ? "" : rel);
  if (::access(own.c_str(), W_OK) == 0 && ::access((own + "/cgroup.procs").c_str(), W_OK) == 0) {
    place.own = own;
  }
  return place;
}

// Computed once: the agent's own cgroup does not change while it runs.
const CgroupPlace& cgroupPlace() {
  static const CgroupPlace place = findCgroupPlace();
  return place;
}

std::vector<pid_t> cgroupPids(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const std::string& line : text::Split(readSmall(dir + "/cgroup.procs"), '\n')) {
    pid_t p = 0;
    if (parseNumber(std::string_view(text::TrimSpace(line)), &p) && p > 0) pids.push_back(p);
  }
  return pids;
}

bool cgroupPopulated(const std::string& dir) {
  for (const std::string& line : text::Split(readSmall(dir + "/cgroup.events"), '\n')) {
    if (text::HasPrefix(line, "populated ")) return line != "populated 0";
  }
  return !cgroupPids(dir).empty();
}

// The cgroups of this agent's commands that still held background processes when the command
// ended, removed once empty (tried before each new cgroup is made); at most a few dozen.
struct Abandoned {
  std::mutex mu;
  std::vector<std::string> dirs;  // guarded by mu
};
constexpr size_t maxAbandoned = 64;

Abandoned& abandoned() {
  static Abandoned a;
  return a;
}

void keepForLater(std::string dir) {
  Abandoned& a = abandoned();
  std::lock_guard lock(a.mu);
  if (a.dirs.size() < maxAbandoned) a.dirs.push_back(std::move(dir));
}

void removeEmptied() {
  Abandoned& a = abandoned();
  std::lock_guard lock(a.mu);
  std::erase_if(a.dirs,
                [](const std::string& d) { return ::rmdir(d.c_str()) == 0 || errno != EBUSY; });
}

// What a cgroup's cgroup.events says.
struct CgroupEvents {
  bool populated = true;
  bool frozen = false;
};

// A small cgroup file read again through a descriptor held open (one system call); nullopt when
// it cannot be read.
std::optional<std::string> reread(const UniqueFd& fd) {
  if (!fd.valid()) return std::nullopt;
  char buf[512];
  ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// cgroup.events through its descriptor; nullopt when it cannot be read.
std::optional<CgroupEvents> readEvents(const UniqueFd& fd) {
  std::optional<std::string> text = reread(fd);
  if (!text) return std::nullopt;
  std::optional<CgroupEvents> out;
  bool sawPopulated = false;
  CgroupEvents ev;
  for (const std::string& line : text::Split(*text, '\n')) {
    if (text::HasPrefix(line, "populated ")) {
      sawPopulated = true;
      ev.populated = line != "populated 0";
    } else if (text::HasPrefix(line, "frozen ")) {
      ev.frozen = line != "frozen 0";
    }
  }
  if (sawPopulated) out = ev;
  return out;
}

// True when cgroup.controllers (through its descriptor) names no controller: the cgroup has no
// limit that a command could have set for the next one to inherit.
bool noControllers(const UniqueFd& fd) {
  std::optional<std::string> text = reread(fd);
  return text && text::TrimSpace(*text).empty();
}

UniqueFd openCgroupFile(const std::string& dir, const char* name, int mode = O_RDONLY) {
  return UniqueFd(::open((dir + "/" + name).c_str(), mode | O_CLOEXEC | O_NOCTTY));
}

// An empty command cgroup kept for a later command of this run.
struct KeptCgroup {
  std::string dir;
  UniqueFd events;
  UniqueFd controllers;
  UniqueFd procs;
};

// The kept cgroups, removed at the end of the run (or when the process exits).
struct KeptCgroups {
  ~KeptCgroups() { Release(); }

  void Release() {
    std::lock_guard lock(mu);
    for (const KeptCgroup& k : kept) std::ignore = ::rmdir(k.dir.c_str());
    kept.clear();
  }

  std::mutex mu;
  std::vector<KeptCgroup> kept;  // guarded by mu
};
constexpr size_t maxKept = 4;  // as many as commands commonly run at once

KeptCgroups& keptCgroups() {
  static KeptCgroups k;
  return k;
}

// A kept cgroup that is still there and empty (nothing can have joined it but through us).
std::optional<KeptCgroup> takeKept() {
  KeptCgroups& k = keptCgroups();
  std::lock_guard lock(k.mu);
  while (!k.kept.empty()) {
    KeptCgroup out = std::move(k.kept.back());
    k.kept.pop_back();
    std::optional<CgroupEvents> ev = readEvents(out.events);
    if (ev && !ev->populated && !ev->frozen) return out;
    std::ignore = ::rmdir(out.dir.c_str());
  }
  return std::nullopt;
}

void keep(KeptCgroup c) {
  KeptCgroups& k = keptCgroups();
  {
    std::lock_guard lock(k.mu);
    if (k.kept.size() < maxKept) {
      k.kept.push_back(std::move(c));
      return;
    }
  }
  std::ignore = ::rmdir(c.dir.c_str());
}

// The pid in the name of a command cgroup ("tidewell-<pid>-<n>"), or 0.
pid_t creatorOf(std::string_view name) {
  if (!text::HasPrefix(name, cgroupPrefix)) return 0;
  name.remove_prefix(cgroupPrefix.size());
  size_t dash = name.find('-');
  pid_t pid = 0;
  uint64_t n = 0;
  if (dash == std::string_view::npos || !parseNumber(name.substr(0, dash), &pid) ||
      !parseNumber(name.substr(dash + 1), &n)) {
    return 0;
  }
  return pid;
}

// Removes the empty command cgroups that agents no longer running left under our cgroup (a run
// killed before it could remove its own, or background processes that have ended since). The
// kernel refuses to remove a cgroup that holds a process, so nothing running is touched; the
// cgroups of agents still alive are left to them.
void sweepCgroups() {
  const std::string& own = cgroupPlace().own;
  if (own.empty()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(own.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> empty;
  while (dirent* e = ::readdir(dir.get())) {
    pid_t creator = creatorOf(e->d_name);
    if (creator <= 0 || ::kill(creator, 0) == 0 || errno != ESRCH) continue;
    empty.push_back(own + "/" + e->d_name);
  }
  for (const std::string& d : empty) std::ignore = ::rmdir(d.c_str());
}

// The process-wide record: its path and the programs in it.
//
// The record is written without making a file per command: a hidden file beside it (kept, held
// open for the run) gets the text and is hard-linked under the record's name, which is unlinked
// again when no program runs. While the record is the kept file, a change is written over it in
// place, in one write no longer than a page (a writer killed during it has written all or
// nothing), padded with line feeds (empty lines, which the reader skips) when the text got
// shorter. Longer records, and a kept file that cannot be made or linked, are written to a new
// file renamed into place, as a reader must never see half of one.
struct RecordState {
  enum class Shape { Absent, Kept, Other };  // no record; the kept file; a renamed one

  ~RecordState() {
    // The kept file goes with the run (one killed leaves it to the next start), unless the
    // name already holds another instance's.
    if (!kept.valid() || !dir.valid()) return;
    struct stat own {};
    struct stat named {};
    if (::fstat(kept.get(), &own) == 0 &&
        ::fstatat(dir.get(), keptName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_ino == named.st_ino && own.st_dev == named.st_dev) {
      std::ignore = ::unlinkat(dir.get(), keptName.c_str(), 0);
    }
  }

  std::mutex mu;
  UniqueFd dir;                         // the record's directory; invalid: nothing is recorded
  std::string name;                     // the record's name in dir
  std::string keptName;                 // the kept file's name in dir
  std::vector<RunningCommand> running;  // guarded by mu
  UniqueFd kept;                        // the kept file, once made
  size_t keptSize = 0;                  // bytes in it
  Shape shape = Shape::Absent;
};

RecordState& recordState() {
  static RecordState state;
  return state;
}

constexpr size_t inPlaceLimit = 4096;  // a page: the most one write puts down whole

bool writeAt0(int fd, std::string_view text) {
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// The record as a new file renamed into place.
bool replaceRecord(RecordState& st, std::string_view text) {
  std::string tmp = "." + st.name + ".new";
  UniqueFd fd(::openat(st.dir.get(), tmp.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return false;
  bool whole = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd.reset();
  if (!whole || ::renameat(st.dir.get(), tmp.c_str(), st.dir.get(), st.name.c_str()) != 0) {
    std::ignore = ::unlinkat(st.dir.get(), tmp.c_str(), 0);
    return false;
  }
  return true;
}

// The record made from the kept file (its text written, then linked under the record's name).
bool linkKept(RecordState& st, std::string_view text) {
  if (!st.kept.valid()) {
    st.kept.reset(::openat(st.dir.get(), st.keptName.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!st.kept.valid()) return false;
    st.keptSize = static_cast<size_t>(-1);  // unknown: a stale one may hold anything
  }
  if (!writeAt0(st.kept.get(), text)) return false;
  if (st.keptSize != text.size() &&
      ::ftruncate(st.kept.get(), static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  st.keptSize = text.size();
  return ::linkat(st.dir.get(), st.keptName.c_str(), st.dir.get(), st.name.c_str(), 0) == 0;
}

// Writes the record for the programs running now (removes it when none runs). The caller holds
// the lock. A record that cannot be written does not stop the command: it only means that a
// kill of the agent would leave it to the parent-death signal and the process group alone.
// It is not flushed: it only matters while the machine stays up (a power loss ends every
// command too), and two flushes per command would cost more than starting the command.
void writeRecordLocked(RecordState& st) {
  if (!st.dir.valid()) return;
  if (st.running.empty()) {
    if (st.shape != RecordState::Shape::Absent) {
      std::ignore = ::unlinkat(st.dir.get(), st.name.c_str(), 0);
    }
    st.shape = RecordState::Shape::Absent;
    return;
  }
  std::string text = encodeRecord(st.running);
  if (text.size() <= inPlaceLimit) {
    if (st.shape == RecordState::Shape::Kept) {
      if (text.size() < st.keptSize) text.append(st.keptSize - text.size(), '\n');
      if (writeAt0(st.kept.get(), text)) {
        st.keptSize = text.size();
        return;
      }
    } else if (st.shape == RecordState::Shape::Absent && linkKept(st, text)) {
      st.shape = RecordState::Shape::Kept;
      return;
    }
  }
  // Replacing the record's name leaves the kept file unlinked from it, and so free to change.
  if (replaceRecord(st, text)) st.shape = RecordState::Shape::Other;
}

bool holdsId(pid_t pid, std::string_view id) {
  std::string env = readSmall(fmt::format("/proc/{}/environ", pid), 1 << 20);
  std::string entry = fmt::format("{}={}", commandIdVar, id);
  for (std::string_view rest = env; !rest.empty();) {
    size_t nul = rest.find('\0');
    if (rest.substr(0, nul) == entry) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

// A member of process group pgid that carries id, proving the group ours although its leader
// is gone (a group number is never reused while any process is in the group).
bool groupProvenById(pid_t pgid, std::string_view id) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (dirent* e = ::readdir(proc.get())) {
    pid_t p = 0;
    if (!parseNumber(std::string_view(e->d_name), &p)) continue;
    std::optional<ProcStat> st = readProcStat(p);
    if (st && st->pgid == pgid && holdsId(p, id)) return true;
  }
  return false;
}

// A cgroup directory the record may name: one of ours (by its name) in the cgroup hierarchy.
bool ownCgroupDir(const std::string& dir) {
  const std::string& mount = cgroupPlace().mount;
  std::filesystem::path p(dir);
  return !mount.empty() && p.is_absolute() && p.lexically_normal() == p &&
         text::HasPrefix(dir, mount + "/") && text::HasPrefix(p.filename().string(), cgroupPrefix);
}

// Ends what is left of one recorded command; returns the warning when something was ended, a
// note when the record named something that is not (or no longer) ours, and nothing when it had
// all ended already.
void endOne(const Context& ctx, const RunningCommand& c, LeftoverReport& report) {
  if (!c.cgroup.empty() && ownCgroupDir(c.cgroup) && ::access(c.cgroup.c_str(), F_OK) == 0) {
    size_t n = killCgroup(ctx, c.cgroup);
    std::ignore = ::rmdir(c.cgroup.c_str());  // fails only while processes are still dying
    if (n > 0) {
      report.warnings.push_back(fmt::format(
          "ended a command left running by a killed run: process group {}, cgroup {} ({} "
          "process{})",
          c.pid, c.cgroup, n, n == 1 ? "" : "es"));
    }
    return;
  }
  std::optional<ProcStat> leader = readProcStat(c.pid);
  bool ours = false;
  if (leader) {
    // The leader holds the number: it is ours only with the recorded start time.
    ours = leader->startTime == c.startTime && leader->pgid == c.pid;
  } else {
    ours = groupProvenById(c.pid, c.id);
  }
  if (ours && ::kill(-c.pid, SIGKILL) == 0) {
    report.warnings.push_back(
        fmt::format("ended a command left running by a killed run: process group {}", c.pid));
    return;
  }
  if (leader) {
    report.notes.push_back(fmt::format(
        "recorded command {} has ended; its process id now names another process, which was "
        "left alone",
        c.pid));
  }
}

}  // namespace

std::string encodeRecord(const std::vector<RunningCommand>& running) {
  std::string out = std::string(recordHeader) + "\n";
  for (const RunningCommand& c : running) {
    out +=
        fmt::format("{} {} {} {}\n", c.pid, c.startTime, c.id, c.cgroup.empty() ? "-" : c.cgroup);
  }
  return out;
}

Result<std::vector<RunningCommand>> parseRecord(std::string_view textIn) {
  std::vector<std::string> lines = text::Split(textIn, '\n');
  if (lines.empty() || lines[0] != recordHeader) return Error::Msg("unknown header");
  std::vector<RunningCommand> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // The cgroup comes last and is the rest of the line (a path may hold spaces).
    std::vector<std::string> f;
    size_t at = 0;
    for (int k = 0; k < 3 && at != std::string::npos; ++k) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) break;
      f.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    RunningCommand c;
    if (f.size() != 3 || !parseNumber(std::string_view(f[0]), &c.pid) || c.pid <= 1 ||
        !parseNumber(std::string_view(f[1]), &c.startTime) || f[2].size() != 32 ||
        at >= line.size()) {
      return Error::Msg(fmt::format("line {} is malformed", i + 1));
    }
    c.id = f[2];
    c.cgroup = line.substr(at) == "-" ? "" : line.substr(at);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::string stat = readSmall(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold anything, spaces and parentheses included.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f = text::Split(std::string_view(stat).substr(close + 1), ' ');
  // f[0] is empty (the space after the parenthesis); f[1] is field 3 (the state).
  constexpr size_t pgidAt = 5 - 2;
  constexpr size_t startAt = 22 - 2;
  ProcStat st;
  if (f.size() <= startAt || !parseNumber(std::string_view(f[pgidAt]), &st.pgid) ||
      !parseNumber(std::string_view(f[startAt]), &st.startTime)) {
    return std::nullopt;
  }
  return st;
}

std::string newCommandId() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no entropy source at all: the value is still unique enough with the pid
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void RecordEntry::Add(const RunningCommand& c) {
  RecordState& st = recordState();
  std::lock_guard lock(st.mu);
  if (!st.dir.valid()) return;
  st.running.push_back(c);
  pid_ = c.pid;
  writeRecordLocked(st);
}

RecordEntry::~RecordEntry() {
  if (pid_ == 0) return;
  RecordState& st = recordState();
  std::lock_guard lock(st.mu);
  std::erase_if(st.running, [this](const RunningCommand& c) { return c.pid == pid_; });
  writeRecordLocked(st);
}

bool commandCgroupsAvailable() { return !cgroupPlace().own.empty(); }

bool CommandCgroup::Create() {
  static std::atomic<uint64_t> seq{0};
  const std::string& own = cgroupPlace().own;
  if (own.empty()) return false;
  removeEmptied();
  if (std::optional<KeptCgroup> kept = takeKept()) {
    dir_ = std::move(kept->dir);
    events_ = std::move(kept->events);
    controllers_ = std::move(kept->controllers);
    procsFd_ = std::move(kept->procs);
  } else {
    std::string dir = fmt::format("{}/{}{}-{}", own, cgroupPrefix, ::getpid(), ++seq);
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    dir_ = std::move(dir);
    events_ = openCgroupFile(dir_, "cgroup.events");
    controllers_ = openCgroupFile(dir_, "cgroup.controllers");
    procsFd_ = openCgroupFile(dir_, "cgroup.procs", O_WRONLY);
  }
  procs_ = dir_ + "/cgroup.procs";
  return true;
}

bool CommandCgroup::Empty() const {
  if (dir_.empty()) return true;
  std::optional<CgroupEvents> ev = readEvents(events_);
  return ev ? !ev->populated : !cgroupPopulated(dir_);
}

void CommandCgroup::Kill() const {
  if (dir_.empty()) return;
  if (writeSmall(dir_ + "/cgroup.kill", "1")) return;
  for (pid_t p : cgroupPids(dir_)) std::ignore = ::kill(p, SIGKILL);  // kernels before 5.14
}

void CommandCgroup::Remove() {
  if (dir_.empty()) return;
  std::optional<CgroupEvents> ev = readEvents(events_);
  if (ev && !ev->populated && !ev->frozen && noControllers(controllers_)) {
    keep(KeptCgroup{std::move(dir_), std::move(events_), std::move(controllers_),
                    std::move(procsFd_)});
  } else if (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) {
    // Background processes the command left keep their cgroup: it goes once they have ended.
    keepForLater(std::move(dir_));
  }
  dir_.clear();
  procs_.clear();
  events_.reset();
  controllers_.reset();
  procsFd_.reset();
}

void ReleaseCommandCgroups() { keptCgroups().Release(); }

size_t killCgroup(const Context& ctx, const std::string& dir) {
  size_t n = cgroupPids(dir).size();
  if (n == 0) return 0;
  bool hasKill = writeSmall(dir + "/cgroup.kill", "1");
  auto until = std::chrono::steady_clock::now() + killWait;
  while (cgroupPopulated(dir) && std::chrono::steady_clock::now() < until && !ctx.Done()) {
    // Without cgroup.kill, processes forked between two passes are caught by the next one.
    if (!hasKill) {
      for (pid_t p : cgroupPids(dir)) std::ignore = ::kill(p, SIGKILL);
    }
    std::ignore = ctx.Sleep(5ms);  // ends early with ctx, which the loop then sees
  }
  return n;
}

LeftoverReport EndLeftoverCommands(const Context& ctx, const std::string& path) {
  LeftoverReport report;
  // A link in the record's place is not followed: the record is only ever a file of ours.
  std::string textIn = readSmall(path, maxRecordBytes, O_NOFOLLOW);
  if (!textIn.empty()) {
    Result<std::vector<RunningCommand>> parsed = parseRecord(textIn);
    if (!parsed.ok()) {
      report.warnings.push_back(
          fmt::format("the record of running commands {} is damaged ({}): removed, nothing "
                      "signalled",
                      path, parsed.error().Message()));
    } else {
      for (const RunningCommand& c : *parsed) endOne(ctx, c, report);
    }
  }
  std::ignore = ::unlink(path.c_str());  // absent already, most of the time
  sweepCgroups();
  RecordState& st = recordState();
  std::lock_guard lock(st.mu);
  // The directory is held open, its last component not followed if it is a link, so later
  // records cannot be redirected by a link planted in its place.
  std::filesystem::path p(path);
  if (st.kept.valid() && st.dir.valid()) {
    std::ignore = ::unlinkat(st.dir.get(), st.keptName.c_str(), 0);  // an earlier record's
  }
  st.kept.reset();
  st.dir.reset(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  st.name = p.filename().string();
  st.keptName = "." + st.name + ".tmp";
  st.shape = RecordState::Shape::Absent;
  st.running.clear();
  if (st.dir.valid()) {
    // What a killed run's record writing left: its kept file, a half-made replacement.
    std::ignore = ::unlinkat(st.dir.get(), st.keptName.c_str(), 0);
    std::ignore = ::unlinkat(st.dir.get(), ("." + st.name + ".new").c_str(), 0);
  }
  return report;
}

}  // namespace tidewell::tools
