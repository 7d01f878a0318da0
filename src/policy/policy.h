#pragma once

// The execution policy that the operator declares in the fenced "policy" block of agent.md: the
// execution mode, the ten capability switches, the limits and the task order. Built once at
// start-up and read-only afterwards; the Guard, the tools, the loop and the prompt all read it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tidewell::policy {

// How much the Guard admits beyond the capability switches.
enum class Mode {
  Guarded,       // the default: no configuration changes, writes only inside PROJECT_ROOT, nothing
                 // unknown or unanalysable, nothing destructive
  Privileged,    // configuration changes, outside writes and unknown programs admitted
  Unrestricted,  // as privileged, and potentially destructive commands admitted too
};

// The mode's name as written in the policy block and shown by Summary: "guarded", "privileged"
// or "unrestricted".
std::string_view ModeName(Mode mode);

// One capability switch of the policy block.
enum class Capability {
  AllowNetwork,
  AllowWebResearch,
  AllowDownloads,
  AllowPackageInstall,
  AllowServiceRestart,
  AllowOutsideProjectRead,
  AllowOutsideProjectWrite,
  AllowDelete,
  AllowReboot,
  AllowSelfToolCreation,
};

// The ten capabilities in the order of Summary.
inline constexpr std::array<Capability, 10> AllCapabilities = {
    Capability::AllowNetwork,
    Capability::AllowWebResearch,
    Capability::AllowDownloads,
    Capability::AllowPackageInstall,
    Capability::AllowServiceRestart,
    Capability::AllowOutsideProjectRead,
    Capability::AllowOutsideProjectWrite,
    Capability::AllowDelete,
    Capability::AllowReboot,
    Capability::AllowSelfToolCreation,
};

// The capability's directive name, e.g. "ALLOW_NETWORK" (used in denial reasons).
std::string_view CapabilityName(Capability capability);

// Every directive name the policy block knows, upper-cased: the settings, then the capabilities.
std::vector<std::string> DirectiveNames();
// The capability named exactly name (upper case, e.g. "ALLOW_DELETE"); nullopt for any other text.
std::optional<Capability> CapabilityFromName(std::string_view name);

// Defaults of the limits.
inline constexpr std::chrono::seconds defaultCommandTimeout{60};
inline constexpr int defaultMaxSteps = 40;
inline constexpr int64_t defaultMaxDownload = int64_t{1} << 30;  // 1 GiB

class Policy;

// Finds the policy block in the whole text of agent.md and returns the effective policy: the
// defaults when there is no block (declared false), else the defaults changed by its directives.
// Fails with a plain error naming the line of agent.md ("agent.md line 7: ...") on a faulty
// block; no partial policy is returned. Pure; does not block.
Result<Policy> Parse(std::string_view markdown);

// The policy of an agent.md without a policy block (declared is false).
Policy Default();

// The effective policy of one run. The capability switches are private and read through Allows.
class Policy {
 public:
  Mode mode = Mode::Guarded;
  // File tools back up a file outside PROJECT_ROOT before changing it.
  bool backupBeforeSystemEdit = true;
  // Time limit of an exec or shell command whose call gives none (whole seconds).
  std::chrono::nanoseconds defaultCommandTimeout = policy::defaultCommandTimeout;
  // Most model turns for one task or request.
  int maxSteps = policy::defaultMaxSteps;
  // Upper bound of the download tool, in bytes.
  int64_t maxDownloadSize = policy::defaultMaxDownload;
  // Task file names in the order in which they run first.
  std::vector<std::string> taskOrder;
  // Directive keys that are not known (upper-cased), sorted ascending; start-up logs each one.
  std::vector<std::string> unknown;
  // True when agent.md has a policy block, even an empty one.
  bool declared = false;

  // True only when the block set the capability to true; the mode never changes the answer.
  bool Allows(Capability capability) const;

  // One "KEY=value\n" line per setting in a fixed order (mode, the ten capabilities, backup,
  // timeout in seconds, steps, download size, the task order when set), followed by
  // "# no policy block found in agent.md: defaults applied\n" when no block was declared.
  std::string Summary() const;

 private:
  friend Result<Policy> Parse(std::string_view markdown);

  // Applies one directive (key already upper-cased, value trimmed); the error text is the
  // directive's own message, without the line prefix.
  Result<void> apply(const std::string& key, std::string_view value);
  void sortedUnknown();

  // The switches that the block set; a capability it did not mention is false.
  std::array<bool, AllCapabilities.size()> caps_{};
};

}  // namespace tidewell::policy
