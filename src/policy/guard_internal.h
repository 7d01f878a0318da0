#pragma once

// Shared only between the Guard's sources (guard.cpp, guard_paths.cpp, guard_words.cpp) and
// their tests.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/guard.h"

namespace tidewell::policy {

// A directory as the checks use it: the cleaned absolute path (for messages and for resolving
// relative names) and the same path with its links resolved (for every inside/outside test).
struct Dir {
  std::string path;
  std::string real;
};

// What lstat and readlink said about the absolute paths one check has walked through. A check
// takes the file system as it finds it at its start, and scripts walk the same directories
// again and again: each path is asked about once per check.
class LinkCache {
 public:
  enum class Kind { Missing, Plain, Link, BrokenLink };
  struct Entry {
    Kind kind = Kind::Missing;
    std::string target;  // the link's target, for Link
  };
  // The entry of the absolute path, looked up on the file system the first time.
  const Entry& Look(const std::string& path);

 private:
  // A directory in which many names are looked up is read once instead: a name it does not
  // hold is missing, one that is neither a link nor of unknown type is plain.
  struct Listing {
    int looks = 0;
    bool read = false;                                     // names holds the whole directory
    std::unordered_map<std::string, unsigned char> names;  // name -> dirent type
  };
  const Listing* listingOf(std::string_view dir);
  Entry lookUp(const std::string& path);

  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Listing> listings_;
};

// Resolves rel (relative to the link-free directory realStart, or absolute) the way the kernel
// walks a path: ".." after a symbolic link goes to the parent of the link's target, and a link
// whose target does not exist is still followed. See RealPath for followLast. With a cache,
// each path element already met in the same check costs no system call. With selfCwd (the real
// working directory of the process that will open the path), /proc/self/cwd and /proc/self/root
// lead there and to "/", and what else lies below /proc/self is taken as written; without it
// /proc/self is resolved in this process.
std::string resolveReal(std::string_view realStart, std::string_view rel, bool followLast,
                        LinkCache* cache = nullptr, std::string_view selfCwd = {});

// The directory part of a cleaned absolute path ("/a/b" gives "/a", "/a" and "/" give "/").
std::string_view dirOf(std::string_view path);
// The last element of a cleaned absolute path ("/" for the root itself).
std::string_view baseOf(std::string_view path);

// True when path equals dir or lies below it (both cleaned absolute paths).
bool isWithin(std::string_view path, std::string_view dir);

// True for the fixed system directories that can never be deleted.
bool isCriticalPath(std::string_view path);

// The reason why op on the resolved path real is refused because real is one of the program's
// own files directly inside realRoot; nullopt when it is not protected for op.
std::optional<std::string_view> protectedReason(std::string_view real, Op op,
                                                std::string_view realRoot,
                                                std::string_view agentFile);

// True when the word's value is only known when the shell runs: it contains "$" or a backtick.
bool isComputed(std::string_view word);
// True when the word contains a wildcard character: "*", "?" or "[".
bool hasWildcard(std::string_view word);

// looksLikePath and pathArgs of the checks: which arguments name files. A word with "://" is
// a URL, and not a file, only when urls is true (the program takes URL operands) and it
// starts with a scheme; otherwise it is a path like any other (after "mkdir x:", the word
// x://../.. is one).
bool looksLikePath(std::string_view arg);
std::vector<std::string_view> pathArgs(std::span<const std::string> args, bool all,
                                       bool urls = true);
// The same into out (cleared first), so that a caller can reuse one buffer.
void pathArgs(std::span<const std::string> args, bool all, std::vector<std::string_view>& out,
              bool urls = true);

// True when the word starts with a URL scheme and "://".
bool isUrl(std::string_view word);
// True for the programs that take URL operands (network clients, version control, package
// tools).
bool takesUrls(std::string_view program);

// True when giving the variable name a value (in a command's environment or in the shell)
// cannot change what the checked commands do: a name with a lower-case letter (programs read
// upper-case names; the *_proxy names excepted) or one of a few upper-case names that only
// choose a language, a time zone or a screen size. A name that is not a plain identifier (a
// computed one) is never harmless.
bool harmlessVariable(std::string_view name);

// The variable, PATH or HOME, that the script text may change (so that the program a name runs,
// or the files read as a program's configuration, are not the ones checked): any mention of
// the name other than a plain reference ($PATH, ${PATH}, ${PATH:-...}); nullopt when there is
// none.
std::optional<std::string_view> changedLookupVariable(std::string_view text);

// The variables that the builtin command argv gives a value (export, declare, typeset, local,
// readonly, read, printf -v, mapfile, readarray, getopts, unset); a computed name is given as
// written, and a form that sets functions or name references ("export -f", "declare -n") as
// the option itself. Empty for other commands.
std::vector<std::string_view> builtinAssignments(const std::vector<std::string>& argv);

// True when the command reads only the metadata of the files it names (names, sizes, times,
// modes), never their content: ls, stat, and du without the options that read a list of
// names or patterns from a file. Reading a file's metadata is not reading the file.
bool metadataOnly(const std::vector<std::string>& argv);

// The variables that the parameter expansions ${NAME:=value} and ${NAME=value} in text assign,
// appended to out.
void expansionAssignments(std::string_view text, std::vector<std::string>& out);

// The shell builtins that change nothing outside the shell itself, in the forms known to be
// harmless: ":" (its words are only expanded), "exec" with nothing but redirections, "umask"
// (shown or set), "shopt" shown or setting the options that do not change which files a word
// names (nullglob, failglob, ...). True for those.
bool harmlessBuiltin(const std::vector<std::string>& argv);

// The command text of "trap ACTION SIGNAL...", which the shell runs later; nullopt for the
// other forms (trap, trap -l, trap -p, trap '' SIG, trap - SIG, trap SIG) and for other
// commands.
std::optional<std::string_view> trapAction(const std::vector<std::string>& argv);

// True for the programs that may be given /dev/null (and the other harmless devices) as a file
// to write without writing anywhere: tee and tar.
bool writesDevSinks(std::string_view program);

// True for "hash -p FILE NAME", which makes NAME run FILE.
bool changesHashedPrograms(const std::vector<std::string>& argv);

// The operands of cp, mv, install, ln and rsync: where the copies land. nullopt for other
// programs.
struct CopyTargets {
  std::vector<std::string_view> operands;     // the sources (every operand but the last)
  std::optional<std::string_view> last;       // the last operand when there is no -t
  std::optional<std::string_view> directory;  // the -t / --target-directory value
  bool hardLink = false;                      // ln without -s: the sources get a second name
  bool contents = false;                      // rsync: "src/" copies the contents of src
  bool noTargetDirectory = false;             // -T: a directory's contents land in the last operand
};
std::optional<CopyTargets> copyTargets(const std::vector<std::string>& argv);

// The directories where tar, unzip, cpio or patch write the names that the archive or the patch
// holds ("." for the working directory); nullopt when the command extracts nothing (lists,
// tests, creates, or patches the file it names).
std::optional<std::vector<std::string_view>> extractionDirs(const std::vector<std::string>& argv);

// Why the git repository that a command run in realCwd would use is not one inside realRoot
// that the checks know (a .git that is not a directory, a repository above the root, a work
// tree set elsewhere); nullopt when it is. Reads the file system.
std::optional<std::string> gitRepositoryProblem(std::string_view realCwd,
                                                std::string_view realRoot);

// What, in the git repository that a command run in realCwd would use, may make git run a
// program or read another repository, when that repository lies inside realRoot (where the
// agent may have written it): a configuration key not known to be harmless (core.fsmonitor,
// core.pager, diff.*.textconv, filter.*, include.path, ...), a hook, a .git that is not a
// directory, alternates. nullopt when there is nothing, or no repository inside realRoot.
// Reads the file system.
std::optional<std::string> gitRepositoryRuns(std::string_view realCwd, std::string_view realRoot);

// The names in the directory (without "." and ".."); nullopt when it cannot be read.
std::optional<std::vector<std::string>> directoryNames(const std::string& dir);

// The bash constructs that dash, the shell behind sh on this system, reads differently (so that
// commands bash would not run may run): $'...', $"...", [[, (( as an arithmetic command, <<<,
// &> and the function keyword. The first one found in text, or nullopt.
std::optional<std::string_view> bashOnlyConstruct(std::string_view text);

// Whether let would evaluate, as arithmetic, an argument whose text holds an array subscript
// with a substitution ('a[$(cmd)]'): bash then runs that command, which the parser saw only as
// quoted text.
bool evaluatesSubscriptCommands(const std::vector<std::string>& argv);

// Whether the script text holds, inside an array subscript (NAME[...]), a command substitution
// that bash may run when it evaluates the subscript as arithmetic, though the parser saw no
// command there: "$(" or a backtick in any quoting ('a[$(cmd)]' reaches [[ -eq ]], (( )),
// declare -i, printf -v, read, ${!x}, ... as text), or an escape that $'...' or printf turn
// into one. Also an unclosed subscript before such a text ('a['; x='$(cmd)]').
bool hidesSubscriptCommand(std::string_view text);

// True for the programs and builtins that never open a file named by an argument (echo,
// printf, test, ...): a computed argument of theirs names no file they read.
bool opensNoArgumentFiles(std::string_view program);

// The standard search path of the system's programs.
inline constexpr std::string_view kStandardPath[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The upper bound of words that one shell word may expand to before a check gives up.
inline constexpr size_t maxExpansion = 4096;

// Brace expansion of one shell word as bash performs it before running a command:
// "{a,b}c" gives "ac" and "bc", "x{1..3}" gives "x1" "x2" "x3", "${v}" and "{a}" stay as they
// are. Appends the words to out; false when the word expands to more than maxExpansion words.
bool expandBraces(std::string_view word, std::vector<std::string>& out);

// Tilde expansion of one shell word: "~user/..." becomes that user's home directory when the
// user exists; "~+", "~-" and the directory-stack forms become the variable references $PWD,
// $OLDPWD and $DIRSTACK (so every later check sees a computed word); "~" and "~/..." are left
// for Resolve. Also applied after the first "=" of an option word (--dir=~user/x).
std::string expandTilde(std::string_view word);

// The files that the wildcard pattern (an absolute path) matches now, at most limit of them;
// nullopt when there are more.
std::optional<std::vector<std::string>> globMatches(const std::string& pattern, size_t limit);

}  // namespace tidewell::policy
