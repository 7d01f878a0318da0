// The Guard's checks of commands, scripts and redirections.

#include "policy/guard.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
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

// The words of a test command ("[ ... ]" or "test ...", the builtin named as such) that it
// never takes as a file: the "]" that closes "[", and every word of a comparison of two strings
// or numbers ("$1" = configure, "$#" -gt 1): with three words whose middle one is such an
// operator, bash compares them and opens nothing. A word bash matches against files may become
// several, which changes the form, so a command with one keeps every word.
bool testNonFile(const std::vector<std::string>& argv, const ShellCommand* words,
                 std::string_view arg) {
  if (argv.empty() || (argv[0] != "[" && argv[0] != "test")) return false;
  size_t end = argv.size();
  if (argv[0] == "[") {
    if (argv.back() != "]") return false;
    if (arg.data() == argv.back().data()) return true;
    --end;
  }
  if (end != 4 || words == nullptr) return false;
  static constexpr std::string_view kComparisons[] = {"=",   "==",  "!=",  "<",   ">",  "-eq",
                                                      "-ne", "-lt", "-le", "-gt", "-ge"};
  if (std::find(std::begin(kComparisons), std::end(kComparisons), argv[2]) ==
      std::end(kComparisons)) {
    return false;
  }
  for (size_t k = 1; k < end; ++k) {
    if (words->Globbed(k)) return false;
  }
  return arg.data() == argv[1].data() || arg.data() == argv[2].data() ||
         arg.data() == argv[3].data();
}

// Whether arg, one of the words of argv as parsed into words, holds an expansion the parser saw
// (unquoted or in double quotes: a "$" in single quotes is a literal).
bool computedWord(const std::vector<std::string>& argv, const ShellCommand& words,
                  std::string_view arg) {
  if (!isComputed(arg)) return false;
  for (size_t k = 0; k < argv.size(); ++k) {
    if (arg.data() == argv[k].data()) return words.Computed(k);
  }
  return false;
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

  const std::vector<std::string>& words() const { return argvExpanded ? ownArgv : source->argv; }
  const std::vector<Redirect>& redirects() const {
    return targetsExpanded ? ownRedirects : source->redirects;
  }
};

bool needsExpansion(std::string_view w) {
  // This runs for every word of every command; most words are short and hold neither a "~"
  // that can be expanded nor a "}". A "~" is expanded only at the start of the word or, in an
  // option, after "=" (expandTilde): elsewhere, as in the version 1.2-3~ that maintainer
  // scripts compare with, it is an ordinary character. Brace expansion needs a "}" and a "{"
  // that is not right after "$", which starts a parameter expansion ("${v}" stays as it is).
  if (w.empty()) return false;
  if (w[0] == '~' || (w[0] == '-' && w.find("=~") != w.npos)) return true;
  if (w.find('}') == w.npos) return false;
  for (size_t k = w.find('{'); k != w.npos; k = w.find('{', k + 1)) {
    if (k == 0 || w[k - 1] != '$') return true;
  }
  return false;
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
    // Words that expand to themselves ("{print $1}") keep the parser's facts about each word.
    p.argvExpanded = !p.tooMany.empty() || p.ownArgv != cmd.argv;
    if (!p.argvExpanded) p.ownArgv.clear();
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

// The words of a check times the directories each may be checked in, above which it gives up:
// a script that moves through many places and then names many files would otherwise cost
// their product in look-ups and memory.
constexpr size_t kMaxWordChecks = 100000;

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
    if (a == "--")
      return i + 1 < argv.size() ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
    if (a == "-" || !text::HasPrefix(a, "-")) return a;
  }
  return std::nullopt;
}

