// Words: which arguments name files, and the expansions (braces, tildes, wildcards) that bash
// applies to a word before the command runs, so that the checks see what will really run.

#include <glob.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "policy/guard_internal.h"

namespace tidewell::policy {
namespace {

// A brace expression found in a word: where it starts and ends and what it expands to.
struct Brace {
  size_t open = 0;
  size_t close = 0;
  // Stays empty when the sequence is too long: sequenceItems sets the flag below instead of
  // filling the list, and expandInto then gives up on the word.
  std::vector<std::string> items;
  bool tooMany = false;
};

// The position of the "}" that closes the "{" at open, or npos.
size_t matchingBrace(std::string_view w, size_t open) {
  int depth = 0;
  for (size_t i = open; i < w.size(); ++i) {
    if (w[i] == '{') ++depth;
    // The scan starts on the "{" itself, so depth is 1 after the first character and falls back to
    // 0 only at its partner. In "{a{b,c}}" the "}" at index 6 brings it to 1 and the one at 7 to
    // 0.
    if (w[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The parts of content separated by commas outside nested braces.
std::vector<std::string> splitTopLevel(std::string_view content) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ',' && depth == 0) {
      parts.emplace_back(content.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when it is empty, so "a," gives "a" and "", and content without a
  // comma gives one part. findBrace relies on this: more than one part means that a comma was
  // found.
  parts.emplace_back(content.substr(start));
  return parts;
}

// Reads a whole string as a decimal number; std::from_chars accepts a leading "-" but no "+", so
// the "+" is dropped first.
std::optional<int64_t> parseNumber(std::string_view s) {
  int64_t n = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  std::from_chars_result r = std::from_chars(s.data(), end, n);
  // Comparing r.ptr with end rejects a number with something after it, such as "12x".
  if (s.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  // This bound keeps the arithmetic in sequenceItems and padded within int64_t: the span of two
  // end points is at most 2 * 10^12, and negating a number cannot overflow.
  if (n > 1'000'000'000'000 || n < -1'000'000'000'000) return std::nullopt;
  return n;
}

// Zero-padded width of a sequence end point ("01" pads to 2), 0 when it is not padded.
size_t padWidth(std::string_view s) {
  std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  // The width counts the minus sign, so "-01" gives 3. A lone "0" is not padding and gives 0.
  return digits.size() > 1 && digits.front() == '0' ? s.size() : 0;
}

// Writes n with zeros up to width, the sign included: -1 with width 3 gets one zero and becomes
// "-01", and 5 with width 2 becomes "05". Width 0 adds nothing.
std::string padded(int64_t n, size_t width) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  size_t sign = n < 0 ? 1 : 0;
  if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
  return n < 0 ? "-" + digits : digits;
}

// The items of a sequence expression "a..b" or "a..b..step" (numbers, or single characters);
// false when content is not one.
bool sequenceItems(std::string_view content, Brace& b) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dots = content.find("..", start);
    // When no ".." is left, dots is npos and substr cuts the oversized count at the end of
    // content. "1..5..2" gives "1", "5" and "2".
    parts.emplace_back(content.substr(start, dots - start));
    if (dots == std::string_view::npos) break;
    start = dots + 2;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  int64_t step = 1;
  if (parts.size() == 3) {
    std::optional<int64_t> s = parseNumber(parts[2]);
    if (!s) return false;
    // Only the size of the step counts, since the end points decide the direction. A step of 0
    // becomes 1, or the division below would be by zero and the loop would never end.
    step = *s == 0 ? 1 : (*s < 0 ? -*s : *s);
  }
  std::optional<int64_t> from = parseNumber(parts[0]);
  std::optional<int64_t> to = parseNumber(parts[1]);
  // Characters are tried only when neither end point is a number, so "1..a" is no sequence: one
  // end stays unset and the test below returns false.
  bool chars = !from && !to && parts[0].size() == 1 && parts[1].size() == 1;
  if (chars) {
    from = static_cast<unsigned char>(parts[0][0]);
    to = static_cast<unsigned char>(parts[1][0]);
  }
  if (!from || !to) return false;
  int64_t span = *from < *to ? *to - *from : *from - *to;
  // The count is worked out before any item is built, so a huge range costs no memory. "1..9..3"
  // has a span of 8, and 8 / 3 + 1 = 3 items: 1, 4 and 7.
  if (span / step + 1 > static_cast<int64_t>(maxExpansion)) {
    b.tooMany = true;
    // True, because content is a sequence even though its items are not listed; false would make
    // findBrace pass over it and the limit would go unnoticed.
    return true;
  }
  size_t width = chars ? 0 : std::max(padWidth(parts[0]), padWidth(parts[1]));
  int64_t dir = *from <= *to ? step : -step;
  // Runs up or down and includes the far end only if a step lands on it: "5..1..2" gives 5, 3, 1.
  for (int64_t n = *from; dir > 0 ? n <= *to : n >= *to; n += dir) {
    b.items.push_back(chars ? std::string(1, static_cast<char>(n)) : padded(n, width));
  }
  return true;
}

// The first brace expression of w that bash would expand: a "{" not preceded by "$" whose
// matching "}" encloses a comma at its own level or a sequence expression.
std::optional<Brace> findBrace(std::string_view w) {
  // The search goes on just after the "{", not after its "}", so an expression inside a pair that
  // does not expand is still found: in "{a{b,c}}" the outer pair has no comma of its own, and
  // "{b,c}" is returned.
  for (size_t open = w.find('{'); open != std::string_view::npos; open = w.find('{', open + 1)) {
    if (open > 0 && w[open - 1] == '$') continue;
    size_t close = matchingBrace(w, open);
    if (close == std::string_view::npos) return std::nullopt;
    Brace b;
    b.open = open;
    b.close = close;
    std::string_view content = w.substr(open + 1, close - open - 1);
    std::vector<std::string> parts = splitTopLevel(content);
    if (parts.size() > 1) {
      b.items = std::move(parts);
      return b;
    }
    if (sequenceItems(content, b)) return b;
  }
  return std::nullopt;
}

// Replaces the first brace expression with each item in turn and calls itself on the result, so
// later and nested expressions are expanded by the deeper calls. "{a,b}{1,2}" becomes "a{1,2}" and
// "b{1,2}", and then a1, a2, b1, b2. Each call has one pair of braces fewer, which ends the
// recursion.
bool expandInto(std::string_view w, std::vector<std::string>& out, size_t cap) {
  std::optional<Brace> b = findBrace(w);
  if (!b) {
    // cap is compared with the full size of out, including words that were there before. Once it
    // is reached, false passes up through all the calls, and the words already added stay in out.
    if (out.size() >= cap) return false;
    out.emplace_back(w);
    return true;
  }
  if (b->tooMany) return false;
  std::string_view prefix = w.substr(0, b->open);
  std::string_view suffix = w.substr(b->close + 1);
  for (const std::string& item : b->items) {
    std::string next;
    next.reserve(prefix.size() + item.size() + suffix.size());
    next.append(prefix).append(item).append(suffix);
    if (!expandInto(next, out, cap)) return false;
  }
  return true;
}

// Limits what tildePrefix looks up in the password database to 1 to 32 letters, digits, "_", "-"
// and "."; a word with another kind of name is left as it stands.
bool isUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Accepts the number in "~2", "~+1" or "~-1", which bash takes from its directory stack. A sign
// without digits does not count.
bool isStackIndex(std::string_view name) {
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) name.remove_prefix(1);
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The home directory of user name from the password database; empty when there is none.
std::string homeOf(std::string_view name) {
  std::string user(name);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // A user who does not exist is reported by a return value of 0 with found left null, so both
  // must be tested.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into buf, which ends with this function; the conversion to std::string copies
  // the text out in time.
  return found->pw_dir;
}

// Rewrites a leading "~name", "~+", "~-" or "~N". A bare "~" and "~/..." come back unchanged, as
// does a word whose user is not found.
std::string tildePrefix(std::string_view w) {
  if (w.size() < 2 || w.front() != '~' || w[1] == '/') return std::string(w);
  size_t slash = w.find('/');
  // For "~bob/x" the slash is at 4, so the name is the 3 characters after the tilde and rest is
  // "/x", slash included.
  std::string_view name = w.substr(1, slash == std::string_view::npos ? w.npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : w.substr(slash);
  // The shell's own directories are not known here, so a variable name stands in for them; its "$"
  // makes isComputed true for the result. "+" and "-" must be tested before isUserName, which
  // would accept "-".
  if (name == "+") return "$PWD" + std::string(rest);
  if (name == "-") return "$OLDPWD" + std::string(rest);
  // The index is dropped: "~2/x" and "~+1/x" both become "$DIRSTACK/x".
  if (isStackIndex(name)) return "$DIRSTACK" + std::string(rest);
  if (!isUserName(name)) return std::string(w);
  std::string home = homeOf(name);
  return home.empty() ? std::string(w) : home + std::string(rest);
}

}  // namespace

// True for a valid variable name that has a lower-case letter, is in the list below or starts with
// "LC_", unless it ends in "_proxy".
bool harmlessVariable(std::string_view name) {
  if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  bool lower = false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    lower = lower || (c >= 'a' && c <= 'z');
  }
  // Must come before the test for lower-case letters, which would let "http_proxy" through.
  if (text::EqualFold(name.size() >= 6 ? name.substr(name.size() - 6) : name, "_proxy")) {
    return false;
  }
  if (lower) return true;
  static constexpr std::string_view kHarmless[] = {
      "LANG",          "LANGUAGE",        "TZ",
      "COLUMNS",       "LINES",           "TERM",
      "NO_COLOR",      "DEBIAN_FRONTEND", "DEBIAN_PRIORITY",
      "SYSTEMD_COLORS"};
  for (std::string_view h : kHarmless) {
    if (name == h) return true;
  }
  return text::HasPrefix(name, "LC_") && name.size() > 3;
}

// Returns PATH or HOME when text mentions it in a way that may set it. The test leans towards
// reporting: the name standing alone as a word counts even with no "=" after it. With both present
// PATH is returned, as it is searched for first.
std::optional<std::string_view> changedLookupVariable(std::string_view text) {
  for (std::string_view name : {std::string_view("PATH"), std::string_view("HOME")}) {
    for (size_t at = text.find(name); at != text.npos; at = text.find(name, at + 1)) {
      size_t end = at + name.size();
      auto nameChar = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if ((at > 0 && nameChar(text[at - 1])) || (end < text.size() && nameChar(text[end]))) {
        continue;  // part of a longer name (CDPATH, MANPATH, HOMEDIR)
      }
      if (at > 0 && text[at - 1] == '$') continue;  // $PATH
      // Inside "${...}" the name is only read unless "=" or ":=" follows it, since those assign a
      // default.
      if (at > 1 && text[at - 1] == '{' && text[at - 2] == '$') {
        std::string_view rest = text.substr(end);
        if (!text::HasPrefix(rest, "=") && !text::HasPrefix(rest, ":=")) continue;  // ${PATH:-x}
      }
      return name;
    }
  }
  return std::nullopt;
}

// Collects the variable names that a builtin sets or unsets, and with them some option words that
// the caller should see, such as a declare option containing "f" or "n".
std::vector<std::string_view> builtinAssignments(const std::vector<std::string>& argv) {
  std::vector<std::string_view> out;
  if (argv.empty()) return out;
  std::string_view prog = argv[0];
  // Cuts "x[1]=2" and "x+=1" down to "x".
  auto nameOf = [](std::string_view a) { return a.substr(0, a.find_first_of("[+=")); };
  bool declares = prog == "export" || prog == "declare" || prog == "typeset" || prog == "local" ||
                  prog == "readonly";
  // The options that take a value, and those whose value is a variable's name.
  std::string_view valued;
  // The letters here must also be in valued, because the option loop looks at named only after it
  // has found the letter there.
  std::string_view named;
  if (prog == "read") {
    valued = "adinNptu";
    named = "a";
  } else if (prog == "mapfile" || prog == "readarray") {
    valued = "dnOsuCc";
  } else if (prog != "unset" && !declares) {
    // "-" marks a program that this branch does not handle. An empty string cannot do so, as it
    // already means a builtin whose options take no value here, such as unset.
    valued = "-";  // not one of these builtins
  }
  if (valued != "-") {
    bool optionsEnded = false;
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (!optionsEnded && a == "--") {
        optionsEnded = true;
        continue;
      }
      // declare and its kin also take options with "+", as in "+x". A lone "-" is no option.
      bool option = !optionsEnded && a.size() > 1 && (a[0] == '-' || (declares && a[0] == '+'));
      if (!option) {
        out.push_back(declares ? nameOf(a) : a);
        continue;
      }
      // Functions and name references: what they set is not a plain variable.
      if (declares && a.find_first_of("fn") != a.npos) out.push_back(a);
      // A callback run for each line read.
      if ((prog == "mapfile" || prog == "readarray") && a.find('C') != a.npos) out.push_back(a);
      // Walks a cluster of letters up to the first that takes a value. The value is the rest of
      // the word, or else the next word: "read -ra arr" passes "r", then "a" takes "arr".
      for (size_t k = 1; k < a.size(); ++k) {
        if (valued.find(a[k]) == valued.npos) continue;
        std::string_view value;
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
        } else if (i + 1 < argv.size()) {
          // Moving i on keeps the value from being read as a variable: in "read -p Name: x" only
          // "x" is collected.
          value = argv[++i];
        }
        if (named.find(a[k]) != named.npos) out.push_back(value);
        break;
      }
    }
    return out;
  }
  if (prog == "printf") {
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--") break;
      if (argv[i] == "-v") out.push_back(argv[i + 1]);
      if (text::HasPrefix(argv[i], "-v") && argv[i].size() > 2) out.push_back(argv[i].substr(2));
    }
    return out;
  }
  // The form is "getopts optstring name", so the variable is the second argument.
  if (prog == "getopts" && argv.size() > 2) out.push_back(argv[2]);
  return out;
}

// ls and stat qualify with any arguments; du only while no option makes it read a list or patterns
// from a file.
bool metadataOnly(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string_view prog = argv[0];
  if (prog == "ls" || prog == "stat") return true;
  if (prog != "du") return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (text::HasPrefix(a, "--")) {
      if (a.find("files0") != a.npos || a.find("exclude-from") != a.npos) return false;
      // GNU long options may be shortened, so what stands before "=" is tested as a prefix of the
      // full name: "--exclude-f=list" is caught. Plain "--exclude=x" is a prefix too and also
      // gives false.
      if (text::HasPrefix("--exclude-from", a.substr(0, a.find('='))) && a.size() > 4) return false;
      if (text::HasPrefix("--files0-from", a.substr(0, a.find('='))) && a.size() > 3) return false;
    } else if (text::HasPrefix(a, "-") && a.find('X') != a.npos) {
      return false;  // -X FILE: patterns read from FILE
    }
  }
  return true;
}

