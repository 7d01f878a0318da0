// Starting, watching and stopping the programs of RunCommand.
//
// One thread does it all with poll(2): the two output pipes, a pidfd that becomes readable when
// the program exits, and an eventfd that the run's context writes to when it ends (time-out or
// cancellation). The program is the leader of its own process group; its zombie is kept until
// the end of the run (waitid with WNOWAIT), so the group id cannot be reused by an unrelated
// group while we may still signal it.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"
#include "sandbox/sandbox.h"
#include "tools/leftover.h"
#include "tools/runner.h"
#include "tools/runner_internal.h"

extern char** environ;  // NOLINT: the process environment, read when a program starts

namespace tidewell::tools {
namespace {

using namespace std::chrono_literals;

// How long descendants may keep the output streams open after the program ended or was killed.
constexpr std::chrono::seconds streamGrace{5};
constexpr size_t readChunk = 256 * 1024;
constexpr int pipeCapacity = 1 << 20;  // fewer wake-ups for chatty programs; best effort
// Poll interval for the program's exit where pidfds are not available.
constexpr int exitPollMs = 20;

// Non-interactive settings every program gets, over whatever the agent inherited.
constexpr std::string_view fixedEnv[] = {
    "DEBIAN_FRONTEND=noninteractive",
    "APT_LISTCHANGES_FRONTEND=none",
    "PAGER=cat",
    "SYSTEMD_PAGER=cat",
    "GIT_PAGER=cat",
    "MANPAGER=cat",
    "SYSTEMD_COLORS=0",
    "NO_COLOR=1",
    "TERM=dumb",
    // One character set whatever the operator's locale: the Guard reads a script's $'\u00e9' as
    // UTF-8, so bash must decode it the same way (C.UTF-8 exists on every Debian system), and
    // LC_ALL overrides any inherited LC_* that would say otherwise. Messages come out in English,
    // which the retry and permission patterns expect.
    "LANG=C.UTF-8",
    "LC_ALL=C.UTF-8",
};

std::string_view envKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<char*> commandEnv(const std::vector<std::string>& extra, const std::string& idEntry) {
  std::vector<std::string_view> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), std::begin(fixedEnv), std::end(fixedEnv));
  all.insert(all.end(), extra.begin(), extra.end());
  all.emplace_back(idEntry);
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) last[envKey(all[i])] = i;
  std::vector<char*> envp;
  envp.reserve(last.size() + 1);
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[envKey(all[i])] == i) envp.push_back(const_cast<char*>(all[i].data()));
  }
  envp.push_back(nullptr);
  return envp;
}

namespace {

// Moves a descriptor above 0..2, so that setting up the child's standard streams cannot clobber
// it (the agent may run with a standard stream closed).
tidewell::Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error::FromErrno(errno, "fcntl");
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose read end (ours) does not block; both ends close on exec.
tidewell::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  TIDEWELL_ASSIGN_OR_RETURN(p.read, aboveStdio(std::move(p.read)));
  TIDEWELL_ASSIGN_OR_RETURN(p.write, aboveStdio(std::move(p.write)));
  if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) return Error::FromErrno(errno, "fcntl");
  std::ignore = ::fcntl(p.read.get(), F_SETPIPE_SZ, pipeCapacity);  // the default works too
  return p;
}

