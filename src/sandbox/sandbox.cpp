// The probe, the profiles and their text. The kernel objects (rulesets, the seccomp program, the
// mount namespace) are made in confine.cpp.

#include "sandbox/sandbox.h"

#include <errno.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "policy/guard.h"
#include "sandbox/namespace_internal.h"

namespace tidewell::sandbox {
namespace {

int landlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool seccompAvailable() {
  // PR_GET_SECCOMP fails with EINVAL when the kernel has no seccomp; the action query tells
  // whether filters may return an errno.
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return false;
  uint32_t action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Whether the private mount namespace can be made as the runner makes it: unshared and with "/"
// turned into a slave of the machine's tree. Inside a chroot whose root is not a mount point the
// second step fails, and the protected files are then held by Landlock rules per entry. Tried on
// a thread of its own, whose namespace ends with it.
bool canUnshareMounts() {
  bool ok = false;
  std::thread([&ok] {
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
  }).join();
  return ok;
}

bool hasSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

bool has(const std::vector<policy::Risk>& risks, policy::Risk r) {
  return std::find(risks.begin(), risks.end(), r) != risks.end();
}

}  // namespace

Probe ProbeKernel() {
  Probe p;
  p.landlockAbi = landlockAbi();
  p.seccomp = seccompAvailable();
  p.root = ::geteuid() == 0;
  p.sysAdmin = hasSysAdmin();
  std::optional<std::string> userNsRefused;
  if (p.root) {
    p.mountNamespace = canUnshareMounts();
  } else {
    userNsRefused = UserNamespaceRefusal();
    p.mountNamespace = p.userNamespace = !userNsRefused;
  }
  if (p.landlockAbi == 0) {
    p.missing.emplace_back(
        "Landlock is not available (writes outside PROJECT_ROOT and the protected files are "
        "held by the analysis alone)");
  } else if (!p.landlockNet()) {
    p.missing.emplace_back(fmt::format(
        "Landlock ABI {} has no network rules (TCP is held by the seccomp filter alone)",
        p.landlockAbi));
  }
  if (!p.seccomp) {
    p.missing.emplace_back(
        "seccomp filters are not available (UDP, raw and other sockets are "
        "held by the analysis alone)");
  }
  if (p.root && !p.mountNamespace) {
    p.missing.emplace_back(
        "no private mount namespace (the protected files are held by Landlock rules per "
        "entry of PROJECT_ROOT)");
  } else if (userNsRefused) {
    p.missing.emplace_back(fmt::format(
        "no unprivileged user namespace: {} (the protected files are held by Landlock rules per "
        "entry of PROJECT_ROOT; a file made directly in it is writable from the next command on)",
        *userNsRefused));
  }
  return p;
}

std::string UnavailableText(const Probe& probe) {
  if (probe.missing.empty()) return "";
  std::string text = "kernel confinement unavailable: ";
  for (size_t i = 0; i < probe.missing.size(); ++i) {
    if (i > 0) text += "; ";
    text += probe.missing[i];
  }
  return text;
}

std::string Describe(const Probe& probe, policy::Mode mode) {
  if (mode != policy::Mode::Guarded) {
    return fmt::format("KERNEL_CONFINEMENT=none ({} mode: commands run unconfined)\n",
                       policy::ModeName(mode));
  }
  std::vector<std::string> layers;
  if (probe.landlockAbi > 0) layers.emplace_back(fmt::format("landlock-abi-{}", probe.landlockAbi));
  if (probe.seccomp) layers.emplace_back("seccomp-net");
  if (probe.userNamespace) layers.emplace_back("user-namespace");
  if (probe.mountNamespace) layers.emplace_back("mount-namespace");
  layers.emplace_back("no-new-privs");
  std::string line = "KERNEL_CONFINEMENT=";
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i > 0) line += ',';
    line += layers[i];
  }
  if (probe.landlockAbi == 0) line += " (files: analysis only)";
  return line + "\n";
}

std::string Profile::Text() const {
  if (!confined) return "unconfined";
  std::string write = writeAnywhere ? "anywhere" : fmt::format("[{}]", fmt::join(writable, " "));
  return fmt::format("write={} protected={} network={} no_new_privs={} signals={}", write,
                     protectRoot, network, noNewPrivs, scopeSignals ? "own" : "any");
}

Profile Sandbox::ProfileFor(const std::vector<policy::Risk>* admitted,
                            std::string_view tmpDir) const {
  using policy::Capability;
  using policy::Risk;
  const policy::Policy& p = guard_.policy();
  Profile prof;
  if (p.mode != policy::Mode::Guarded) return prof;
  // With the analysis off every risk the policy allows counts as admitted.
  auto admittedRisk = [&](Risk r, Capability c) {
    return p.Allows(c) && (admitted == nullptr || has(*admitted, r));
  };
  // Package managers, service control and reboots reach the whole machine (maintainer scripts,
  // init scripts that start daemons as our descendants, sudo): what the operator allowed is
  // given whole.
  if (admittedRisk(Risk::Package, Capability::AllowPackageInstall) ||
      admittedRisk(Risk::Service, Capability::AllowServiceRestart) ||
      admittedRisk(Risk::Reboot, Capability::AllowReboot)) {
    return prof;
  }
  prof.confined = true;
  bool writes = admitted == nullptr || has(*admitted, Risk::Write) ||
                has(*admitted, Risk::Delete) || has(*admitted, Risk::Download);
  prof.writes = writes;
  // A command admitted as only reading writes nothing of PROJECT_ROOT either: what the analysis
  // misjudged in it (a program it runs, an option it did not know) fails there too. The runner's
  // temporary directory stays writable to every command (sort's and many others' work files).
  if (writes) prof.writable.push_back(guard_.realRoot());
  if (!tmpDir.empty()) {
    std::string realTmp = policy::RealPath(tmpDir, true);
    if (!writes || !guard_.Inside(realTmp)) prof.writable.push_back(std::move(realTmp));
  }
  if (writes && p.Allows(Capability::AllowOutsideProjectWrite)) {
    // Outside writes may need sudo for a non-root agent, which no_new_privs would stop.
    prof.writeAnywhere = true;
    prof.noNewPrivs = false;
  }
  prof.network = admittedRisk(Risk::Network, Capability::AllowNetwork) ||
                 admittedRisk(Risk::Download, Capability::AllowNetwork);
  return prof;
}

}  // namespace tidewell::sandbox
