#include "policy/classify.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "policy/classify_internal.h"

namespace tidewell::policy {
namespace {

constexpr std::string_view kRiskNames[] = {
    "read-only", "write",   "delete", "admin",       "network", "download",
    "package",   "service", "reboot", "destructive", "unknown",
};

bool isOption(std::string_view a) { return text::HasPrefix(a, "-"); }
bool contains(Words words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// A group of short options: one "-", then two or more letters.
bool isShortGroup(std::string_view a) { return a.size() > 2 && a[0] == '-' && a[1] != '-'; }

bool isValueLetter(char letter, Words valueFlags) {
  return std::any_of(valueFlags.begin(), valueFlags.end(), [letter](std::string_view f) {
    return f.size() == 2 && f[0] == '-' && f[1] == letter;
  });
}

// A long option without "=" that getopt would take as an abbreviation of a long value flag
// (--un for --unset).
bool abbreviatesValueFlag(std::string_view a, Words valueFlags, Words plainFlags) {
  if (a.size() <= 2 || a.find('=') != std::string_view::npos || contains(plainFlags, a)) {
    return false;
  }
  return std::any_of(valueFlags.begin(), valueFlags.end(), [a](std::string_view f) {
    return text::HasPrefix(f, "--") && f.size() > a.size() && text::HasPrefix(f, a);
  });
}

// Whether the option word a takes the following argument as its value.
bool takesNextArg(std::string_view a, Words valueFlags, Words plainFlags) {
  if (contains(valueFlags, a)) return true;
  if (text::HasPrefix(a, "--")) return abbreviatesValueFlag(a, valueFlags, plainFlags);
  if (!isShortGroup(a)) return false;
  for (size_t i = 1; i < a.size(); ++i) {
    // A value letter takes the rest of the group, or the next argument when it is the last.
    if (isValueLetter(a[i], valueFlags)) return i + 1 == a.size();
  }
  return false;
}

// The index of the first argument after the leading options; collects the option words.
size_t flagsEnd(const Args& args, Words valueFlags, Words plainFlags,
                std::vector<std::string_view>* flags) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a == "--") return i + 1;
    if (!isOption(a) || a == "-") return i;
    if (flags != nullptr) flags->push_back(a);
    i += takesNextArg(a, valueFlags, plainFlags) ? 2 : 1;
  }
  return args.size();
}

// True when the option word is a short option, or group, with one of letters; a letter that
// takes a value (in valueLetters) ends the scan, the rest of the group being its value.
bool shortOptionHas(std::string_view flag, std::string_view letters,
                    std::string_view valueLetters) {
  if (flag.size() < 2 || flag[0] != '-' || flag[1] == '-') return false;
  for (char letter : flag.substr(1)) {
    if (letters.find(letter) != std::string_view::npos) return true;
    if (valueLetters.find(letter) != std::string_view::npos) return false;
  }
  return false;
}

// True when the option word is the long option name, possibly abbreviated to at least
// minLength characters, possibly with "=value".
bool longOptionIs(std::string_view flag, std::string_view name, size_t minLength) {
  std::string_view bare = flag.substr(0, flag.find('='));
  return text::HasPrefix(bare, "--") && bare.size() >= minLength && text::HasPrefix(name, bare);
}

// The wrapped command of a wrapper program.
struct Unwrapped {
  Args command;  // empty: the command cannot be told (risk unknown)
  // When not empty: the risks of the wrapper itself; the command is then classified as a
  // nested command instead of replacing the wrapper.
  std::vector<Risk> own;
  // The wrapper changes what the command does (an environment variable such as LD_PRELOAD, a
  // working directory): the command is classified, and is unknown besides.
  bool changesCommand = false;
};

Args dropFirst(Args args) {
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<Unwrapped> unwrapSu(const Args& args) {
  // -s SHELL (--shell, or inside a group) runs the string with a shell of the caller's choice.
  for (std::string_view a : args) {
    if (shortOptionHas(a, "s", "cgGw") || longOptionIs(a, "--shell", 3)) return Unwrapped{};
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "--command") return Unwrapped{{"sh", "-c", args[i + 1]}, {}};
  }
  return Unwrapped{};
}