// Adds the names that "${name=value}" and "${name:=value}" set when they are expanded.
void expansionAssignments(std::string_view text, std::vector<std::string>& out) {
  // Going on just after the "${" finds expansions nested in a default: "${a:=${b=1}}" adds a and
  // then b.
  for (size_t at = text.find("${"); at != text.npos; at = text.find("${", at + 2)) {
    size_t k = at + 2;
    while (k < text.size() && (isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
    // No name follows directly, as in "${#x}" or "${!x}".
    if (k == at + 2) continue;
    std::string_view rest = text.substr(k);
    if (text::HasPrefix(rest, "=") || text::HasPrefix(rest, ":=")) {
      out.emplace_back(text.substr(at + 2, k - at - 2));
    }
  }
}

namespace {

bool isOctalMode(std::string_view a) {
  return !a.empty() && a.size() <= 4 && a.find_first_not_of("01234567") == a.npos;
}

// A symbolic mode as umask takes it: clauses [ugoa]*[-+=][rwxXst]* separated by commas.
bool isSymbolicMode(std::string_view a) {
  if (a.empty()) return false;
  for (std::string_view clause : text::Split(a, ',')) {
    // k is the operator, the first character that is not one of "ugoa". A clause without one, such
    // as "go", is refused; "go=" is accepted, since nothing need follow the operator.
    size_t k = clause.find_first_not_of("ugoa");
    if (k == clause.npos || std::string_view("-+=").find(clause[k]) == std::string_view::npos) {
      return false;
    }
    if (clause.find_first_not_of("rwxXst", k + 1) != clause.npos) return false;
  }
  return true;
}

}  // namespace

// True only for forms recognised below; any other builtin or argument gives false.
bool harmlessBuiltin(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string_view prog = argv[0];
  if (prog == ":") return true;
  if (prog == "trap") return !trapAction(argv).has_value();
  // Any word after exec would be a command that replaces the shell.
  if (prog == "exec") return argv.size() == 1;
  if (prog == "umask") {
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      // A mode is accepted only as the last word, so "umask 022 -S" is refused.
      bool ok = a == "-S" || a == "-p" || a == "--" ||
                (i + 1 == argv.size() && (isOctalMode(a) || isSymbolicMode(a)));
      if (!ok) return false;
    }
    return true;
  }
  if (prog == "shopt") {
    static constexpr std::string_view kHarmless[] = {
        "nullglob",        "failglob",     "nocasematch", "lastpipe",
        "inherit_errexit", "checkwinsize", "histappend",  "globasciiranges"};
    // Without -s or -u shopt only reports, so names are checked against the list only after one of
    // them has been seen.
    bool setting = false;
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (a == "-s" || a == "-u") {
        setting = true;
      } else if (a == "-p" || a == "-q") {
        continue;
      } else if (text::HasPrefix(a, "-")) {
        return false;  // -o and the rest
      } else if (setting &&
                 std::find(std::begin(kHarmless), std::end(kHarmless), a) == std::end(kHarmless)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// Returns the command that a trap would run later: for trap "rm x" EXIT it is "rm x". The view
// points into argv, which must outlive it.
std::optional<std::string_view> trapAction(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "trap") return std::nullopt;
  size_t i = 1;
  if (i < argv.size() && argv[i] == "--") ++i;
  if (i >= argv.size()) return std::nullopt;  // lists the traps
  std::string_view action = argv[i];
  // The test on i matters: after "--", "-l" and "-p" are no longer options but the action itself.
  if (i == 1 && (action == "-l" || action == "-p")) return std::nullopt;
  if (action == "-" || action.empty()) return std::nullopt;  // reset or ignore
  if (i + 1 >= argv.size()) return std::nullopt;             // "trap SIGNAL" resets it
  return action;
}

// A plain text search, so a match inside quotes or a longer word ("functions") counts as well. The
// order of the table, not of the text, decides which construct is returned.
std::optional<std::string_view> bashOnlyConstruct(std::string_view text) {
  static constexpr std::string_view kConstructs[] = {"$'", "$\"", "[[", "<<<", "&>", "function"};
  for (std::string_view c : kConstructs) {
    if (text.find(c) != text.npos) return c;
  }
  for (size_t at = text.find("(("); at != text.npos; at = text.find("((", at + 2)) {
    // "$((" is the arithmetic expansion of the standard shell and is passed over; a bare "((" is a
    // bash command.
    if (at == 0 || text[at - 1] != '$') return std::string_view("((");
  }
  return std::nullopt;
}

// let evaluates its arguments as arithmetic, and with them array subscripts, so a substitution in
// quotes such as 'a[$(id)]=1' still runs. Only a "$" or backtick after the first "[" counts.
bool evaluatesSubscriptCommands(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "let") return false;
  return std::any_of(argv.begin() + 1, argv.end(), [](const std::string& a) {
    size_t open = a.find('[');
    return open != std::string::npos && a.find_first_of("$`", open) != std::string::npos;
  });
}

// True when a subscript in text holds a backtick, "$(" or an escape that could decode to one of
// them. A plain "a[$i]" does not count, while "a[$((i+1))]" does, as it also has "$(".
bool hidesSubscriptCommand(std::string_view text) {
  int depth = 0;  // open subscripts
  // Outside a subscript only a "[" matters: most texts hold none, and the others few, so the
  // scan jumps from one to the next (memchr) and looks at every byte only inside subscripts.
  for (size_t at = text.find('['); at < text.size(); ++at) {
    if (depth == 0 && text[at] != '[') {
      at = text.find('[', at);
      if (at == std::string_view::npos) return false;
    }
    char c = text[at];
    if (c != '[' && c != ']' && c != '`' && c != '$' && c != '\\') continue;
    if (c == '[') {
      // What stands before the "[", quotes and escapes passed over: a name, or the end of an
      // expansion or substitution ("a"'[', ${x}[, $(echo a)'[') makes it a subscript.
      size_t b = at;
      while (b > 0 && std::string_view("'\"\\$").find(text[b - 1]) != std::string_view::npos) --b;
      char before = b > 0 ? text[b - 1] : ' ';
      bool name = isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '}' ||
                  before == ')' || before == '`';
      // Inside a subscript each "[" nests, whatever stands before it, so that its "]" does not
      // close the outer one. In "a[b[1]$(id)]" depth goes 1, 2, 1 and is still 1 at the "$(".
      if (depth > 0 || name) ++depth;
    } else if (c == ']') {
      // A "]" outside a subscript, like the one that ends "[ -f x ]", must not take depth below 0.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      continue;
    } else if (c == '`') {
      return true;
    } else if (c == '$') {
      size_t next = at + 1;
      while (next < text.size() && text[next] == '\\') ++next;  // \$\( is $( once unquoted
      if (next < text.size() && text[next] == '(') return true;
    } else if (at + 1 < text.size()) {
      // \x24, \u0024, \044: a "$" or a backtick once $'...', echo -e or printf decode it.
      char next = text[at + 1];
      // An escaped "$" or backtick is looked at as the next character.
      if (next == 'x' || next == 'u' || next == 'U' || (next >= '0' && next <= '7')) return true;
    }
  }
  return false;
}

// The name is compared whole, so "/bin/echo" is not found here.
bool opensNoArgumentFiles(std::string_view program) {
  static constexpr std::string_view kPrograms[] = {
      "echo",     "printf",  "test",  "[",     "true",   "false",   ":",        "exit",
      "return",   "shift",   "set",   "unset", "export", "declare", "local",    "readonly",
      "typeset",  "let",     "sleep", "kill",  "wait",   "break",   "continue", "seq",
      "basename", "dirname", "expr",  "id",    "whoami", "uname",   "cd",       "pushd",
      "popd",     "umask",   "shopt", "trap",  "read",   "getopts", "[["};
  return std::find(std::begin(kPrograms), std::end(kPrograms), program) != std::end(kPrograms);
}

bool writesDevSinks(std::string_view program) { return program == "tee" || program == "tar"; }

// "hash -p FILE name" makes bash run FILE whenever name is called later. The letter is looked for
// anywhere in the option word, which covers clusters such as "-rp".
bool changesHashedPrograms(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "hash") return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") break;
    if (text::HasPrefix(argv[i], "-") && argv[i].find('p') != std::string::npos) return true;
  }
  return false;
}

