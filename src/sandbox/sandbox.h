#pragma once

// Kernel confinement of the commands that guarded mode admits. The Guard's analysis decides what
// a command may do; this component makes the kernel hold the command to it, so that a command the
// analysis misjudges fails with a permission error instead of escaping:
//
//   - files: Landlock (writes only below PROJECT_ROOT, the runner's temporary directory and the
//     null-like devices; the protected files of PROJECT_ROOT read-only, init.conf and
//     .context-history unreadable). The protected files are covered by a private mount namespace
//     (read-only bind mounts; a read-only empty file over the unreadable ones, so that recursive
//     readers read nothing there) that every child enters, made again only when the protected
//     entries change: as root directly, otherwise inside an unprivileged user namespace of our
//     own (where the kernel allows those). Without either, by one Landlock rule per entry of
//     PROJECT_ROOT (see Sandbox), where the unreadable files fail with EACCES.
//   - network: Landlock's TCP rules (bind and connect) and a seccomp filter for the socket
//     families Landlock has no rule for.
//   - privilege: no_new_privs, so no setuid program or file capability raises it.
//
// Everything is prepared in the parent (the Landlock ruleset, the seccomp program, the mount
// namespace). What is the same for every command (no_new_privs, the seccomp filter, the smaller
// bounding set) is held by a long-lived spawner thread that the children are cloned from, so
// they inherit it; the child, between clone and exec, only makes the few system calls of
// Confinement::Apply that remain, all async-signal-safe.

#include <linux/capability.h>
#include <linux/filter.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "policy/classify.h"
#include "policy/policy.h"

namespace tidewell::policy {
class Guard;
}

namespace tidewell::sandbox {

// What this kernel offers, found once at start-up.
struct Probe {
  int landlockAbi = 0;          // 0: Landlock is not available
  bool seccomp = false;         // seccomp filters can be installed
  bool root = false;            // the agent runs with euid 0
  bool sysAdmin = false;        // CAP_SYS_ADMIN is effective: Landlock and seccomp need no
                                // no_new_privs, and the bounding set can be reduced
  bool mountNamespace = false;  // a private mount namespace can be made (as root, or in a user
                                // namespace)
  bool userNamespace = false;   // not root: the mount namespace lives in an unprivileged user
                                // namespace of our own (our uid and gid mapped to themselves)
  // What is missing, one phrase each ("Landlock is not enabled in this kernel", ...).
  std::vector<std::string> missing;

  // Landlock restricts TCP bind and connect (ABI 4 and later).
  bool landlockNet() const { return landlockAbi >= 4; }
};

// Asks the kernel: the Landlock ABI version, whether seccomp filters are accepted, and whether a
// mount namespace can be made (as root; otherwise inside an unprivileged user namespace, which
// kernel.unprivileged_userns_clone, user.max_user_namespaces or AppArmor may forbid). Does not
// change the calling process; blocks only for a short-lived helper thread or process.
Probe ProbeKernel();

// "kernel confinement unavailable: <what is missing>" when something is missing, else empty.
// Start-up writes it once to agent.log and the console.
std::string UnavailableText(const Probe& probe);

// One line for the policy summary the model sees, naming the layers that confine guarded-mode
// commands, e.g. "KERNEL_CONFINEMENT=landlock-abi-7,seccomp-net,mount-namespace,no-new-privs\n"
// ("user-namespace," before "mount-namespace" when not root);
// "KERNEL_CONFINEMENT=none (...)\n" when the mode is not guarded or nothing is available.
std::string Describe(const Probe& probe, policy::Mode mode);

// What one command may do, computed from the policy and the risks the Guard admitted it under.
struct Profile {
  bool confined = false;              // false: the command runs unconfined
  bool writeAnywhere = false;         // writes are not limited to the writable trees
  bool writes = true;                 // admitted as writing (or the analysis was off)
  std::vector<std::string> writable;  // trees the command may write (real paths)
  bool protectRoot = true;   // the protected files of PROJECT_ROOT stay read-only or unreadable
  bool network = false;      // TCP connect/bind and every socket family
  bool noNewPrivs = true;    // no privilege through setuid programs or file capabilities
  bool scopeSignals = true;  // no signals to processes outside the command (Landlock ABI 6)

