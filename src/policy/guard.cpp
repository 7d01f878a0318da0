// The Guard's checks of commands, scripts and redirections.

#include "policy/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "policy/guard_internal.h"

namespace tidewell::policy {
namespace {

// Most files one wildcard word may match before the check gives up.
constexpr size_t kMaxMatches = 100000;
// Most distinct directories one script may move through before further moves count as
// unknown places.
constexpr size_t kMaxDirs = 32;

// The risks that need one capability, with the reason given when it is off.
struct CapabilityRule {
  Risk risk;
  Capability capability;
  const char* reason;  // fmt pattern with the program name
};
constexpr CapabilityRule kCapabilityRules[] = {
    {Risk::Delete, Capability::AllowDelete, "{} deletes data and requires ALLOW_DELETE=true"},
    {Risk::Network, Capability::AllowNetwork,
     "{} uses the network and requires ALLOW_NETWORK=true"},
    {Risk::Download, Capability::AllowDownloads,
     "{} downloads files and requires ALLOW_DOWNLOADS=true"},
    {Risk::Package, Capability::AllowPackageInstall,
     "{} manages packages and requires ALLOW_PACKAGE_INSTALL=true"},
    {Risk::Service, Capability::AllowServiceRestart,
     "{} controls services and requires ALLOW_SERVICE_RESTART=true"},
    {Risk::Reboot, Capability::AllowReboot,
     "{} reboots or powers off the system and requires ALLOW_REBOOT=true"},
};

bool mentionsCdpath(std::string_view text) { return text.find("CDPATH") != text.npos; }

// The access kind of a command's path arguments: writing for "admin", "write" and "unknown",
// deleting for "delete" and "destructive", else reading.
Op accessKind(const std::vector<Risk>& risks) {
  Op kind = OpRead;
  for (Risk r : risks) {
    if (r == Risk::Delete || r == Risk::Destructive) kind = OpDelete;
    if ((r == Risk::Admin || r == Risk::Write || r == Risk::Unknown) && kind != OpDelete) {
      kind = OpWrite;
    }
  }
  return kind;
}

bool hasRisk(const Classification& c, Risk risk) {
  return std::find(c.risks.begin(), c.risks.end(), risk) != c.risks.end();
}

bool isDevTarget(std::string_view t) {
  if (t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr" || t == "/dev/tty") return true;
  // Only a descriptor itself: /dev/fd/3/x would reach into whatever descriptor 3 opened.
  std::string_view fd = text::HasPrefix(t, "/dev/fd/") ? t.substr(8) : std::string_view();
  return !fd.empty() && fd.find_first_not_of("0123456789") == fd.npos;
}

// One command of a script after the expansions bash performs on its words. Most commands need
// none: they are then read in place.
struct Prepared {
  const ShellCommand* source = nullptr;
  bool argvExpanded = false;
  bool targetsExpanded = false;
  std::vector<std::string> ownArgv;
  std::vector<Redirect> ownRedirects;
  std::string tooMany;  // a word with more expansions than can be checked

  const std::vector<std::string>& words() const {
    return argvExpanded ? ownArgv : source->argv;
  }
  const std::vector<Redirect>& redirects() const {
    return targetsExpanded ? ownRedirects : source->redirects;
  }
};

bool needsExpansion(std::string_view w) {
  return w.find('~') != w.npos || (w.find('{') != w.npos && w.find('}') != w.npos);
}

// Appends the brace and tilde expansions of word; false when it has too many.
bool expandWord(std::string_view word, std::vector<std::string>& out) {
  size_t first = out.size();
  if (!expandBraces(word, out)) return false;
  for (size_t i = first; i < out.size(); ++i) {
    if (out[i].find('~') != std::string::npos) out[i] = expandTilde(out[i]);
  }
  return true;
}

Prepared prepare(const ShellCommand& cmd) {
  Prepared p;
  p.source = &cmd;
  bool argvChanges = std::any_of(cmd.argv.begin(), cmd.argv.end(),
                                 [](const std::string& w) { return needsExpansion(w); });
  bool targetsChange = std::any_of(cmd.redirects.begin(), cmd.redirects.end(),
                                   [](const Redirect& r) { return needsExpansion(r.target); });
  if (argvChanges) {
    for (const std::string& word : cmd.argv) {
      if (!expandWord(word, p.ownArgv) && p.tooMany.empty()) p.tooMany = word;
    }
    p.argvExpanded = true;
  }
  if (targetsChange) {
    std::vector<std::string> targets;
    for (const Redirect& r : cmd.redirects) {
      targets.clear();
      if (!expandWord(r.target, targets) && p.tooMany.empty()) p.tooMany = r.target;
      for (std::string& t : targets) p.ownRedirects.push_back(Redirect{r.op, std::move(t)});
    }
    p.targetsExpanded = true;
  }
  return p;
}

// The words of a check above which it gives up: every word may cost file-system look-ups.
constexpr size_t kMaxWords = 50000;

size_t wordCount(const std::vector<Prepared>& prepared) {
  size_t n = 0;
  for (const Prepared& p : prepared) n += p.words().size() + p.redirects().size();
  return n;
}

// The target of cd or pushd: the first argument that is not an option ("-" included; the word
// after "--" whatever it is); nullopt without one.
std::optional<std::string_view> cdTarget(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") return i + 1 < argv.size() ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
    if (a == "-" || !text::HasPrefix(a, "-")) return a;
  }
  return std::nullopt;
}

// True when bash would look the cd target up along CDPATH.
bool subjectToCdpath(std::string_view t) {
  return !(t == "." || t == ".." || text::HasPrefix(t, "/") || text::HasPrefix(t, "./") ||
           text::HasPrefix(t, "../"));
}

// The places a script may be in: the current directory as the text order gives it first, then
// every earlier one (a cd may fail, or run in a subshell or a pipeline, and leave bash where it
// was).
struct History {
  std::vector<Dir> dirs;