// env -S (also inside a group such as -iS, or abbreviated as --split) hides the command in a
// string that env splits itself.
bool isSplitString(std::string_view flag) {
  return shortOptionHas(flag, "S", "uC") || longOptionIs(flag, "--split-string", 3);
}

// env's own options that neither move the command elsewhere (-C) nor hide it (-S).
bool harmlessEnvFlag(std::string_view flag) {
  if (flag.size() > 1 && flag[0] == '-' && flag[1] != '-') {
    for (char letter : flag.substr(1)) {
      if (letter == 'u') return true;  // the rest of the group is the name to unset
      if (std::string_view("i0v").find(letter) == std::string_view::npos) return false;
    }
    return true;
  }
  for (std::string_view name :
       {"--ignore-environment", "--null", "--unset", "--debug", "--default-signal",
        "--ignore-signal", "--block-signal", "--list-signal-handling"}) {
    if (longOptionIs(flag, name, 3)) return true;
  }
  return false;
}

std::optional<Unwrapped> unwrapEnv(const Args& args) {
  const Words valueFlags = {"-u", "--unset", "-C", "--chdir"};
  std::vector<std::string_view> flags = leadingFlags(args, valueFlags);
  if (std::any_of(flags.begin(), flags.end(), isSplitString)) return Unwrapped{};
  // -C runs the command in another directory, against which none of its paths were checked.
  bool known = std::all_of(flags.begin(), flags.end(), harmlessEnvFlag);
  Args rest = skipFlags(args, valueFlags);
  auto command = std::find_if_not(rest.begin(), rest.end(),
                                  [](const std::string& a) { return isAssignment(a); });
  known = known && std::all_of(rest.begin(), command,
                               [](const std::string& a) { return harmlessAssignment(a); });
  // With no command env only prints the environment, assignments included.
  if (command == rest.end()) return Unwrapped{{"printenv"}, {}, false};
  return Unwrapped{Args(command, rest.end()), {}, !known};
}

// time -f FORMAT and -o FILE take values; -o also writes FILE, which stays a risk of time
// itself while the timed command is nested.
std::optional<Unwrapped> unwrapTime(const Args& args) {
  const Words valueFlags = {"-f", "--format", "-o", "--output"};
  Unwrapped w{skipFlags(args, valueFlags), {}};
  for (std::string_view flag : leadingFlags(args, valueFlags)) {
    if (shortOptionHas(flag, "o", "") || longOptionIs(flag, "--output", 3)) w.own = {Risk::Write};
    // -oFILE and --output=FILE hide the file from the Guard's look at path arguments.
    bool attached =
        (flag.size() > 2 && flag[0] == '-' && flag[1] != '-' &&
         flag.find('o') != std::string_view::npos && flag.find('o') + 1 < flag.size()) ||
        (longOptionIs(flag, "--output", 3) && flag.find('=') != flag.npos);
    if (attached) w.changesCommand = true;
  }
  return w;
}

// watch runs its command through sh -c (the words joined by spaces) unless -x or --exec is given.
std::optional<Unwrapped> unwrapWatch(const Args& args) {
  const Words valueFlags = {"-n", "--interval", "-q", "--equexit"};
  Args rest = skipFlags(args, valueFlags);
  std::vector<std::string_view> flags = leadingFlags(args, valueFlags);
  bool execs = std::any_of(flags.begin(), flags.end(), [](std::string_view f) {
    return shortOptionHas(f, "x", "nqd") || longOptionIs(f, "--exec", 4);
  });
  if (rest.empty() || execs) return Unwrapped{rest, {}};
  return Unwrapped{{"sh", "-c", text::Join(rest, " ")}, {}};
}