Error startError(const CommandSpec& spec, int code) {
  struct stat st {};
  if (!spec.dir.empty() && (::stat(spec.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    int why = S_ISDIR(st.st_mode) || errno == 0 ? ENOTDIR : errno;
    return Error::FromErrno(why,
                            fmt::format("start {}: working directory {}", spec.name, spec.dir));
  }
  if (code == ENOENT && spec.name.find('/') == std::string::npos) {
    return Error::Make(ErrorKind::NotFound,
                       fmt::format("start {}: executable file not found in PATH", spec.name))
        .With(ErrnoDetail{code});
  }
  return Error::FromErrno(code, "start " + spec.name);
}

// ThreadSanitizer's interceptors treat a clone of the process as a fork and would change our own
// shared state from the child; its builds start programs with a plain fork instead.
#if defined(__SANITIZE_THREAD__)
#define TIDEWELL_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TIDEWELL_SPAWN_BY_FORK 1
#endif
#endif

// Why the child did not reach exec.
struct ChildFailure {
  int err = 0;
  bool confine = false;  // the confinement could not be applied
};

// What the child needs between clone and exec, all made in the parent. The child shares our
// memory (CLONE_VM, like vfork) and runs on its own small stack until it execs, so it only reads
// this plan and makes async-signal-safe system calls: no allocation, no locks.
struct ChildPlan {
  int stdinFd = -1;
  int outFd = -1;
  int errFd = -1;
  const char* dir = nullptr;       // null: the agent's own working directory
  std::vector<const char*> paths;  // where to try exec, in PATH order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const sandbox::Confinement* confinement = nullptr;  // null: unconfined
  // Where the child writes a ChildFailure when it was forked (close on exec: EOF on success);
  // -1: it shares our memory and puts it in failure, which the parent reads once the clone has
  // returned.
  int reportFd = -1;
  pid_t parent = 0;      // the agent's pid: the child's parent unless the agent has died
  int cgroupProcs = -1;  // cgroup.procs of the command's cgroup, open for writing; -1: none
  // Set by the child once it is in the command's cgroup. It shares our memory, so the parent
  // reads it after the clone returns (where the child is forked instead, it stays false).
  bool joined = false;
  ChildFailure failure;  // set by a cloned child that did not reach exec
  bool failed = false;
};

[[noreturn]] void failChild(ChildPlan& plan, int err, bool confine = false) {
  ChildFailure f{err, confine};
  if (plan.reportFd >= 0) {
    std::ignore = ::write(plan.reportFd, &f, sizeof f);
  } else {
    plan.failure = f;
    plan.failed = true;
  }
  ::_exit(127);
}

#ifndef TIDEWELL_SPAWN_BY_FORK
constexpr size_t childStack = 64 * 1024;
#endif

// Resets every signal to its default action: the agent blocks SIGINT/SIGTERM and ignores
// SIGPIPE, and a child must not inherit that (the mask is cleared just before exec).
void defaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    std::ignore = ::sigaction(sig, &dfl, nullptr);  // glibc's internal signals refuse: fine
  }
}

// Tries each candidate path in turn as execvp does: a missing file or directory goes on to the
// next, a refused one is remembered, anything else ends the search.
int execCandidates(const ChildPlan& plan) {
  int err = ENOENT;
  bool refused = false;
  for (const char* path : plan.paths) {
    ::execve(path, plan.argv, plan.envp);
    int e = errno;
    if (e == EACCES) {
      refused = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      err = e;
      break;
    }
  }
  return refused && err == ENOENT ? EACCES : err;
}

// The program dies with the agent: SIGKILL when the thread that started it ends, which is the
// one waiting for it in RunCommand, so only when the agent itself dies. If the agent died before
// the signal was set up, the child has already been handed to another parent and gives up.
void dieWithParent(ChildPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
}

// Moves the child into the command's cgroup, before the confinement could hide the cgroup file
// system; a child that cannot join runs in the agent's cgroup (the parent sees the command's
// empty and falls back to the process group).
void joinCgroup(ChildPlan& plan) {
  if (plan.cgroupProcs < 0) return;
  plan.joined = ::write(plan.cgroupProcs, "0", 1) == 1;
}

// The child: its own process group, death with the agent, its own cgroup, standard input from
// /dev/null, its output into the two pipe ends, the confinement, the working directory, every
// other descriptor closed on exec, signals at their defaults and unblocked, then exec.
[[noreturn]] int childMain(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  defaultSignals();
  std::ignore = ::setpgid(0, 0);
  dieWithParent(plan);
  joinCgroup(plan);
  if (::dup2(plan.stdinFd, STDIN_FILENO) < 0 || ::dup2(plan.outFd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.errFd, STDERR_FILENO) < 0) {
    failChild(plan, errno);
  }
  // Entering the mount namespace moves the working directory to its root: chdir comes after.
  if (plan.confinement != nullptr) {
    if (int e = plan.confinement->Apply(); e != 0) failChild(plan, e, true);
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) failChild(plan, errno);
  std::ignore = ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  std::ignore = ::sigprocmask(SIG_SETMASK, &none, nullptr);
  failChild(plan, execCandidates(plan));
}