  void enter(Dir d) {
    auto same = [&](const Dir& x) { return x.path == d.path; };
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), same), dirs.end());
    dirs.insert(dirs.begin(), std::move(d));
  }
};

const Dir kUnknownDir{"/", "/"};

}  // namespace

Error NewDenied(std::string reason) {
  std::string message = "denied by policy: " + reason;
  return Error::Make(ErrorKind::PolicyDenied, std::move(message))
      .With(DeniedError{std::move(reason)});
}

bool IsDenied(const Error& err) { return err.Find<DeniedError>() != nullptr; }

// The walk over the commands of a check. Holds what one check learns on the way: whether the
// script may set CDPATH, and whether the words being checked came from a shell.
class Guard::Checker {
 public:
  explicit Checker(const Guard& g) : g_(g), cdpath_(g.inheritedCdpath_) {}

  void noteText(std::string_view text) { cdpath_ = cdpath_ || mentionsCdpath(text); }

  Result<void> classification(const Dir& cwd, const Classification& c);
  // Expands, classifies and checks the commands of a parsed script.
  Result<void> script(const ShellScript& s, const Dir& cwd);
  Result<void> commands(const std::vector<Prepared>& prepared,
                        const std::vector<Classification>& classified, const Dir& cwd);

 private:
  bool guarded() const { return g_.policy_.mode == Mode::Guarded; }
  Result<void> risk(Risk r, const Dir& cwd, const Classification& c);
  bool allInsideProject(const Dir& cwd, const Classification& c);
  Result<void> argPaths(const Dir& cwd, const Classification& c);
  Result<void> wildcardMatches(Op kind, std::string_view word, const Dir& cwd);
  Result<void> redirects(const std::vector<Redirect>& rs, const Dir& cwd);
  Result<void> command(const Prepared& p, const Classification& c, const Dir& cwd);
  Result<void> moveDir(const std::vector<std::string>& argv, History& h);
  Dir cdDestination(std::string_view target, bool pushd, const Dir& current);
  // Guard::realOf and Guard::CheckPath, remembering each location for the rest of the check
  // (scripts name the same paths again and again).
  const std::string& real(std::string_view word, const Dir& dir, bool followLast);
  // Guard::realOf and RealPath over the links met so far.
  std::string realOf(std::string_view word, const Dir& dir, bool followLast);
  std::string realPath(std::string_view abs) {
    if (abs.empty() || abs.front() != '/') return RealPath(abs, true);
    return resolveReal("/", abs, true, &links_);
  }
  Result<void> checkPath(Op kind, std::string_view word, const Dir& dir);

  const Guard& g_;
  bool cdpath_;
  bool shell_ = false;
  std::unordered_map<std::string, std::string> realCache_;
  LinkCache links_;
  std::string key_;
  // Buffers of argPaths and allInsideProject, which never run inside one another.
  std::vector<std::string_view> named_;
  std::vector<std::string_view> allArgs_;
};