std::optional<Unwrapped> unwrapTaskset(const Args& args) {
  Args rest = skipFlags(args, {});
  if (hasAny(args, {"-p", "--pid"})) return Unwrapped{rest, {}};
  return Unwrapped{dropFirst(std::move(rest)), {}};
}

// command -v and -V (as leading options) look a name up instead of running it: not a wrapper.
std::optional<Unwrapped> unwrapCommand(const Args& args) {
  for (std::string_view flag : leadingFlags(args, {})) {
    if (shortOptionHas(flag, "vV", "")) return std::nullopt;
  }
  return Unwrapped{skipFlags(args, {}), {}};
}

// sudo and doas. The shell, edit, list, validate and credential options are looked for in all
// arguments; with one of them the command cannot be told for sure (unknown), but the command
// that would run is still classified as a nested command so that its own risks are checked.
std::optional<Unwrapped> unwrapSudo(const Args& args) {
  const Words valueFlags = {"-u",           "--user",   "-g",      "--group", "-C",
                            "--close-from", "-h",       "--host",  "-p",      "--prompt",
                            "-r",           "--role",   "-t",      "--type",  "-U",
                            "--other-user", "-D",       "--chdir", "-T",      "--command-timeout",
                            "-R",           "--chroot", "-a",      "-c",      "--login-class"};
  Args command = skipFlags(args, valueFlags, {"--login"});
  // -D (--chdir) and -R (--chroot) run the command elsewhere than where its paths were checked.
  std::vector<std::string_view> flags = leadingFlags(args, valueFlags, {"--login"});
  bool moves = std::any_of(flags.begin(), flags.end(), [](std::string_view f) {
    return shortOptionHas(f, "DR", "ugChprtUTac") || longOptionIs(f, "--chdir", 4) ||
           longOptionIs(f, "--chroot", 4);
  });
  if (moves) return Unwrapped{std::move(command), {Risk::Unknown}};
  if (!hasAny(args, {"-s", "--shell", "-i", "--login", "-e", "--edit", "-l", "--list", "-v",
                     "--validate", "-k", "-K"})) {
    return Unwrapped{std::move(command), {}};
  }
  if (hasAny(args, {"-l", "--list", "-v", "--validate", "-k", "-K"}) &&
      firstNonFlag(args).empty()) {
    return Unwrapped{{"true"}, {}};  // listing privileges, refreshing or dropping credentials
  }
  return Unwrapped{std::move(command), {Risk::Unknown}};
}

std::optional<Unwrapped> unwrapSkipping(const Args& args, Words valueFlags) {
  return Unwrapped{skipFlags(args, valueFlags), {}};
}

using UnwrapFn = std::optional<Unwrapped> (*)(const Args&);

struct Wrapper {
  std::string_view programs;
  UnwrapFn unwrap;
};

constexpr Wrapper kWrappers[] = {
    {"su", unwrapSu},
    {"env", unwrapEnv},
    {"nice",
     [](const Args& a) {
       return unwrapSkipping(a, {"-n", "--adjustment"});
     }},
    {"time", unwrapTime},
    {"nohup setsid chronic builtin unbuffer", [](const Args& a) { return unwrapSkipping(a, {}); }},
    {"chrt",
     [](const Args& a) {
       return std::optional<Unwrapped>(Unwrapped{dropFirst(skipFlags(a, {})), {}});
     }},
    {"watch", unwrapWatch},
    {"ionice",
     [](const Args& a) {
       return unwrapSkipping(
           a, {"-c", "--class", "-n", "--classdata", "-p", "--pid", "-P", "--pgid", "-u", "--uid"});
     }},
    {"stdbuf",
     [](const Args& a) {
       return unwrapSkipping(a, {"-i", "-o", "-e"});
     }},
    {"taskset", unwrapTaskset},
    {"timeout",
     [](const Args& a) {
       Args rest = skipFlags(a, {"-s", "--signal", "-k", "--kill-after"});
       return std::optional<Unwrapped>(Unwrapped{dropFirst(std::move(rest)), {}});
     }},
    {"busybox lvm",
     [](const Args& a) {
       return std::optional<Unwrapped>(Unwrapped{a, {}});
     }},
    {"command", unwrapCommand},
    {"sudo doas", unwrapSudo},
};