// The paths to try for name: itself when it holds a slash, else each entry of the program's PATH
// (the last PATH= of extra, else the agent's; an empty entry is the working directory) joined
// with it, resolved in the child after chdir as execvp would.
std::vector<std::string> candidatePaths(const std::string& name,
                                        const std::vector<std::string>& extra) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env = ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read-only after start-up
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  for (const std::string& e : extra) {
    if (text::HasPrefix(e, "PATH=")) path = std::string_view(e).substr(5);
  }
  std::vector<std::string> out;
  while (true) {
    size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    out.push_back(fmt::format("{}/{}", entry.empty() ? "." : entry, name));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Where a started program belongs: its cgroup (the cgroup.procs it joins through, -1 none) and
// its identifier.
struct Lineage {
  int cgroupProcs;
  const std::string& id;
};

// A started program: its pid, which is also its process group id, and whether it is known to
// have joined its cgroup.
struct Spawned {
  pid_t pid = 0;
  bool joined = false;     // false also where it cannot be known (a forked child)
  uint64_t startTime = 0;  // as /proc/<pid>/stat gives it; 0: not known
};

// The boot-time clock in the clock ticks of /proc/<pid>/stat's start time (field 22, which is a
// process's start on that clock divided as here); nullopt where the tick does not divide a
// second in whole nanoseconds.
std::optional<uint64_t> bootTick() {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  constexpr int64_t second = 1000000000;
  timespec t{};
  if (hz <= 0 || second % hz != 0 || ::clock_gettime(CLOCK_BOOTTIME, &t) != 0) return std::nullopt;
  return static_cast<uint64_t>((int64_t{t.tv_sec} * second + t.tv_nsec) / (second / hz));
}

// The start time of a child started between the two readings of bootTick: known without asking
// /proc when both fell in the same tick.
uint64_t startTick(std::optional<uint64_t> before, std::optional<uint64_t> after) {
  return before && after && *before == *after ? *before : 0;
}

// /dev/null open for reading, above the standard streams and closed on exec: every program's
// standard input, opened once for the process and kept.
tidewell::Result<int> sharedDevNull() {
  static std::mutex mu;
  static UniqueFd kept;  // never closed while a spawn may read it
  std::lock_guard lock(mu);
  if (kept.valid()) return kept.get();
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open /dev/null");
  TIDEWELL_ASSIGN_OR_RETURN(kept, aboveStdio(std::move(fd)));
  return kept.get();
}

// Starts the program (looked up along PATH when the name has no slash) with clone(CLONE_VM |
// CLONE_VFORK): no copy of the agent's memory, and the parent resumes once the child has
// exec'd or failed.
tidewell::Result<Spawned> spawn(const CommandSpec& spec, int outFd, int errFd, const Lineage& lin) {
  TIDEWELL_ASSIGN_OR_RETURN(int devNull, sharedDevNull());
  std::string idEntry = fmt::format("{}={}", commandIdVar, lin.id);
  std::vector<char*> envp = commandEnv(spec.env, idEntry);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.name.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> candidates = candidatePaths(spec.name, spec.env);

  ChildPlan plan;
  plan.stdinFd = devNull;
  plan.outFd = outFd;
  plan.errFd = errFd;
  plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  for (const std::string& c : candidates) plan.paths.push_back(c.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.confinement = spec.confinement.get();
  plan.parent = ::getpid();
  plan.cgroupProcs = lin.cgroupProcs;

  // With every signal blocked, no handler of ours can run in the child, which shares our memory,
  // before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
#ifdef TIDEWELL_SPAWN_BY_FORK
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd reportRead(report[0]);
  TIDEWELL_ASSIGN_OR_RETURN(UniqueFd reportWrite, aboveStdio(UniqueFd(report[1])));
  plan.reportFd = reportWrite.get();
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::optional<uint64_t> before = bootTick();
  pid_t pid = ::fork();
  if (pid == 0) childMain(&plan);
  int cloneErr = errno;
  std::optional<uint64_t> after = bootTick();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error::FromErrno(cloneErr, "clone");
  reportWrite.reset();
  ssize_t n;
  while ((n = ::read(reportRead.get(), &plan.failure, sizeof plan.failure)) < 0 && errno == EINTR) {
  }
  // exec'd: the pipe closed empty
  plan.failed = n == static_cast<ssize_t>(sizeof plan.failure);
#else
  auto stack = std::make_unique_for_overwrite<char[]>(childStack);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The clone returns once the child has exec'd or exited (CLONE_VFORK); a child that failed
  // has said why in the plan. A confined child is cloned from the thread that holds its
  // confinement's shared part.
  constexpr int cloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  std::optional<uint64_t> before = bootTick();
  pid_t pid = spec.confinement
                  ? spec.confinement->Clone(childMain, stack.get() + childStack, cloneFlags, &plan)
                  : ::clone(childMain, stack.get() + childStack, cloneFlags, &plan);
  int cloneErr = errno;
  std::optional<uint64_t> after = bootTick();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error::FromErrno(cloneErr, "clone");
#endif
  if (!plan.failed) return Spawned{pid, plan.joined, startTick(before, after)};
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (plan.failure.confine) return Error::FromErrno(plan.failure.err, "confine " + spec.name);
  return startError(spec, plan.failure.err);
}

// A started program. Its destructor kills the group and reaps the program if that has not
// happened yet, so no path leaves a process unwatched or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    if (!exitedNow()) KillGroup();
    Reap();
  }

  // Readable once the program exits; -1 where pidfds are not available.
  int PollFd() const { return pidfd_.get(); }

  // Called when poll found PollFd readable: the program has exited.
  void NoteReadable() { readable_ = true; }

  // True once the program has exited (its zombie is kept until Reap). With a pidfd, what poll
  // said of it (the caller polls it until then); otherwise asked with waitid.
  bool Exited() {
    if (exited_) return true;
    if (pidfd_.valid()) return exited_ = readable_;
    return exitedNow();
  }

  // SIGKILL to the whole process group.
  void KillGroup() const { std::ignore = ::kill(-pid_, SIGKILL); }

  // Waits for the program's end and releases it.
  void Reap() {
    siginfo_t info{};
    if (waitFor(&info, WEXITED) && !recorded_) record(info);
    exited_ = true;
    reaped_ = true;
  }

  // Exit status 0..255, or -1 when a signal ended the program.
  int ExitCode() const { return exitedNormally_ ? status_ : -1; }

 private:
  // waitid on the pidfd (or the pid), repeated on EINTR. False when the program is gone
  // (someone else reaped it; nothing is known about its end).
  bool waitFor(siginfo_t* info, int options) {
    while (true) {
      int rc = pidfd_.valid() ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), info, options)
                              : ::waitid(P_PID, static_cast<id_t>(pid_), info, options);
      if (rc == 0) return true;
      if (errno == EINTR) continue;
      exited_ = true;
      reaped_ = true;
      return false;
    }
  }

  // Asks the kernel whether the program has exited, keeping its zombie.
  bool exitedNow() {
    if (exited_ && recorded_) return true;
    siginfo_t info{};
    if (waitFor(&info, WEXITED | WNOHANG | WNOWAIT) && info.si_pid != 0) record(info);
    return exited_;
  }

  void record(const siginfo_t& info) {
    exited_ = true;
    recorded_ = true;
    exitedNormally_ = info.si_code == CLD_EXITED;
    status_ = info.si_status;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool exited_ = false;
  bool readable_ = false;  // poll found the pidfd readable
  bool recorded_ = false;  // the exit status is known
  bool reaped_ = false;
  bool exitedNormally_ = false;
  int status_ = 0;
};

