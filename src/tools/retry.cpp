// Retries of passing failures, the privilege hint, and small helpers of the command tools.

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "audit/logger.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "policy/policy.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

using namespace std::chrono_literals;

// Compiled once, on the first call, and matched anywhere in the output without regard to case: "E:
// Could not get lock /var/lib/dpkg/lock-frontend" hits the first alternative. The rule table keeps
// the address of this static object, so it must live as long as the program.
const RE2& lockRe() {
  static const RE2 re(
      "(?i)could not get lock /var/lib/(dpkg|apt)|unable to acquire the dpkg frontend lock|"
      "unable to lock (the )?(administration|download) directory|waiting for cache lock|"
      "is another process using it\\?");
  return re;
}

const RE2& dnsRe() {
  static const RE2 re(
      "(?i)temporary failure in name resolution|temporary failure resolving|"
      "could not resolve host|name or service not known");
  return re;
}

const RE2& permissionDeniedRe() {
  // The optional group lets one alternative cover both "must be root" and "must be run as root".
  static const RE2 re(
      "(?i)permission denied|operation not permitted|must be (run as )?root|are you root|"
      "requires (superuser|root) privileges|superuser privileges required|only root can");
  return re;
}

// The first rule whose pattern matches the output, or -1.
int matchingRule(std::span<const TransientRule> rules, const CommandResult& r) {
  // The newline keeps the end of stderr and the start of stdout from joining into a phrase that
  // neither stream holds.
  std::string output = r.stderrText + "\n" + r.stdoutText;
  // Table order decides when several patterns match: output with both a lock message and a DNS
  // message gets the lock rule.
  for (size_t i = 0; i < rules.size(); ++i) {
    if (RE2::PartialMatch(output, *rules[i].re)) return static_cast<int>(i);
  }
  return -1;
}

// The regular-file test is needed because a directory with search permission also passes X_OK.
// stat follows links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "sudo (passwordless: true)" and the like for each escalation program on PATH; complete is
// false when ctx ended while probing.
std::vector<std::string> escalationItems(const Context& ctx, bool* complete) {
  std::vector<std::string> items;
  *complete = true;
  for (const char* program : {"sudo", "doas"}) {
    if (!lookPath(program)) continue;
    // With -n the program fails instead of prompting for a password, so exit code 0 means
    // escalation works without one.
    CommandSpec probe{.name = program, .args = {"-n", "true"}, .timeout = 5s};
    CommandResult r = RunCommand(ctx, probe);
    // A probe interrupted by ctx still adds an item, reading "passwordless: false"; the flag tells
    // the caller not to keep that answer.
    if (ctx.Done()) *complete = false;
    items.push_back(fmt::format("{} (passwordless: {})", program, r.exitCode == 0));
  }
  // Only looked up, not run, since it would need a password.
  if (lookPath("su")) items.emplace_back("su (needs the target user's password)");
  return items;
}

// spec with the secrets registered with env's logger, so that its spill files mask them.
CommandSpec withSecrets(const Env& env, const CommandSpec& spec) {
  CommandSpec out = spec;
  // A replacer already set in the spec is kept; the logger's is used only to fill a gap.
  if (!out.secrets && env.log != nullptr) out.secrets = env.log->CurrentReplacer();
  return out;
}

}  // namespace

std::span<const TransientRule> transientRules() {
  // The number of waits is also the number of retries a rule allows: three for the lock, two for
  // DNS.
  static const TransientRule rules[] = {
      {&lockRe(), "package manager lock held by another process", {5s, 15s, 30s}},
      {&dnsRe(), "temporary DNS failure", {2s, 5s}},
  };
  return rules;
}

ToolResult runWithRetry(const Context& ctx, const Env& env, std::string_view display,
                        std::string_view cwd, const CommandSpec& spec) {
  return runWithRules(ctx, env, display, cwd, spec, transientRules());
}