// Calls each word of a space-separated list.
template <typename Fn>
void eachWord(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t end = std::min(list.find(' '), list.size());
    if (end > 0) fn(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
}

// The wrapper rows by program, built once: every command asks whether it is a wrapper. The
// first row that names a program decides, as a scan of the rows in order would.
const std::unordered_map<std::string_view, UnwrapFn>& wrapperIndex() {
  static const std::unordered_map<std::string_view, UnwrapFn> index = [] {
    std::unordered_map<std::string_view, UnwrapFn> m;
    for (const Wrapper& w : kWrappers) {
      eachWord(w.programs, [&](std::string_view prog) { m.emplace(prog, w.unwrap); });
    }
    return m;
  }();
  return index;
}

// The wrapped command when prog is a wrapper; nullopt when it is not one.
std::optional<Unwrapped> unwrap(std::string_view prog, const Args& args) {
  const std::unordered_map<std::string_view, UnwrapFn>& wrappers = wrapperIndex();
  auto w = wrappers.find(prog);
  if (w == wrappers.end()) return std::nullopt;
  return w->second(args);
}

Classification classifyWrapped(Classification c, Unwrapped w, int depth) {
  if (w.own.empty()) {
    if (w.command.empty()) {
      c.risks = {Risk::Unknown};
      return c;
    }
    Classification n = classify(w.command, depth + 1);
    if (w.changesCommand) n.risks.insert(n.risks.begin(), Risk::Unknown);
    return n;
  }
  c.risks = std::move(w.own);
  if (w.changesCommand) c.risks.push_back(Risk::Unknown);
  if (!w.command.empty()) c.nested.push_back(classify(w.command, depth + 1));
  return c;
}

constexpr std::string_view kShells = "sh ash ksh zsh bash dash fish mksh rbash";

bool isShell(std::string_view prog) {
  static const std::unordered_set<std::string_view> shells = [] {
    std::unordered_set<std::string_view> set;
    eachWord(kShells, [&](std::string_view shell) { set.insert(shell); });
    return set;
  }();
  return shells.contains(prog);
}

// The inline script of sh -c (also -lc, -ec, -xc); nullopt for a script file, an interactive
// shell, or options the search does not handle (such as a value before -c).
std::optional<std::string> shellDashC(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!isOption(a)) return std::nullopt;
    if (a.size() >= 2 && a[1] != '-' && a.find('c') != std::string_view::npos) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The shells whose grammar is bash's, or dash's (which the Guard knows where it differs):
// zsh, fish, ksh, mksh and ash read the same text differently (zsh's =(...) and glob
// qualifiers, fish's (...) substitutions), so their scripts are not analysed.
constexpr std::string_view kOtherGrammarShells = "ash ksh zsh fish mksh";

void classifyShell(Classification& c, const Args& args, int depth) {
  std::optional<std::string> src = shellDashC(args);
  if (!src || inList(kOtherGrammarShells, c.program)) {
    c.risks = {Risk::Unknown};
    return;
  }
  auto script = std::make_shared<ShellScript>(ParseShell(*src));
  c.risks = {script->opaque.empty() ? Risk::ReadOnly : Risk::Unknown};
  for (const ShellCommand& command : script->commands) {
    c.nested.push_back(classifyAssigned(command.assigns, command.argv, depth + 1));
  }
  c.script = std::move(script);
}

// The last element of a path, as path.Base gives it ("/usr/bin/rm" is "rm", "/" is "/").
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isComputed(std::string_view word) {
  // A plain loop: find_first_of with a set calls memchr on the set for every byte.
  return std::any_of(word.begin(), word.end(), [](char c) { return c == '$' || c == '`'; });
}

// A program named by a path is the system's program of that name only in the system's own
// program directories (./ls, or bin/ls in the project, is whatever was put there).
bool systemProgramPath(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return true;
  for (std::string_view dir :
       {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    if (text::HasPrefix(word, dir)) {
      std::string_view name = word.substr(dir.size());
      return !name.empty() && name.find('/') == std::string_view::npos && name != "." &&
             name != "..";
    }
  }
  return false;
}

bool isVersionOrHelp(std::string_view a) {
  return a == "--version" || a == "--help" || a == "-version";
}

bool isIPBatch(std::string_view a) {
  if (text::HasPrefix(a, "--")) a.remove_prefix(1);  // ip accepts --batch for -batch
  return a == "-b" || (a.size() >= 3 && text::HasPrefix("-batch", a));
}

void collectRisks(const Classification& c, std::vector<Risk>& out) {
  out.insert(out.end(), c.risks.begin(), c.risks.end());
  for (const Classification& n : c.nested) collectRisks(n, out);
}

}  // namespace

std::string_view RiskName(Risk risk) { return kRiskNames[static_cast<size_t>(risk)]; }

std::vector<std::string> RiskNames(const std::vector<Risk>& risks) {
  std::vector<std::string> names;
  names.reserve(risks.size());
  for (Risk r : risks) names.emplace_back(RiskName(r));
  return names;
}

std::vector<Risk> Classification::AllRisks() const {
  std::vector<Risk> out;
  collectRisks(*this, out);
  return out;
}

bool Classification::ReadOnly() const {
  std::vector<Risk> all = AllRisks();
  return std::all_of(all.begin(), all.end(),
                     [](Risk r) { return r == Risk::ReadOnly || r == Risk::Network; });
}

Classification Classify(const std::vector<std::string>& argv) { return classify(argv, 0); }

Classification ClassifyWithAssignments(const std::vector<std::string>& assignments,
                                       const std::vector<std::string>& argv) {
  return classifyAssigned(assignments, argv, 0);
}

Classification classifyAssigned(const Args& assignments, const Args& argv, int depth) {
  Classification c = classify(argv, depth);
  if (assignments.empty()) return c;
  if (argv.empty()) {
    // Assignments alone set shell variables for the rest of the script.
    for (const std::string& a : assignments) {
      std::string_view name = std::string_view(a).substr(0, a.find_first_of("=+["));
      if (!specialShellVariable(name)) continue;
      c.program = std::string(name);
      c.risks = {Risk::Unknown};
    }
    return c;
  }
  bool harmless = std::all_of(assignments.begin(), assignments.end(),
                              [](const std::string& a) { return harmlessAssignment(a); });
  if (!harmless) c.risks.insert(c.risks.begin(), Risk::Unknown);
  return c;
}

Classification classify(const Args& argv, int depth) {
  Classification c;
  if (argv.empty()) {
    c.risks = {Risk::ReadOnly};
    return c;
  }
  c.argv = argv;
  if (depth > maxClassifyDepth) {
    c.program = argv[0];
    c.risks = {Risk::Unknown};
    return c;
  }
  c.program = baseName(argv[0]);
  if (isComputed(argv[0]) || !systemProgramPath(argv[0])) {
    c.risks = {Risk::Unknown};
    return c;
  }
  Args args(argv.begin() + 1, argv.end());
  if (std::optional<Unwrapped> w = unwrap(c.program, args)) {
    return classifyWrapped(std::move(c), std::move(*w), depth);
  }
  if (isShell(c.program)) {
    classifyShell(c, args, depth);
    return c;
  }
  if (args.size() == 1 && isVersionOrHelp(args[0])) {
    c.risks = {Risk::ReadOnly};
    return c;
  }
  ProgramRisks p = programRisks(c.program, args, depth);
  c.risks = std::move(p.risks);
  c.allArgsArePaths = p.allArgsArePaths;
  c.nested = std::move(p.nested);
  c.script = std::move(p.script);
  return c;
}

// The options of ip that only shape its output. ip matches verbs by prefix in an order of its
// own for each object (ip link s is ip link set), so only whole reading verbs count as such.
constexpr std::string_view kIPFlags =
    "-4 -6 -0 -B -M -s -stats -statistics -d -details -h -human -human-readable -iec -j -json "
    "-p -pretty -o -oneline -r -resolve -c -color -color=auto -color=always -color=never -t "
    "-timestamp -ts -tshort -a -all -br -brief -N -Numeric";

ProgramRisks classifyIP(const Args& args) {
  std::vector<std::string_view> words;
  bool known = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (isIPBatch(a)) return ProgramRisks{{Risk::Admin}, false, {}, nullptr};
    if (inList("-n -netns -rc -rcvbuf -f -family -l -loops", a)) {
      ++i;  // the option's value
      continue;
    }
    if (isOption(a)) {
      known = known && inList(kIPFlags, a);
      continue;
    }
    words.push_back(a);
  }
  bool reads = words.size() < 2 || inList("ls sh get lst help list show monitor", words[1]) ||
               (words[0] == "netns" && inList("identify pids", words[1]));
  Risk r = !reads ? Risk::Admin : known ? Risk::ReadOnly : Risk::Unknown;
  return ProgramRisks{{r}, false, {}, nullptr};
}