// One run of one program: its pipes, its writers, its wake-up descriptor and how it ended.
class CommandRun {
 public:
  explicit CommandRun(const CommandSpec& spec)
      : spec_(spec),
        out_(spec.tmpDir, "stdout", spec.secrets),
        err_(spec.tmpDir, "stderr", spec.secrets) {}

  // Starts the program and waits for its end and the end of its output.
  CommandResult Run(const Context& parent, const Context& runCtx);

 private:
  tidewell::Result<void> start(const Context& runCtx);
  void pump(const Context& parent, const Context& runCtx);
  void waitForEvents(bool exited);
  void readFrom(UniqueFd& fd, SpillWriter& writer);
  void stop(const Context& parent);
  bool streamsOpen() const { return outRead_.valid() || errRead_.valid(); }
  CommandResult outcome(const Context& parent, std::optional<Error> startErr);

  void track(const Spawned& started);

  const CommandSpec& spec_;
  SpillWriter out_;
  SpillWriter err_;
  // Declared before child_, so they outlive it: the cgroup is removed and the record entry
  // dropped only once the program has been reaped.
  CommandCgroup cgroup_;
  std::string id_ = newCommandId();
  RecordEntry recorded_;
  UniqueFd outRead_;
  UniqueFd errRead_;
  UniqueFd wake_;                 // eventfd written when runCtx ends
  Context::Registration onDone_;  // declared after wake_: unregistered before it closes
  std::optional<Child> child_;
  bool killed_ = false;
  bool killedByTimeout_ = false;
  bool streamsCut_ = false;  // descendants held the output open past the grace period
  std::optional<Clock::time_point> graceEnd_;
};