const std::string& Guard::Checker::real(std::string_view word, const Dir& dir, bool followLast) {
  key_.assign(1, followLast ? '1' : '0');
  if (!word.empty() && (word.front() == '/' || word.front() == '~')) {
    key_.append(word);
  } else {
    key_.append(dir.real).append("/").append(word);
  }
  auto found = realCache_.find(key_);
  if (found != realCache_.end()) return found->second;
  return realCache_.emplace(key_, realOf(word, dir, followLast)).first->second;
}

std::string Guard::Checker::realOf(std::string_view word, const Dir& dir, bool followLast) {
  if (!g_.home_.empty() && (word == "~" || text::HasPrefix(word, "~/"))) {
    return resolveReal("/", g_.home_ + std::string(word.substr(1)), followLast, &links_);
  }
  return resolveReal(dir.real, word, followLast, &links_);
}

Result<void> Guard::Checker::checkPath(Op kind, std::string_view word, const Dir& dir) {
  return g_.checkResolved(kind, word, dir.path, real(word, dir, kind != OpDelete));
}

Result<void> Guard::Checker::risk(Risk r, const Dir& cwd, const Classification& c) {
  const Policy& p = g_.policy_;
  switch (r) {
    case Risk::ReadOnly:
      return {};
    case Risk::Write:
      if (!guarded() || allInsideProject(cwd, c)) return {};
      return NewDenied(fmt::format(
          "guarded mode: {} modifies files outside PROJECT_ROOT (or its targets are unknown); "
          "use the file tools or privileged mode",
          c.program));
    case Risk::Admin:
      if (!guarded()) return {};
      return NewDenied(fmt::format(
          "guarded mode: {} changes system configuration and requires EXECUTION_MODE=privileged",
          c.program));
    case Risk::Unknown:
      if (!guarded()) return {};
      return NewDenied(fmt::format("guarded mode: {} is not a known read-only command", c.program));
    case Risk::Destructive:
      if (p.mode == Mode::Unrestricted) return {};
      return NewDenied(fmt::format(
          "{} is potentially destructive and requires EXECUTION_MODE=unrestricted", c.program));
    default:
      break;
  }
  for (const CapabilityRule& rule : kCapabilityRules) {
    if (rule.risk != r) continue;
    if (p.Allows(rule.capability)) return {};
    return NewDenied(fmt::format(fmt::runtime(rule.reason), c.program));
  }
  return NewDenied(fmt::format("guarded mode: {} is not a known read-only command", c.program));
}

bool Guard::Checker::allInsideProject(const Dir& cwd, const Classification& c) {
  if (!g_.Inside(cwd.real)) return false;
  std::span<const std::string> args(c.argv.begin() + (c.argv.empty() ? 0 : 1), c.argv.end());
  pathArgs(args, true, allArgs_);
  for (std::string_view a : allArgs_) {
    if (a.find_first_of("$`*?") != a.npos) return false;
    if (!g_.Inside(real(a, cwd, true))) return false;
  }
  return true;
}

Result<void> Guard::Checker::wildcardMatches(Op kind, std::string_view word, const Dir& cwd) {
  std::string pattern;
  if (text::HasPrefix(word, "/")) {
    pattern = std::string(word);
  } else if (!g_.home_.empty() && text::HasPrefix(word, "~/")) {
    pattern = g_.home_ + std::string(word.substr(1));
  } else {
    pattern = (cwd.real == "/" ? std::string() : cwd.real) + "/" + std::string(word);
  }
  std::optional<std::vector<std::string>> matches = globMatches(pattern, kMaxMatches);
  if (!matches) {
    return NewDenied(
        fmt::format("shell word {} matches too many files to check", text::Quote(word)));
  }
  for (const std::string& m : *matches) TIDEWELL_TRY(checkPath(kind, m, cwd));
  return {};
}

Result<void> Guard::Checker::argPaths(const Dir& cwd, const Classification& c) {
  if (c.argv.size() < 2) return {};
  Op kind = accessKind(c.risks);
  std::span<const std::string> args(c.argv.begin() + 1, c.argv.end());
  pathArgs(args, c.allArgsArePaths, named_);
  for (std::string_view a : named_) TIDEWELL_TRY(checkPath(kind, a, cwd));
  pathArgs(args, true, allArgs_);
  for (std::string_view a : allArgs_) {
    const std::string& where = real(a, cwd, kind != OpDelete);
    if (std::optional<std::string_view> why =
            protectedReason(where, kind, g_.realRoot_, g_.agentFile_)) {
      return NewDenied(fmt::format("{}: {}", a, *why));
    }
    // A plain name that leads out of the working directory through ".." or a symbolic link
    // names a path as surely as one written with a leading "/".
    if (!isWithin(where, cwd.real)) TIDEWELL_TRY(checkPath(kind, a, cwd));
    if (shell_ && hasWildcard(a) && !isComputed(a)) TIDEWELL_TRY(wildcardMatches(kind, a, cwd));
  }
  return {};
}