  // A one-line description for tests, benchmarks and the operator ("unconfined" or
  // "write=[...] protected network=false no_new_privs=true signals=own").
  std::string Text() const;
};

// Capabilities no command admitted in guarded mode needs, removed from a confined root
// command's bounding set (so that exec does not give them back): loading kernel modules, raw I/O,
// reboot(2), setting the clock, immutable files, file capabilities, MAC policy. Each removal
// costs a credential change (about 3 us), so the list holds what matters: device nodes are
// Landlock's (no MAKE_CHAR or MAKE_BLOCK right anywhere), and the read-only faces of admin
// programs keep what they need (nft list and iptables -L need CAP_NET_ADMIN, dmesg CAP_SYSLOG).
inline constexpr int adminCapabilities[] = {
    CAP_SYS_MODULE,      CAP_SYS_RAWIO, CAP_SYS_BOOT,  CAP_SYS_TIME,
    CAP_LINUX_IMMUTABLE, CAP_SETFCAP,   CAP_MAC_ADMIN,
};

// The devices every confined command may write (and read).
inline constexpr std::string_view writableDevices[] = {"/dev/null", "/dev/zero", "/dev/full",
                                                       "/dev/tty"};

// The only device nodes of /dev a command in the private namespace may open at all (the rest of
// the /dev mount is nodev there): no disk, whose raw blocks hold init.conf too, no console or
// input device. /dev/pts and /dev/shm are mounts of their own and stay as they are.
inline constexpr std::string_view namespaceDevices[] = {"/dev/null", "/dev/zero",   "/dev/full",
                                                        "/dev/tty",  "/dev/random", "/dev/urandom",
                                                        "/dev/ptmx", "/dev/kmsg"};

// A confinement prepared in the parent for one command. Cheap to copy around by shared pointer;
// holds the descriptors it needs until the child has used them.
class Confinement {
 public:
  // Starts a child as clone(fn, stack, flags, arg) does (flags must hold CLONE_VFORK), from the
  // spawner thread that holds what every command of this kind shares (no_new_privs, the seccomp
  // filter, the smaller bounding set), so that the child inherits it instead of building it.
  // Where no spawner thread can be had, clones from the calling thread. Returns the pid, or -1
  // with errno set. The child must still call Apply.
  pid_t Clone(int (*fn)(void*), void* stack, int flags, void* arg) const;

  // In the child, between clone (or fork) and exec: enters the namespaces, applies the Landlock
  // ruleset, and whatever of no_new_privs, the bounding set and the seccomp filter the child did
  // not inherit from a spawner thread. Only async-signal-safe system calls; returns 0 or the
  // errno of the step that failed (the child then must not exec).
  int Apply() const noexcept;

  // How the child is confined, for tests and benchmarks.
  const Profile& profile() const { return profile_; }

 private:
  friend class Sandbox;