tidewell::Result<void> CommandRun::start(const Context& runCtx) {
  TIDEWELL_ASSIGN_OR_RETURN(Pipe out, makePipe());
  TIDEWELL_ASSIGN_OR_RETURN(Pipe err, makePipe());
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Error::FromErrno(errno, "eventfd");
  TIDEWELL_ASSIGN_OR_RETURN(wake_, aboveStdio(UniqueFd(efd)));
  onDone_ = runCtx.OnDone([fd = wake_.get()] {
    uint64_t one = 1;
    std::ignore = ::write(fd, &one, sizeof one);
  });
  cgroup_.Create();
  TIDEWELL_ASSIGN_OR_RETURN(Spawned started, spawn(spec_, out.write.get(), err.write.get(),
                                                   Lineage{cgroup_.procsFd(), id_}));
  child_.emplace(started.pid);
  track(started);
  // Only the child holds the write ends now: end of output is seen when it and its
  // descendants close them.
  outRead_ = std::move(out.read);
  errRead_ = std::move(err.read);
  return {};
}

// Records the program while it runs. A cgroup that it did not join (or that is empty already,
// the program having ended with everything it started) is of no use and goes at once. A child
// that says it joined is in it (or has ended, and so has everything it started in it); only a
// forked child, which cannot say, is checked in the cgroup itself.
void CommandRun::track(const Spawned& started) {
  if (!started.joined && cgroup_.Empty()) cgroup_.Remove();
  uint64_t startTime = started.startTime;
  if (startTime == 0) {
    std::optional<ProcStat> st = readProcStat(started.pid);  // the zombie is kept: readable
    if (st) startTime = st->startTime;
  }
  recorded_.Add(RunningCommand{
      .pid = started.pid, .startTime = startTime, .id = id_, .cgroup = cgroup_.dir()});
}

CommandResult CommandRun::Run(const Context& parent, const Context& runCtx) {
  if (runCtx.Done()) {
    stop(parent);
    return outcome(parent, std::nullopt);
  }
  if (tidewell::Result<void> started = start(runCtx); !started.ok()) {
    return outcome(parent, started.error());
  }
  pump(parent, runCtx);
  child_->Reap();
  return outcome(parent, std::nullopt);
}

void CommandRun::stop(const Context& parent) {
  killed_ = true;
  killedByTimeout_ = !parent.Done();
  if (child_) child_->KillGroup();
  cgroup_.Kill();  // what left the process group too
}