Result<void> Guard::Checker::redirects(const std::vector<Redirect>& rs, const Dir& cwd) {
  for (const Redirect& r : rs) {
    if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") continue;
    if (text::HasSuffix(r.op, "&") && (r.target == "-" || text::IsDigits(r.target))) continue;
    if (isDevTarget(r.target)) continue;
    if (isComputed(r.target)) {
      if (!guarded()) continue;
      return NewDenied(
          fmt::format("guarded mode: redirection target {} is dynamic", text::Quote(r.target)));
    }
    Op kind = r.Writes() ? OpWrite : OpRead;
    TIDEWELL_TRY(checkPath(kind, r.target, cwd));
    if (hasWildcard(r.target)) TIDEWELL_TRY(wildcardMatches(kind, r.target, cwd));
  }
  return {};
}

Result<void> Guard::Checker::classification(const Dir& cwd, const Classification& c) {
  for (Risk r : c.risks) TIDEWELL_TRY(risk(r, cwd, c));
  TIDEWELL_TRY(argPaths(cwd, c));
  if (c.script != nullptr) {
    if (!c.script->opaque.empty() && guarded()) {
      return NewDenied(fmt::format("guarded mode: nested shell script not analyzable ({})",
                                   text::Join(c.script->opaque, ", ")));
    }
    return script(*c.script, cwd);
  }
  for (const Classification& n : c.nested) TIDEWELL_TRY(classification(cwd, n));
  return {};
}

Result<void> Guard::Checker::script(const ShellScript& s, const Dir& cwd) {
  std::vector<Prepared> prepared;
  std::vector<Classification> classified;
  prepared.reserve(s.commands.size());
  classified.reserve(s.commands.size());
  for (const ShellCommand& cmd : s.commands) {
    prepared.push_back(prepare(cmd));
    classified.push_back(Classify(prepared.back().words()));
  }
  return commands(prepared, classified, cwd);
}

Result<void> Guard::Checker::command(const Prepared& p, const Classification& c, const Dir& cwd) {
  TIDEWELL_TRY(classification(cwd, c));
  TIDEWELL_TRY(redirects(p.redirects(), cwd));
  // "function name { body" on one line reaches us as the command name with the body's first
  // command as its arguments; that command runs when the function is called.
  const std::vector<std::string>& argv = p.words();
  if (argv.size() > 2 && argv[1] == "{" && hasRisk(c, Risk::Unknown)) {
    std::vector<std::string> body(argv.begin() + 2, argv.end());
    TIDEWELL_TRY(classification(cwd, Classify(body)));
  }
  return {};
}

Result<void> Guard::Checker::commands(const std::vector<Prepared>& prepared,
                                      const std::vector<Classification>& classified,
                                      const Dir& cwd) {
  if (wordCount(prepared) > kMaxWords) {
    return NewDenied(fmt::format("shell script has too many words to check (more than {})",
                                 kMaxWords));
  }
  bool wasShell = std::exchange(shell_, true);
  History h{{cwd}};
  Result<void> status;
  for (size_t i = 0; i < prepared.size() && status.ok(); ++i) {
    const Prepared& p = prepared[i];
    for (const std::string& w : p.words()) noteText(w);
    if (!p.tooMany.empty()) {
      status = NewDenied(
          fmt::format("shell word {} expands to too many words to check", text::Quote(p.tooMany)));
      break;
    }
    // A cd is taken from the current directory only: checking "cd .." from every earlier
    // place would refuse the everyday "cd sub && make && cd ..".
    bool isCd = !p.words().empty() && (p.words()[0] == "cd" || p.words()[0] == "pushd");
    size_t places = isCd ? 1 : h.dirs.size();
    for (size_t k = 0; k < places && status.ok(); ++k) {
      status = command(p, classified[i], h.dirs[k]);
    }
    if (status.ok() && isCd) status = moveDir(p.words(), h);
  }
  shell_ = wasShell;
  return status;
}

Dir Guard::Checker::cdDestination(std::string_view target, bool pushd, const Dir& current) {
  if (target == "-" || isComputed(target) || hasWildcard(target)) return kUnknownDir;
  if (pushd && (target.front() == '+' || target.front() == '-')) return kUnknownDir;
  if (cdpath_ && subjectToCdpath(target)) return kUnknownDir;
  std::string path = g_.Resolve(target, current.path);
  std::string physical = realOf(target, current, true);
  // bash's cd is logical (link/.. is the directory holding link) unless -P is given; where the
  // two readings differ the destination cannot be known.
  if (physical != realPath(path)) return kUnknownDir;
  return Dir{std::move(path), std::move(physical)};
}