  Profile profile_;
  std::shared_ptr<const UniqueFd> ruleset_;   // Landlock ruleset; may be null
  std::shared_ptr<const UniqueFd> mountNs_;   // mount namespace to enter; may be null
  std::shared_ptr<const UniqueFd> userNs_;    // user namespace entered before it; may be null
  std::shared_ptr<const sock_fprog> filter_;  // seccomp program; may be null
  std::shared_ptr<const std::vector<sock_filter>> filterCode_;  // what filter_ points into
  bool noNewPrivs_ = false;
  bool dropCapabilities_ = false;  // remove adminCapabilities from the bounding set
  const void* spawner_ = nullptr;  // the spawner thread holding the shared part; may be null
};

// How the protected files are held.
enum class Strategy {
  Auto,      // a mount namespace where the kernel allows it (as root, or in a user namespace),
             // else Landlock rules per entry
  PerEntry,  // Landlock rules per entry of PROJECT_ROOT (even where a namespace is possible;
             // tests use it)
};

struct Options {
  Strategy strategy = Strategy::Auto;
  // Tests only: the Guard's analysis is switched off (the exec and shell tools run every call)
  // while the confinement is computed as guarded mode with the policy's capabilities gives it.
  bool analysisOffForTests = false;
};

// The confinement of one agent: the probe, the Guard's policy and project root, the seccomp
// program exported once, and (as root) the mount namespace. Thread-safe: Prepare takes a lock
// of its own for the namespace and the cached rulesets.
//
// What holds with rules per entry (no mount namespace: a chroot whose root is no mount point, or
// no unprivileged user namespaces for a non-root agent): the root directory itself gets only the
// rights to list it and to create entries in it; every entry that exists when the command starts
// gets full rights, except the protected ones (read-only, or nothing for init.conf and
// .context-history) and any hard link to them. So within one command nothing directly in the root
// can be removed or renamed (that needs a right on the root directory), and a file the command
// creates directly in the root cannot be opened for writing by the same command (no rule covers
// it yet); the next command gets full rights on it. Everything below the entries is unaffected.
// With the mount namespace, the protected files are mount points: writes fail with EROFS, and
// unlink, rename over them and hard links to them fail too (EBUSY, EXDEV); and unless the command
// may write anywhere, every mount but the writable trees is read-only, so that modes, owners,
// time stamps and extended attributes outside them (which Landlock does not cover) cannot be
// changed either. With rules per entry those stay open to the command (as its uid allows). In a
// user namespace (a non-root agent) only our own uid and gid are mapped: files of other users show
// as owned by the overflow id (nobody), and no setuid program gains anything. So a non-root agent's
// commands enter it only when they were admitted as writing (where a new file in PROJECT_ROOT
// matters); read-only ones keep the true owners under rules per entry.
class Sandbox {
 public:
  // The sandbox of the Guard's project; probe is ProbeKernel's answer. guard must outlive it.
  static std::unique_ptr<Sandbox> New(const policy::Guard& guard, Probe probe,
                                      Options options = {});
  ~Sandbox();

  const Probe& probe() const { return probe_; }
  bool analysisOffForTests() const { return options_.analysisOffForTests; }

  // The profile of a command the Guard admitted with the risks admitted (AllRisks of its
  // classification); null: the analysis was off, so every risk the policy allows counts.
  // tmpDir is the runner's temporary directory. Unconfined outside guarded mode. Pure.
  Profile ProfileFor(const std::vector<policy::Risk>* admitted, std::string_view tmpDir) const;

  // The confinement of profile, ready for Apply in a child; null when the profile is unconfined
  // or the kernel offers nothing for it. Fails when a ruleset or the namespace cannot be built.
  // Does file-system look-ups.
  Result<std::shared_ptr<const Confinement>> Prepare(const Profile& profile) const;

 private:
  struct NamespaceState;
  struct CachedRuleset;

  Sandbox(const policy::Guard& guard, Probe probe, Options options);
  // The mount namespace to enter and (not root) the user namespace that owns it.
  struct NamespaceFds {
    std::shared_ptr<const UniqueFd> mount;
    std::shared_ptr<const UniqueFd> user;  // null as root
  };
  Result<NamespaceFds> currentNamespace(const Profile& profile) const;
  Result<std::shared_ptr<const UniqueFd>> rulesetFor(const Profile& profile, bool perEntry) const;

  const policy::Guard& guard_;
  Probe probe_;
  Options options_;
  std::shared_ptr<const std::vector<sock_filter>> filterCode_;  // no-network filter
  std::shared_ptr<const sock_fprog> filter_;
  mutable std::mutex mu_;
  // The namespaces by set of writable trees; guarded by mu_.
  mutable std::vector<std::unique_ptr<NamespaceState>> namespaces_;
  // Rulesets by profile, with the directories they were built from; guarded by mu_.
  mutable std::vector<CachedRuleset> rulesets_;
};

}  // namespace tidewell::sandbox