ToolResult runWithRules(const Context& ctx, const Env& env, std::string_view display,
                        std::string_view cwd, const CommandSpec& given,
                        std::span<const TransientRule> rules) {
  // Done once before the first run, so every retry uses the same replacer.
  CommandSpec spec = withSecrets(env, given);
  CommandResult r = RunCommand(ctx, spec);
  // Each rule has its own count. A command that first meets the lock and later a DNS failure can
  // use both budgets, at most 3 + 2 retries after the first run with the standard table.
  std::vector<size_t> attempts(rules.size(), 0);
  std::vector<std::string> notes;
  // Only a failed run is retried: a lock message in the output of a command that exited with 0 is
  // ignored. A time-out is final too, as another run could take the full limit again.
  while (r.exitCode != 0 && !r.timedOut && !ctx.Done()) {
    int rule = matchingRule(rules, r);
    if (rule < 0) break;
    const TransientRule& t = rules[static_cast<size_t>(rule)];
    size_t& count = attempts[static_cast<size_t>(rule)];
    // The rule's waits are used up, so the last failure stands; later rules are not tried.
    if (count == t.backoff.size()) break;
    // The increment goes through the reference into attempts, so the note below counts from one:
    // "retry 1/3" for the first wait of the lock rule.
    std::chrono::milliseconds wait = t.backoff[count++];
    std::string waitText = timeutil::DurationText(wait);
    notes.push_back(
        fmt::format("retry {}/{} after {}: {}", count, t.backoff.size(), waitText, t.what));
    if (env.log != nullptr) env.log->Infof("{}: {}; retrying in {}", display, t.what, waitText);
    if (!ctx.Sleep(wait).ok()) break;
    r = RunCommand(ctx, spec);
  }
  ToolResult res = commandResult(display, cwd, r);
  if (!notes.empty()) {
    res.output += "\n--- retries ---\n" + fmt::format("{}", fmt::join(notes, "\n"));
    res.audit.push_back({"retries", std::to_string(notes.size())});
  }
  // Judges the last run only; a denial in an earlier attempt that was retried adds no hint.
  if (r.exitCode != 0 && permissionDenied(r.stderrText + r.stdoutText)) {
    res.output += "\n" + escalationHint(ctx, env);
  }
  return res;
}

bool permissionDenied(std::string_view text) {
  return RE2::PartialMatch(text, permissionDeniedRe());
}

std::string escalationText(unsigned uid, unsigned euid, const std::vector<std::string>& items) {
  std::string list = items.empty() ? "none available" : fmt::format("{}", fmt::join(items, ", "));
  return fmt::format(
      "hint: permission denied and the agent is not running as root (uid={} euid={}). Privilege "
      "escalation: {}. Use it only if the policy and the task justify it; if a password is "
      "required, ask the operator with ask_secret (CLI only).",
      uid, euid, list);
}

std::vector<std::string> EscalationProbe::Items(const Context& ctx) {
  // Held during the probe as well, so a second caller waits and then takes the stored answer
  // instead of starting sudo again.
  std::lock_guard<std::mutex> lock(mu_);
  if (items_) return *items_;
  bool complete = false;
  std::vector<std::string> items = escalationItems(ctx, &complete);
  // An answer cut short by an interruption is not the machine's: ask again next time.
  if (complete) items_ = items;
  return items;
}

std::string escalationHint(const Context& ctx, const Env& env) {
  // Tested first because a process with effective uid 0 gains nothing from sudo, and no probe is
  // run for it.
  if (::geteuid() == 0) {
    return "hint: the agent already runs as root (euid=0); the denial comes from something else "
           "(read-only filesystem, SELinux/AppArmor, immutable attribute, capabilities or a "
           "container restriction).";
  }
  std::vector<std::string> items;
  if (env.escalation != nullptr) {
    items = env.escalation->Items(ctx);
  } else {
    // Nothing is cached on this path, so the flag goes unread and each call probes afresh.
    bool complete = false;
    items = escalationItems(ctx, &complete);
  }
  return escalationText(::getuid(), ::geteuid(), items);
}

std::chrono::nanoseconds resolveTimeout(const Env& env, int64_t seconds) {
  if (seconds <= 0) {
    return env.policy != nullptr ? env.policy->defaultCommandTimeout
                                 : std::chrono::nanoseconds(policy::defaultCommandTimeout);
  }
  // Compared in seconds before the conversion to nanoseconds, which a huge value would overflow.
  // For example, 9000 gives 7200 seconds, while 60 passes through.
  if (seconds >= maxCommandTimeout.count()) return maxCommandTimeout;
  return std::chrono::seconds(seconds);
}

std::string tmpDir(std::string_view root) {
  // Asked several times per command, nearly always for the one root of the session: the last
  // answer is kept per thread (normalising the path is the costly part).
  thread_local std::string lastRoot;
  thread_local std::string lastDir;
  // The empty test covers the first call on a thread: with an empty root, root equals the still
  // empty lastRoot, yet no directory has been computed. The result is not empty, since it ends in
  // ".agent/tmp".
  if (lastDir.empty() || root != lastRoot) {
    lastDir = (std::filesystem::path(root) / ".agent" / "tmp").lexically_normal().string();
    lastRoot = root;
  }
  return lastDir;
}

std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is not searched for in PATH; a relative one is
  // tested against the agent's working directory.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");  // NOLINT: read-only; nobody sets it at run time
  std::string_view search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : text::Split(search, ':')) {
    // An empty PATH element means the current directory, so "/usr/bin::/bin" tries /usr/bin, then
    // ".", then /bin. The first executable found wins.
    std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

}  // namespace tidewell::tools