Result<void> Guard::Checker::moveDir(const std::vector<std::string>& argv, History& h) {
  std::optional<std::string_view> target = cdTarget(argv);
  Dir next;
  if (h.dirs.size() >= kMaxDirs) {
    next = kUnknownDir;
  } else if (!target || target->empty()) {
    next = g_.home_.empty() ? kUnknownDir : Dir{g_.home_, realPath(g_.home_)};
  } else {
    next = cdDestination(*target, argv[0] == "pushd", h.dirs.front());
  }
  // Like the starting directory, every directory the script moves to must be readable.
  TIDEWELL_TRY(g_.checkResolved(OpRead, next.path, "", next.real));
  h.enter(std::move(next));
  return {};
}

Result<void> Guard::CheckCapability(std::string_view what,
                                    std::initializer_list<Capability> caps) const {
  for (Capability c : caps) {
    if (policy_.Allows(c)) continue;
    return NewDenied(fmt::format("{} requires {}=true", what, CapabilityName(c)));
  }
  return {};
}

Verdict Guard::CheckArgv(const std::vector<std::string>& argv, std::string_view cwd) const {
  if (argv.empty() || argv.front().empty()) return {Classification{}, Error::Msg("empty command")};
  if (argv.size() > kMaxWords) {
    return {Classification{},
            NewDenied(fmt::format("command has too many words to check (more than {})", kMaxWords))};
  }
  std::string dir = Resolve(cwd, "");
  Dir d{dir, RealPath(dir, true)};
  Result<void> readable = checkResolved(OpRead, d.path, "", d.real);
  if (!readable.ok()) return {Classification{}, std::move(readable)};
  Classification c = Classify(argv);
  Checker checker(*this);
  for (const std::string& a : argv) checker.noteText(a);
  Result<void> status = checker.classification(d, c);
  return {std::move(c), std::move(status)};
}

Verdict Guard::CheckScript(std::string_view script, std::string_view cwd) const {
  std::string dir = Resolve(cwd, "");
  Dir d{dir, RealPath(dir, true)};
  Result<void> readable = checkResolved(OpRead, d.path, "", d.real);
  if (!readable.ok()) return {Classification{}, std::move(readable)};
  auto parsed = std::make_shared<ShellScript>(ParseShell(script));
  std::vector<Prepared> prepared;
  Classification c;
  c.program = "shell";
  c.risks = {parsed->opaque.empty() ? Risk::ReadOnly : Risk::Unknown};
  prepared.reserve(parsed->commands.size());
  c.nested.reserve(parsed->commands.size());
  for (const ShellCommand& cmd : parsed->commands) {
    prepared.push_back(prepare(cmd));
    c.nested.push_back(Classify(prepared.back().words()));
  }
  c.script = parsed;
  if (!parsed->opaque.empty() && policy_.mode == Mode::Guarded) {
    return {std::move(c),
            NewDenied(fmt::format(
                "guarded mode: shell construct not analyzable ({}); use the exec tool or a "
                "simpler expression",
                text::Join(parsed->opaque, ", ")))};
  }
  Checker checker(*this);
  checker.noteText(script);
  Result<void> status = checker.commands(prepared, c.nested, d);
  return {std::move(c), std::move(status)};
}

ToolCheck Guard::CheckExecCall(std::string_view command, const std::vector<std::string>& args,
                               std::string_view cwd) const {
  ToolCheck t;
  if (text::TrimSpace(command).empty()) {
    t.verdict.status = Error::Msg("command is required");
    return t;
  }
  t.cwd = Resolve(cwd, "");
  t.argv.reserve(args.size() + 1);
  t.argv.emplace_back(command);
  t.argv.insert(t.argv.end(), args.begin(), args.end());
  t.verdict = CheckArgv(t.argv, t.cwd);
  return t;
}

ToolCheck Guard::CheckShellCall(std::string_view script, std::string_view cwd) const {
  ToolCheck t;
  if (text::TrimSpace(script).empty()) {
    t.verdict.status = Error::Msg("script is required");
    return t;
  }
  t.cwd = Resolve(cwd, "");
  t.verdict = CheckScript(script, t.cwd);
  return t;
}

}  // namespace tidewell::policy