Args skipFlags(const Args& args, Words valueFlags, Words plainFlags) {
  size_t end = flagsEnd(args, valueFlags, plainFlags, nullptr);
  return Args(args.begin() + static_cast<std::ptrdiff_t>(end), args.end());
}

std::vector<std::string_view> leadingFlags(const Args& args, Words valueFlags, Words plainFlags) {
  std::vector<std::string_view> flags;
  flagsEnd(args, valueFlags, plainFlags, &flags);
  return flags;
}

bool onlyFlags(const Args& args, Words allowed) {
  for (const std::string& a : args) {
    if (!isOption(a)) continue;
    if (!isShortGroup(a)) {
      if (!contains(allowed, a)) return false;
      continue;
    }
    for (char letter : std::string_view(a).substr(1)) {
      const char option[] = {'-', letter, '\0'};
      if (!contains(allowed, option)) return false;
    }
  }
  return true;
}

std::string_view firstNonFlag(const Args& args) {
  for (const std::string& a : args) {
    if (!isOption(a)) return a;
  }
  return {};
}

bool hasAny(const Args& args, Words options) {
  for (std::string_view a : args) {
    for (std::string_view o : options) {
      if (a == o) return true;
      if (text::HasPrefix(o, "--") && a.size() > o.size() && text::HasPrefix(a, o) &&
          a[o.size()] == '=') {
        return true;
      }
    }
  }
  return false;
}

bool hasNonFlag(const Args& args, Words valueFlags) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (contains(valueFlags, args[i])) {
      ++i;
      continue;
    }
    if (!isOption(args[i])) return true;
  }
  return false;
}

bool hasNonFlagAfterVerb(const Args& args, std::string_view verb) {
  auto at = std::find(args.begin(), args.end(), verb);
  if (at == args.end()) return false;
  return std::any_of(at + 1, args.end(), [](const std::string& a) { return !isOption(a); });
}

bool inList(std::string_view list, std::string_view word) {
  // A word with a space could match two neighbours of the list ("l s").
  if (word.empty() || word.find(' ') != std::string_view::npos) return false;
  size_t at = 0;
  while ((at = list.find(word, at)) != std::string_view::npos) {
    bool startsWord = at == 0 || list[at - 1] == ' ';
    size_t end = at + word.size();
    if (startsWord && (end == list.size() || list[end] == ' ')) return true;
    at = end;
  }
  return false;
}

bool shortGroupHasAny(std::string_view arg, std::string_view letters) {
  return isShortGroup(arg) && arg.substr(1).find_first_of(letters) != std::string_view::npos;
}

}  // namespace tidewell::policy