void CommandRun::pump(const Context& parent, const Context& runCtx) {
  while (true) {
    if (!killed_ && runCtx.Done()) stop(parent);
    bool exited = child_->Exited();
    if ((exited || killed_) && !graceEnd_) graceEnd_ = Clock::now() + streamGrace;
    if (streamsOpen() && graceEnd_ && Clock::now() >= *graceEnd_) {
      outRead_.reset();
      errRead_.reset();
      streamsCut_ = true;
    }
    if (exited && !streamsOpen()) return;
    waitForEvents(exited);
  }
}

void CommandRun::waitForEvents(bool exited) {
  std::vector<pollfd> fds;
  if (outRead_.valid()) fds.push_back({outRead_.get(), POLLIN, 0});
  if (errRead_.valid()) fds.push_back({errRead_.get(), POLLIN, 0});
  if (!exited && child_->PollFd() >= 0) fds.push_back({child_->PollFd(), POLLIN, 0});
  if (!killed_) fds.push_back({wake_.get(), POLLIN, 0});
  int timeoutMs = -1;
  if (graceEnd_ && streamsOpen()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd_ - Clock::now());
    timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  if (!exited && child_->PollFd() < 0 && (timeoutMs < 0 || timeoutMs > exitPollMs)) {
    timeoutMs = exitPollMs;
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;  // time-out or EINTR: re-check
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (p.fd == outRead_.get()) readFrom(outRead_, out_);
    if (p.fd == errRead_.get()) readFrom(errRead_, err_);
    if (p.fd == child_->PollFd()) child_->NoteReadable();
    if (p.fd == wake_.get()) {
      uint64_t count = 0;
      std::ignore = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

// The read buffer of the runs on this thread, made at the first read and kept: a fresh one per
// run would be mapped and unmapped each time (it is above malloc's mmap threshold), and the
// unmapping of a multi-threaded process interrupts every CPU it ran on. Runs on one thread
// read one after another, and a Write consumes the bytes before the next read.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(readChunk);  // pages fault in on use
  return buf.get();
}

void CommandRun::readFrom(UniqueFd& fd, SpillWriter& writer) {
  char* buf = readBuffer();
  ssize_t n = ::read(fd.get(), buf, readChunk);
  if (n > 0) {
    writer.Write(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  fd.reset();  // end of the stream (or an error reading it)
}

CommandResult CommandRun::outcome(const Context& parent, std::optional<Error> startErr) {
  CommandResult r;
  out_.Close();
  err_.Close();
  r.stdoutText = out_.Text();
  r.stderrText = err_.Text();
  for (const SpillWriter* w : {&out_, &err_}) {
    if (std::optional<std::string> path = w->Path()) r.spilled.push_back(*path);
  }
  r.exitCode = child_ ? child_->ExitCode() : -1;
  if (killedByTimeout_) {
    r.timedOut = true;
    r.exitCode = -1;
    r.err = Error::Make(ErrorKind::DeadlineExceeded,
                        "timed out after " + timeutil::DurationText(spec_.timeout));
  } else if (startErr) {
    r.err = std::move(startErr);
  } else if (killed_) {
    r.err = parent.Err().ok() ? Error::Cancelled() : parent.Err().error();
  } else if (r.exitCode == 0 && streamsCut_) {
    r.exitCode = -1;
    r.err = Error::Msg(fmt::format(
        "output incomplete: output streams still open {} after the command ended (a background "
        "process holds them)",
        timeutil::DurationText(streamGrace)));
  }
  return r;
}

}  // namespace

CommandResult RunCommand(const Context& ctx, const CommandSpec& spec) {
  if (spec.timeout <= std::chrono::nanoseconds::zero()) {
    CommandResult r;
    r.exitCode = -1;
    r.err = Error::Msg(fmt::format("start {}: the time limit must be positive", spec.name));
    return r;
  }
  // The clock starts before the limit does, so a run that timed out never reports a duration
  // shorter than its limit (making the deadline can take a while: the first one starts the timer
  // thread).
  Clock::time_point started = Clock::now();
  Context::WithCancelResult derived = Context::WithTimeout(ctx, spec.timeout);
  CommandRun run(spec);
  CommandResult r = run.Run(ctx, derived.ctx);
  r.duration = Clock::now() - started;
  return r;
}

}  // namespace tidewell::tools