// Plain loops: find_first_of with a set calls memchr on the set for every byte of the word.
bool isComputed(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c == '$' || c == '`'; });
}

bool hasWildcard(std::string_view word) {
  return std::any_of(word.begin(), word.end(),
                     [](char c) { return c == '*' || c == '?' || c == '['; });
}

bool looksLikePath(std::string_view a) {
  // A path starts with "/", "." or "~" (most words start with none of them), a URL with a
  // letter.
  if (a.empty() || (a[0] != '/' && a[0] != '.' && a[0] != '~')) return false;
  // The first character alone is not enough: ".profile" and "~bob/x" get past the line above but
  // match none of the forms here.
  if (a == "." || a == ".." || a == "~") return true;
  return a[0] == '/' || text::HasPrefix(a, "./") || text::HasPrefix(a, "../") ||
         text::HasPrefix(a, "~/");
}

bool isUrl(std::string_view a) {
  size_t sep = a.find("://");
  if (sep == a.npos || sep == 0 || !isalpha(static_cast<unsigned char>(a[0]))) return false;
  for (char c : a.substr(0, sep)) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

bool takesUrls(std::string_view program) {
  static constexpr std::string_view kPrograms[] = {
      "curl",   "wget",   "git",  "rsync",   "ftp",     "lftp", "sftp",    "scp",  "ssh",  "aria2c",
      "lynx",   "links",  "w3m",  "svn",     "hg",      "apt",  "apt-get", "pip",  "pip3", "npm",
      "docker", "podman", "helm", "kubectl", "openssl", "nc",   "socat",   "http", "xh"};
  return std::find(std::begin(kPrograms), std::end(kPrograms), program) != std::end(kPrograms);
}

void pathArgs(std::span<const std::string> args, bool all, std::vector<std::string_view>& out,
              bool urls) {
  // Clearing first lets a caller reuse one vector for many commands. The views added point into
  // args, which must outlive them.
  out.clear();
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (!optionsEnded && a == "--") {
      // From here on a word that starts with "-" is an ordinary argument.
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && !a.empty() && a[0] == '-') {
      // The value of --name=value names a file as surely as a separate word does: with all,
      // every literal value is taken (a plain name such as --cursor-file=agent.md among them),
      // but not a pattern (--exclude=*.log), which bash does not match against files there.
      size_t eq = a.find('=', 1);
      // An option without "=" adds nothing, nor does a lone "-". A value given as a separate word,
      // as in "-o out", is handled as an ordinary argument on the next turn.
      if (eq == a.npos) continue;
      std::string_view value = a.substr(eq + 1);
      bool literal =
          !value.empty() && !(urls && isUrl(value)) && !hasWildcard(value) && !isComputed(value);
      if (all ? literal || looksLikePath(value) : looksLikePath(value)) {
        out.push_back(value);
      }
      continue;
    }
    // "{}", ";" and "+" are the placeholder and the terminators of find -exec, not files.
    if (a.empty() || (urls && isUrl(a)) || a == "{}" || a == ";" || a == "+") continue;
    if (all || looksLikePath(a)) out.push_back(a);
  }
}