bool movesDir(const std::vector<std::string>& argv) {
  return !argv.empty() && (argv[0] == "cd" || argv[0] == "pushd" || argv[0] == "popd");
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

  void noteText(std::string_view text) {
    subscriptCommand_ = subscriptCommand_ || hidesSubscriptCommand(text);
    // Every text looked for holds one of these letters; most words hold none.
    static constexpr std::array<bool, 256> kLetters = [] {
      std::array<bool, 256> t{};
      t['P'] = t['H'] = t['g'] = t['$'] = true;
      return t;
    }();
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return kLetters[static_cast<unsigned char>(c)]; })) {
      return;
    }
    cdpath_ = cdpath_ || mentionsCdpath(text);
    if (lookupChanged_.empty()) {
      if (std::optional<std::string_view> v = changedLookupVariable(text)) lookupChanged_ = *v;
    }
    skipDots_ = skipDots_ && text.find("globskipdots") == text.npos;
    if (text.find("${") != text.npos) expansionAssignments(text, setNames_);
  }
  // The variables that assignment words of a parsed script set, to be judged at the end.
  void noteAssigned(const ShellScript& s) {
    setNames_.insert(setNames_.end(), s.assigned.begin(), s.assigned.end());
  }
  // What can only be judged once every command is known: in guarded mode, a script that may
  // change PATH or HOME, or that sets a variable that can change what a program does, is
  // refused.
  Result<void> shellState();

  Result<void> classification(const Dir& cwd, const Classification& c);
  // Expands, classifies and checks the commands of a parsed script.
  Result<void> script(const ShellScript& s, const Dir& cwd);
  // Classifies each command when its turn comes (into classified, in order) and checks it;
  // stops at the first denial, so that a refused script costs no more than its refused part.
  Result<void> commands(const std::vector<Prepared>& prepared,
                        std::vector<Classification>& classified, const Dir& cwd);

 private:
  bool guarded() const { return g_.policy_.mode == Mode::Guarded; }
  Result<void> risk(Risk r, const Dir& cwd, const Classification& c);
  bool allInsideProject(const Dir& cwd, const Classification& c);
  Result<void> argPaths(const Dir& cwd, const Classification& c);
  // Where copies, links, archives, patches and git write beyond the words given.
  Result<void> landing(const Dir& cwd, const Classification& c);
  Result<void> copies(const Dir& cwd, const Classification& c, const CopyTargets& t);
  Result<void> wildcardMatches(Op kind, std::string_view word, const Dir& cwd);
  Result<void> redirects(const std::vector<Redirect>& rs, const Dir& cwd);
  Result<void> command(const Prepared& p, const Classification& c, const Dir& cwd);
  // Where cd, pushd or popd (argv) run in from goes; known is the number of places met so far.
  Dir destination(const std::vector<std::string>& argv, const Dir& from, size_t known);
  Result<void> enterDir(Dir next, History& h);
  // Checks, in each of places, the commands of the body of function id, as a call runs them
  // (the calls it makes of the functions defined included).
  Result<void> body(const std::vector<Prepared>& prepared,
                    const std::vector<Classification>& classified, unsigned id,
                    const std::vector<Dir>& places,
                    const std::unordered_map<std::string, unsigned>& defined, int depth);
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
  bool systemProgram(std::string_view word, const Dir& cwd);
  // Nothing when every capability that a command may need is on, else the denial naming the
  // first one that is off.
  Result<void> uncheckable(const std::string& what,
                           std::string_view why = "it is computed when the script runs");

  bool cdpath_;
  bool shell_ = false;
  // The words of the command being checked that bash matches against files, and the vector
  // they describe (ShellCommand::globbed); null when not known.
  bool mayGlob(const Classification& c, std::string_view arg) const;
  // Whether an argument of c may hold text known only at run time (an unquoted or double-quoted
  // expansion; a "$" in single quotes is a literal).
  bool mayBeComputed(const Classification& c, std::string_view arg) const;
  const ShellCommand* globbed_ = nullptr;
  const std::vector<std::string>* globArgv_ = nullptr;
  bool metadata_ = false;      // the command being checked reads only metadata
  bool skipDots_ = true;       // bash's globskipdots: ".*" does not match "." and ".."
  std::string lookupChanged_;  // PATH or HOME when the text may change it
  // An array subscript in the text may run a command that the parser did not see.
  bool subscriptCommand_ = false;
  std::vector<std::string> setNames_;
  std::unordered_map<std::string, bool> programs_;
  // The actions of the traps that the script being checked sets, by their text.
  std::unordered_map<std::string, std::shared_ptr<const ShellScript>>
      traps_;  // systemProgram, by directory and word
  size_t wordChecks_ = 0;
  int evalDepth_ = 0;  // eval inside eval  // words checked so far, once for each directory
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
    return resolveReal("/", g_.home_ + std::string(word.substr(1)), followLast, &links_, dir.real);
  }
  return resolveReal(dir.real, word, followLast, &links_, dir.real);
}

Result<void> Guard::Checker::checkPath(Op kind, std::string_view word, const Dir& dir) {
  const std::string& where = real(word, dir, kind != OpDelete);
  // The files protected from reading lie in the project root: their metadata may be read.
  if (metadata_ && kind == OpRead && protectedReason(where, kind, g_.realRoot_, g_.agentFile_)) {
    return {};
  }
  return g_.checkResolved(kind, word, dir.path, where);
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
  pathArgs(args, true, allArgs_, takesUrls(c.program));
  bool sinks = writesDevSinks(c.program);
  for (std::string_view a : allArgs_) {
    if (sinks && isDevTarget(a)) continue;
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
  for (const std::string& m : *matches) {
    std::string_view last = baseOf(m);
    if (skipDots_ && (last == "." || last == "..")) continue;  // bash never gives these
    TIDEWELL_TRY(checkPath(kind, m, cwd));
  }
  return {};
}

Result<void> Guard::Checker::argPaths(const Dir& cwd, const Classification& c) {
  if (c.argv.size() < 2) return {};
  Op kind = accessKind(c.risks);
  std::span<const std::string> args(c.argv.begin() + 1, c.argv.end());
  // /dev/null given to tee or tar as the file to write: nothing is written anywhere.
  bool sinks = kind == OpWrite && writesDevSinks(c.program);
  bool urls = takesUrls(c.program);
  pathArgs(args, c.allArgsArePaths, named_, urls);
  for (std::string_view a : named_) {
    if (sinks && isDevTarget(a)) continue;
    TIDEWELL_TRY(checkPath(kind, a, cwd));
  }
  pathArgs(args, true, allArgs_, urls);
  // Which words bash matches against files is known for the command's own words as parsed.
  const ShellCommand* words = globbed_ != nullptr && &c.argv == globArgv_ ? globbed_ : nullptr;
  for (std::string_view a : allArgs_) {
    if (sinks && isDevTarget(a)) continue;
    // A plain name that a test compares names no file; a path (looksLikePath) was checked
    // above as any other. Nor does the text of a name that bash computes when the script runs
    // ("$1", "${file}"): the program gets its value, never the name as written.
    if (a.find('/') == a.npos && a != "." && a != ".." &&
        (testNonFile(c.argv, words, a) || (words != nullptr && computedWord(c.argv, *words, a)))) {
      continue;
    }
    const std::string& where = real(a, cwd, kind != OpDelete);
    std::optional<std::string_view> why = protectedReason(where, kind, g_.realRoot_, g_.agentFile_);
    if (why && !(metadata_ && kind == OpRead)) {
      return NewDenied(fmt::format("{}: {}", a, *why));
    }
    // A plain name that leads out of the working directory through ".." or a symbolic link
    // names a path as surely as one written with a leading "/".
    if (!isWithin(where, cwd.real)) TIDEWELL_TRY(checkPath(kind, a, cwd));
    if (shell_ && hasWildcard(a) && !isComputed(a) && mayGlob(c, a)) {
      TIDEWELL_TRY(wildcardMatches(kind, a, cwd));
    }
  }
  return {};
}

Result<void> Guard::Checker::redirects(const std::vector<Redirect>& rs, const Dir& cwd) {
  for (const Redirect& r : rs) {
    if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") continue;
    if (text::HasSuffix(r.op, "&") && (r.target == "-" || text::IsDigits(r.target))) continue;
    if (isDevTarget(r.target)) continue;
    // bash itself opens a connection for /dev/tcp/HOST/PORT and /dev/udp/HOST/PORT.
    if (std::string clean = CleanPath(r.target);
        text::HasPrefix(clean, "/dev/tcp/") || text::HasPrefix(clean, "/dev/udp/")) {
      if (g_.policy_.Allows(Capability::AllowNetwork)) continue;
      return NewDenied(fmt::format(
          "the redirection to {} opens a network connection and requires ALLOW_NETWORK=true",
          r.target));
    }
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
  if (!hasRisk(c, Risk::Unknown) && evaluatesSubscriptCommands(c.argv)) {
    Classification unknown;
    unknown.program = c.program;
    unknown.argv = c.argv;
    unknown.risks = {Risk::Unknown};
    return classification(cwd, unknown);
  }
  if (hasRisk(c, Risk::Unknown) && c.nested.empty() && c.script == nullptr) {
    if (harmlessBuiltin(c.argv)) {
      Classification builtin;
      builtin.program = c.program;
      builtin.argv = c.argv;
      builtin.risks = {Risk::ReadOnly};
      return classification(cwd, builtin);
    }
    // The action of a trap runs later, wherever the script is then: it is checked once every
    // place the script may reach is known.
    if (std::optional<std::string_view> action = trapAction(c.argv)) {
      auto& parsed = traps_[std::string(*action)];
      if (parsed == nullptr) parsed = std::make_shared<ShellScript>(ParseShell(*action));
      return {};
    }
  }
  for (Risk r : c.risks) TIDEWELL_TRY(risk(r, cwd, c));
  metadata_ = c.risks.size() == 1 && c.risks[0] == Risk::ReadOnly && c.nested.empty() &&
              c.script == nullptr && metadataOnly(c.argv);
  Result<void> paths = argPaths(cwd, c);
  metadata_ = false;
  TIDEWELL_TRY(std::move(paths));
  TIDEWELL_TRY(landing(cwd, c));
  // A computed word may name any file, those that may not be read included: guarded mode does
  // not let a command open files it cannot name (listing metadata is not opening).
  if (guarded() && c.argv.size() > 1 && !metadataOnly(c.argv) && !opensNoArgumentFiles(c.program) &&
      c.script == nullptr) {
    std::span<const std::string> args(c.argv.begin() + 1, c.argv.end());
    pathArgs(args, true, allArgs_, takesUrls(c.program));
    for (std::string_view a : allArgs_) {
      if (!mayBeComputed(c, a)) continue;
      return NewDenied(fmt::format(
          "guarded mode: {} is computed when the script runs, so the files {} opens cannot be "
          "checked",
          text::Quote(a), c.program));
    }
  }
  // A program named by a path is the one its name says only when the path leads to the
  // system's program of that name; any other file is a program nobody has classified.
  if (!c.argv.empty() && c.argv[0].find('/') != std::string::npos &&
      !systemProgram(c.argv[0], cwd)) {
    Classification unknown;
    unknown.program = c.program;
    unknown.argv = c.argv;
    unknown.allArgsArePaths = c.allArgsArePaths;
    unknown.risks = {Risk::Unknown};
    TIDEWELL_TRY(risk(Risk::Unknown, cwd, unknown));
    return argPaths(cwd, unknown);
  }
  // Outside guarded mode (which refuses both as unknown) a command computed when the script
  // runs cannot be checked: it is refused unless every capability a command may need is on.
  // eval of literal words is the script those words make.
  if (!guarded() && !c.argv.empty()) {
    if (isComputed(c.argv[0])) {
      TIDEWELL_TRY(uncheckable(fmt::format("the command {}", text::Quote(c.argv[0]))));
    }
    if (c.program == "eval" && c.script == nullptr && c.argv.size() > 1) {
      std::string words;
      for (size_t i = 1; i < c.argv.size(); ++i) {
        if (i > 1) words += ' ';
        words += c.argv[i];
      }
      if (isComputed(words)) {
        TIDEWELL_TRY(uncheckable(fmt::format("eval of {}", text::Quote(words))));
      } else if (evalDepth_ >= maxShellDepth) {
        TIDEWELL_TRY(
            uncheckable(fmt::format("eval of {}", text::Quote(words)), "it is nested too deep"));
      } else {
        ShellScript evaluated = ParseShell(words);
        noteText(words);
        noteAssigned(evaluated);
        ++evalDepth_;
        Result<void> inner = script(evaluated, cwd);
        --evalDepth_;
        TIDEWELL_TRY(std::move(inner));
      }
    }
  }
  for (std::string_view name : builtinAssignments(c.argv)) setNames_.emplace_back(name);
  if (changesHashedPrograms(c.argv)) lookupChanged_ = "the programs that names run (hash -p)";
  if (c.script != nullptr) {
    if (!c.script->opaque.empty() && guarded()) {
      return NewDenied(fmt::format("guarded mode: nested shell script not analyzable ({})",
                                   text::Join(c.script->opaque, ", ")));
    }
    // sh is dash here: the script was read with bash's grammar, which is sound for dash only
    // where the two read it alike.
    std::string_view shell = c.argv.empty() ? std::string_view() : baseOf(c.argv[0]);
    if (shell == "sh" || shell == "dash") {
      for (size_t i = 1; i < c.argv.size(); ++i) {
        std::optional<std::string_view> construct = bashOnlyConstruct(c.argv[i]);
        if (!construct) continue;
        std::string what = fmt::format("{} with {}", shell, text::Quote(*construct));
        if (guarded()) {
          return NewDenied(fmt::format(
              "guarded mode: nested shell script not analyzable ({} reads {} differently from "
              "bash)",
              shell, text::Quote(*construct)));
        }
        TIDEWELL_TRY(uncheckable(what, "dash reads it differently from bash"));
        break;
      }
    }
    noteAssigned(*c.script);
    return script(*c.script, cwd);
  }
  for (const Classification& n : c.nested) TIDEWELL_TRY(classification(cwd, n));
  return {};
}

Result<void> Guard::Checker::landing(const Dir& cwd, const Classification& c) {
  // A repository the agent may have written can make any git command run a program of its own.
  auto repository = [&]() -> Result<void> {
    if (c.program != "git" || !guarded() || c.argv.size() < 2) return {};
    if (std::optional<std::string> runs = gitRepositoryRuns(cwd.real, g_.realRoot_)) {
      return NewDenied(
          fmt::format("guarded mode: git would run what the repository names ({})", *runs));
    }
    return {};
  };
  if (c.argv.size() < 2 || c.risks.empty() || c.risks == std::vector<Risk>{Risk::ReadOnly}) {
    return repository();
  }
  if (std::optional<CopyTargets> t = copyTargets(c.argv)) TIDEWELL_TRY(copies(cwd, c, *t));
  if (std::optional<std::vector<std::string_view>> dirs = extractionDirs(c.argv)) {
    for (std::string_view d : *dirs) {
      if (!guarded()) break;
      if (isComputed(d) || isWithin(g_.realRoot_, real(d, cwd, true))) {
        return NewDenied(fmt::format(
            "guarded mode: {} writes the names its input holds into {}, where they may name the "
            "protected files of PROJECT_ROOT; extract into a subdirectory",
            c.program, d == "." ? cwd.path : std::string(d)));
      }
    }
  }
  if (c.program == "git") {
    std::optional<std::string> problem;
    std::string_view sub;
    for (size_t i = 1; i < c.argv.size(); ++i) {
      std::string_view a = c.argv[i];
      if (a == "-C" || a == "-c" || text::HasPrefix(a, "--git-dir") ||
          text::HasPrefix(a, "--work-tree") || text::HasPrefix(a, "--namespace")) {
        problem = "its options choose the repository";
        break;
      }
      if (!text::HasPrefix(a, "-")) {
        sub = a;
        break;
      }
    }
    if (sub == "init" || sub == "clone") return {};
    if (!problem) problem = gitRepositoryProblem(cwd.real, g_.realRoot_);
    if (problem && guarded()) {
      return NewDenied(fmt::format(
          "guarded mode: git would write to a repository that is not known to be inside "
          "PROJECT_ROOT ({})",
          *problem));
    }
    if (problem && !g_.policy_.Allows(Capability::AllowOutsideProjectWrite)) {
      return NewDenied(fmt::format(
          "git would write to a repository that is not known to be inside PROJECT_ROOT ({}) and "
          "requires ALLOW_OUTSIDE_PROJECT_WRITE=true",
          *problem));
    }
  }
  return repository();
}

Result<void> Guard::Checker::copies(const Dir& cwd, const Classification& c, const CopyTargets& t) {
  // A hard link gives a protected file a second name, through which it can be changed.
  if (t.hardLink) {
    for (std::string_view src : t.operands) {
      const std::string& where = real(src, cwd, true);
      if (std::optional<std::string_view> why =
              protectedReason(where, OpWrite, g_.realRoot_, g_.agentFile_)) {
        return NewDenied(fmt::format("{}: {}", src, *why));
      }
    }
  }
  std::optional<std::string_view> dir = t.directory;
  if (!dir && t.last && t.noTargetDirectory) dir = t.last;
  if (!dir && t.last) {
    const std::string& where = real(*t.last, cwd, true);
    struct stat st {};
    if (text::HasSuffix(*t.last, "/") || (stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      dir = t.last;
    }
  }
  std::vector<std::string_view> sources = t.operands;
  if (!dir && !t.last && sources.size() == 1 && c.program == "ln") dir = ".";  // ln -s x
  if (!dir) return {};
  // Only the root holds protected files.
  if (isComputed(*dir) || real(*dir, cwd, true) != g_.realRoot_) return {};
  std::string target = g_.Resolve(*dir, cwd.path);
  for (std::string_view src : sources) {
    std::vector<std::string> names;
    std::string_view trimmed = src;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string_view name = trimmed.substr(trimmed.rfind('/') + 1);
    bool contents = name == "." || t.noTargetDirectory || (t.contents && text::HasSuffix(src, "/"));
    if (isComputed(src)) {
      return NewDenied(fmt::format(
          "{} copies {} into {} under a name that cannot be known, which may be a protected file",
          c.program, text::Quote(src), target));
    }
    if (contents) {
      std::optional<std::vector<std::string>> listed = directoryNames(real(trimmed, cwd, true));
      if (!listed) {
        return NewDenied(fmt::format(
            "{} copies the contents of {} into {}, which cannot be listed to check them", c.program,
            src, target));
      }
      names = std::move(*listed);
    } else if (hasWildcard(name)) {
      std::string pattern =
          src.front() == '/' ? std::string(src) : cwd.real + "/" + std::string(src);
      std::optional<std::vector<std::string>> matches = globMatches(pattern, kMaxMatches);
      if (!matches) {
        return NewDenied(
            fmt::format("shell word {} matches too many files to check", text::Quote(src)));
      }
      for (const std::string& m : *matches) names.emplace_back(baseOf(m));
    } else {
      names.emplace_back(name);
    }
    for (const std::string& n : names) TIDEWELL_TRY(checkPath(OpWrite, target + "/" + n, cwd));
  }
  return {};
}

bool Guard::Checker::systemProgram(std::string_view word, const Dir& cwd) {
  std::string key = cwd.real;
  key.append(1, '\0').append(word);
  auto known = programs_.find(key);
  if (known != programs_.end()) return known->second;
  bool same = false;
  std::string_view name = word.substr(word.rfind('/') + 1);
  if (!name.empty() && !isComputed(word) && !hasWildcard(word)) {
    std::string real = realOf(word, cwd, true);
    for (std::string_view dir : kStandardPath) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        continue;
      }
      same = realPath(candidate) == real;
      break;
    }
  }
  programs_.emplace(std::move(key), same);
  return same;
}

Result<void> Guard::Checker::uncheckable(const std::string& what, std::string_view why) {
  static constexpr Capability kNeeded[] = {Capability::AllowDelete,
                                           Capability::AllowOutsideProjectRead,
                                           Capability::AllowOutsideProjectWrite,
                                           Capability::AllowNetwork,
                                           Capability::AllowDownloads,
                                           Capability::AllowPackageInstall,
                                           Capability::AllowServiceRestart,
                                           Capability::AllowReboot,
                                           Capability::AllowSelfToolCreation};
  for (Capability cap : kNeeded) {
    if (g_.policy_.Allows(cap)) continue;
    return NewDenied(fmt::format("{} cannot be checked ({}) and requires {}=true", what, why,
                                 CapabilityName(cap)));
  }
  return {};
}

Result<void> Guard::Checker::shellState() {
  if (subscriptCommand_ && !guarded()) {
    return uncheckable("a command substitution in an array subscript",
                       "bash runs it when it evaluates the subscript");
  }
  if (!guarded()) return {};
  if (subscriptCommand_) {
    return NewDenied(
        "guarded mode: shell construct not analyzable (command substitution in an array "
        "subscript, which bash runs when it evaluates the subscript); use the exec tool or a "
        "simpler expression");
  }
  if (!lookupChanged_.empty()) {
    return NewDenied(fmt::format(
        "guarded mode: the script may change {}, so the programs it runs cannot be known",
        lookupChanged_));
  }
  for (const std::string& name : setNames_) {
    if (harmlessVariable(name)) continue;
    return NewDenied(
        fmt::format("guarded mode: setting the variable {} can change what a program does", name));
  }
  return {};
}

Result<void> Guard::Checker::script(const ShellScript& s, const Dir& cwd) {
  std::vector<Prepared> prepared;
  prepared.reserve(s.commands.size());
  for (const ShellCommand& cmd : s.commands) prepared.push_back(prepare(cmd));
  std::vector<Classification> classified;
  return commands(prepared, classified, cwd);
}

bool Guard::Checker::mayBeComputed(const Classification& c, std::string_view arg) const {
  if (!isComputed(arg)) return false;
  if (globbed_ == nullptr || &c.argv != globArgv_) return true;
  for (size_t k = 0; k < c.argv.size(); ++k) {
    const std::string& w = c.argv[k];
    if (arg.data() >= w.data() && arg.data() <= w.data() + w.size()) return globbed_->Computed(k);
  }
  return true;
}

bool Guard::Checker::mayGlob(const Classification& c, std::string_view arg) const {
  if (globbed_ == nullptr || &c.argv != globArgv_) return true;
  for (size_t k = 0; k < c.argv.size(); ++k) {
    const std::string& w = c.argv[k];
    if (arg.data() >= w.data() && arg.data() <= w.data() + w.size()) return globbed_->Globbed(k);
  }
  return true;
}

Result<void> Guard::Checker::command(const Prepared& p, const Classification& c, const Dir& cwd) {
  // Which words bash matches against files: known for the command's own words as parsed.
  bool own = !p.argvExpanded && c.argv == p.source->argv;
  globbed_ = own ? p.source : nullptr;
  globArgv_ = own ? &c.argv : nullptr;
  Result<void> checked = classification(cwd, c);
  globbed_ = nullptr;
  globArgv_ = nullptr;
  TIDEWELL_TRY(std::move(checked));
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
                                      std::vector<Classification>& classified, const Dir& cwd) {
  if (wordCount(prepared) > kMaxWords) {
    return NewDenied(
        fmt::format("shell script has too many words to check (more than {})", kMaxWords));
  }
  bool wasShell = std::exchange(shell_, true);
  auto outerTraps = std::exchange(traps_, {});
  History h{{cwd}};
  Result<void> status;
  // A cd that may run many times, or later (in a loop or a function body), leaves the script
  // in places that cannot be followed: every command may run anywhere.
  bool repeatedCd = std::any_of(prepared.begin(), prepared.end(), [](const Prepared& p) {
    return (p.source->place & ShellCommand::Repeated) != 0 && movesDir(p.words());
  });
  if (repeatedCd) status = enterDir(kUnknownDir, h);
  // The places of the commands that follow "cd DIR &&" in an and-or list: they run only when
  // that cd succeeded, so only where it went.
  std::vector<Dir> region;
  bool inRegion = false;
  std::unordered_map<std::string, unsigned> defined;  // function name -> its number
  // unset -f may take a definition back: then no function is followed.
  bool unsets = std::any_of(prepared.begin(), prepared.end(), [](const Prepared& p) {
    return !p.words().empty() && p.words()[0] == "unset";
  });
  // Only a definition that surely runs before what follows it is followed: one made at the
  // top of the script, unconditionally (else the name may run a program of that name).
  constexpr unsigned kMayNotRun = ShellCommand::Subshell | ShellCommand::Repeated |
                                  ShellCommand::Substitution | ShellCommand::Conditional;
  std::unordered_set<std::string> functions;  // the names of those functions
  for (const Prepared& p : prepared) {
    if ((p.source->place & ShellCommand::Definition) != 0 && p.words().size() == 1 &&
        (p.source->place & kMayNotRun) == 0 && !unsets) {
      functions.insert(p.words()[0]);
    }
  }
  auto cost = [&](const Prepared& p, size_t places) -> Result<void> {
    wordChecks_ += (p.words().size() + p.redirects().size()) * places;
    if (wordChecks_ <= kMaxWordChecks) return {};
    return NewDenied(fmt::format(
        "shell script is too costly to check (its words times the directories it may be in "
        "exceed {})",
        kMaxWordChecks));
  };
  for (size_t i = 0; i < prepared.size() && status.ok(); ++i) {
    const Prepared& p = prepared[i];
    for (const std::string& w : p.words()) noteText(w);
    if (!p.tooMany.empty()) {
      status = NewDenied(
          fmt::format("shell word {} expands to too many words to check", text::Quote(p.tooMany)));
      break;
    }
    unsigned place = p.source->place;
    bool substitution = (place & ShellCommand::Substitution) != 0;
    bool main =
        (place & (ShellCommand::Subshell | ShellCommand::Substitution | ShellCommand::Repeated)) ==
        0;
    if (!substitution && (place & ShellCommand::AfterAnd) == 0) inRegion = false;
    bool chained = inRegion && !substitution && (place & ShellCommand::AfterAnd) != 0;
    // Neither list changes until the command's places have been checked.
    const std::vector<Dir>& scope = chained ? region : h.dirs;
    status = cost(p, scope.size());
    if (!status.ok()) break;
    // A function's name where it is defined is no command; a call of a function defined
    // before runs its body where the call runs.
    if ((place & ShellCommand::Definition) != 0 && p.words().size() == 1) {
      if ((place & kMayNotRun) == 0 && !unsets) {
        defined[p.words()[0]] = p.source->function;
      } else {
        defined.erase(p.words()[0]);
      }
      Classification definition;
      definition.program = p.words()[0];
      definition.argv = p.words();
      definition.risks = {Risk::ReadOnly};
      classified.push_back(std::move(definition));
      continue;
    }
    auto called = p.words().empty() ? defined.end() : defined.find(p.words()[0]);
    if (called != defined.end()) {
      Classification call;
      call.program = p.words()[0];
      call.argv = p.words();
      call.risks = {Risk::ReadOnly};
      classified.push_back(std::move(call));
      for (size_t k = 0; k < scope.size() && status.ok(); ++k) {
        status = redirects(p.redirects(), scope[k]);
      }
      if (status.ok()) status = body(prepared, classified, called->second, scope, defined, 0);
      if (!status.ok()) break;
      continue;
    }
    // A function body is checked where it is defined too (it may be run in ways no call
    // shows), its calls of functions excepted: their bodies are checked where they are.
    bool inBody = p.source->function != 0 && (place & ShellCommand::Definition) == 0;
    classified.push_back(ClassifyWithAssignments(p.source->assigns, p.words()));
    if (inBody && !p.words().empty() && functions.count(p.words()[0]) != 0 &&
        hasRisk(classified.back(), Risk::Unknown)) {
      continue;
    }
    for (size_t k = 0; k < scope.size() && status.ok(); ++k) {
      status = command(p, classified.back(), scope[k]);
    }
    if (!status.ok()) break;
    if (movesDir(p.words())) {
      std::vector<Dir> dests;
      for (const Dir& from : scope) {
        Dir next = destination(p.words(), from, h.dirs.size() + dests.size());
        auto same = [&](const Dir& d) { return d.path == next.path; };
        if (std::none_of(dests.begin(), dests.end(), same)) dests.push_back(std::move(next));
      }
      for (size_t k = 0; k < dests.size() && status.ok(); ++k) status = enterDir(dests[k], h);
      if (main && !repeatedCd) {
        region = std::move(dests);
        inRegion = true;
      }
    } else if (!p.words().empty() &&
               (p.words()[0] == "eval" || p.words()[0] == "source" || p.words()[0] == ".")) {
      // These run in this shell: what they run may move it anywhere.
      inRegion = false;
      bool moves = p.words()[0] != "eval";
      for (const std::string& w : p.words()) {
        moves = moves || w.find("cd") != w.npos || w.find("pushd") != w.npos ||
                w.find("popd") != w.npos;
      }
      if (moves) status = enterDir(kUnknownDir, h);
    }
  }
  // A substitution runs while the words of the command that holds it are expanded, wherever
  // that command runs: it is checked again in every place the script reaches.
  for (size_t i = 0; i < prepared.size() && status.ok(); ++i) {
    const Prepared& p = prepared[i];
    if ((p.source->place & ShellCommand::Substitution) == 0 || movesDir(p.words())) continue;
    if (p.source->function != 0 && !p.words().empty() && functions.count(p.words()[0]) != 0 &&
        hasRisk(classified[i], Risk::Unknown)) {
      continue;  // a call of a function
    }
    status = cost(p, h.dirs.size());
    for (size_t k = 0; k < h.dirs.size() && status.ok(); ++k) {
      status = command(p, classified[i], h.dirs[k]);
    }
  }
  auto traps = std::exchange(traps_, std::move(outerTraps));
  for (const auto& [text, trap] : traps) {
    if (!status.ok()) break;
    if (!trap->opaque.empty() && guarded()) {
      status = NewDenied(fmt::format("guarded mode: nested shell script not analyzable ({})",
                                     text::Join(trap->opaque, ", ")));
      break;
    }
    noteAssigned(*trap);
    for (size_t k = 0; k < h.dirs.size() && status.ok(); ++k) status = script(*trap, h.dirs[k]);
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

Result<void> Guard::Checker::body(const std::vector<Prepared>& prepared,
                                  const std::vector<Classification>& classified, unsigned id,
                                  const std::vector<Dir>& places,
                                  const std::unordered_map<std::string, unsigned>& defined,
                                  int depth) {
  if (depth >= maxShellDepth) {
    return NewDenied(
        fmt::format("shell functions call each other too deeply to check (more than {} levels)",
                    maxShellDepth));
  }
  for (size_t i = 0; i < prepared.size() && i < classified.size(); ++i) {
    const Prepared& p = prepared[i];
    if (p.source->function != id || (p.source->place & ShellCommand::Definition) != 0) continue;
    wordChecks_ += (p.words().size() + p.redirects().size()) * places.size();
    if (wordChecks_ > kMaxWordChecks) {
      return NewDenied(fmt::format(
          "shell script is too costly to check (its words times the directories it may be in "
          "exceed {})",
          kMaxWordChecks));
    }
    auto called = p.words().empty() ? defined.end() : defined.find(p.words()[0]);
    if (called != defined.end()) {
      for (const Dir& d : places) TIDEWELL_TRY(redirects(p.redirects(), d));
      TIDEWELL_TRY(body(prepared, classified, called->second, places, defined, depth + 1));
      continue;
    }
    for (const Dir& d : places) TIDEWELL_TRY(command(p, classified[i], d));
  }
  return {};
}

Dir Guard::Checker::destination(const std::vector<std::string>& argv, const Dir& from,
                                size_t known) {
  if (known >= kMaxDirs || argv[0] == "popd") return kUnknownDir;
  std::optional<std::string_view> target = cdTarget(argv);
  if (!target || target->empty()) {
    if (argv[0] == "pushd") return kUnknownDir;  // swaps the top two directories
    return g_.home_.empty() ? kUnknownDir : Dir{g_.home_, realPath(g_.home_)};
  }
  return cdDestination(*target, argv[0] == "pushd", from);
}

Result<void> Guard::Checker::enterDir(Dir next, History& h) {
  // Like the starting directory, every directory the script moves to must be readable.
  TIDEWELL_TRY(g_.checkResolved(OpRead, next.path, "", next.real));
  h.enter(std::move(next));
  return {};
}

Dir Guard::workingDir(std::string_view cwd) const {
  std::string dir = Resolve(cwd, "");
  // The root's links were resolved once when the Guard was made; most calls run there.
  if (dir == root_) return Dir{std::move(dir), realRoot_};
  std::string real = RealPath(dir, true);
  return Dir{std::move(dir), std::move(real)};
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
    return {
        Classification{},
        NewDenied(fmt::format("command has too many words to check (more than {})", kMaxWords))};
  }
  Dir d = workingDir(cwd);
  Result<void> readable = checkResolved(OpRead, d.path, "", d.real);
  if (!readable.ok()) return {Classification{}, std::move(readable)};
  Classification c = Classify(argv);
  Checker checker(*this);
  for (const std::string& a : argv) checker.noteText(a);
  Result<void> status = checker.classification(d, c);
  if (status.ok()) status = checker.shellState();
  return {std::move(c), std::move(status)};
}

Verdict Guard::CheckScript(std::string_view script, std::string_view cwd) const {
  Dir d = workingDir(cwd);
  Result<void> readable = checkResolved(OpRead, d.path, "", d.real);
  if (!readable.ok()) return {Classification{}, std::move(readable)};
  // Guarded mode refuses a script with an opaque reason whatever its commands are: once the
  // parse has found one, it only looks for the others.
  bool guarded = policy_.mode == Mode::Guarded;
  auto parsed =
      std::make_shared<ShellScript>(guarded ? ParseShellReasons(script) : ParseShell(script));
  Classification c;
  c.program = "shell";
  c.risks = {parsed->opaque.empty() ? Risk::ReadOnly : Risk::Unknown};
  c.script = parsed;
  // The refusal of a script that cannot be analysed needs nothing of its commands.
  if (!parsed->opaque.empty() && guarded) {
    return {std::move(c),
            NewDenied(fmt::format(
                "guarded mode: shell construct not analyzable ({}); use the exec tool or a "
                "simpler expression",
                text::Join(parsed->opaque, ", ")))};
  }
  std::vector<Prepared> prepared;
  prepared.reserve(parsed->commands.size());
  for (const ShellCommand& cmd : parsed->commands) prepared.push_back(prepare(cmd));
  c.nested.reserve(parsed->commands.size());
  Checker checker(*this);
  checker.noteText(script);
  checker.noteAssigned(*parsed);
  Result<void> status = checker.commands(prepared, c.nested, d);
  if (status.ok()) status = checker.shellState();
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

std::optional<std::string_view> Guard::ProtectedReason(std::string_view real, Op op) const {
  return protectedReason(real, op, realRoot_, agentFile_);
}

}  // namespace tidewell::policy