std::vector<std::string_view> pathArgs(std::span<const std::string> args, bool all, bool urls) {
  std::vector<std::string_view> out;
  pathArgs(args, all, out, urls);
  return out;
}

// Appends the words that word expands to, or word itself when it has no pair of braces. On false
// out may hold part of the expansion, so it must not be taken as complete.
bool expandBraces(std::string_view word, std::vector<std::string>& out) {
  if (word.find('{') == word.npos || word.find('}') == word.npos) {
    out.emplace_back(word);
    return true;
  }
  // The limit applies to this word alone: what out already holds is added to the cap.
  return expandInto(word, out, out.size() + maxExpansion);
}

std::string expandTilde(std::string_view word) {
  if (word.find('~') == word.npos) return std::string(word);
  if (text::HasPrefix(word, "-")) {
    size_t eq = word.find('=');
    if (eq == word.npos) return std::string(word);
    // In an option only the value after the first "=" is expanded: "--dir=~bob/x" keeps "--dir="
    // and gets bob's home directory in place of "~bob".
    return std::string(word.substr(0, eq + 1)) + tildePrefix(word.substr(eq + 1));
  }
  return tildePrefix(word);
}

// An empty list means that nothing matches; nullopt means that the answer is unknown, because
// there are more than limit matches or glob failed. Callers must keep the two apart.
std::optional<std::vector<std::string>> globMatches(const std::string& pattern, size_t limit) {
  glob_t g{};
  // GLOB_NOESCAPE makes a backslash in pattern an ordinary character, and GLOB_NOSORT leaves the
  // matches in no set order.
  int rc = glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g);
  std::optional<std::vector<std::string>> out;
  if (rc == 0 && g.gl_pathc <= limit) {
    out.emplace();
    for (size_t i = 0; i < g.gl_pathc; ++i) out->emplace_back(g.gl_pathv[i]);
  } else if (rc == GLOB_NOMATCH) {
    out.emplace();
  }
  // Reached on every outcome, including too many matches; the paths in out are copies and outlive
  // it.
  globfree(&g);
  return out;
}

}  // namespace tidewell::policy
