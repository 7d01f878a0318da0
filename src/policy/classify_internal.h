#pragma once

// Shared only between classify.cpp (the generic steps) and risk_table.cpp (the per-program
// knowledge), and their tests.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "policy/classify.h"

namespace tidewell::policy {

using Args = std::vector<std::string>;
using Words = std::initializer_list<std::string_view>;

// Deepest level of wrappers, nested scripts and find or xargs commands that is classified.
inline constexpr int maxClassifyDepth = 8;

// The recursive form of Classify; depth counts the levels above this command.
Classification classify(const Args& argv, int depth);
// ClassifyWithAssignments at the given depth.
Classification classifyAssigned(const Args& assignments, const Args& argv, int depth);

// What the program risk table says about one program and its arguments.
struct ProgramRisks {
  std::vector<Risk> risks;
  bool allArgsArePaths = false;
  std::vector<Classification> nested;
  // The parsed script when the command runs one (xargs sh -c ...), so that its redirections
  // are still checked.
  std::shared_ptr<const ShellScript> script;
};

// The risks of program prog (already reduced to its last path element and looked through
// wrappers and shells) with arguments args; "unknown" for a program the table does not know.
ProgramRisks programRisks(std::string_view prog, const Args& args, int depth);

// ip: "admin" for batch files and for every verb that is not a listing.
ProgramRisks classifyIP(const Args& args);

// The rules that read options through the option tables (option_rules.cpp).

struct OptionRow;

// The risks r of a command of program prog, checked against its options: with a row, an
// option the row does not know adds "unknown", a written option or an extra operand adds
// "write"; without a row, a command that only reads becomes "unknown" when it is given any
// option at all.
ProgramRisks checkedOptions(std::string_view prog, const Args& args, ProgramRisks r);
// The same through a given row.
ProgramRisks optionRisks(const OptionRow& row, const Args& args, ProgramRisks r);
// sed: "write" with paths in place; "unknown" for a script that runs a program, writes or reads
// a file, or comes from a file or standard input.
ProgramRisks sedRisks(const Args& args);
// True when the sed script has no command that runs a program or writes or reads a file.
bool sedScriptSafe(std::string_view script);
ProgramRisks xxdRisks(const Args& args);
// ssh, scp and sftp: "unknown" for options that run a local program, write a local file or read
// another configuration (-F, -E, -S, -o ProxyCommand=..., -o LocalCommand=...).
ProgramRisks sshRisks(std::string_view prog, const Args& args);
// socat: "network" when both addresses only reach the network or the standard streams.
ProgramRisks socatRisks(const Args& args);
ProgramRisks tarRisks(const Args& args);
// gcc, cc, g++, c++, clang, clang++: "write" when every option is one known to be harmless;
// "write", "unknown" otherwise (a wrapper, a plugin, a -B directory, options from a file, ...).
ProgramRisks compilerRisks(const Args& args);
// install: "write" with paths; "admin" for a setuid or setgid mode, an owner or a group (in any
// spelling getopt accepts: -Dm4755, --mo=4755, --own=root); "unknown" for an unknown option.
ProgramRisks installRisks(const Args& args);
// cp, mv, ln: "write" with paths; "unknown" for an option not known for the program, or a
// backup suffix that puts the backup elsewhere or under a protected name.
ProgramRisks copyRisks(std::string_view prog, const Args& args);
// zip: "write"; "delete" when it moves the files into the archive (-m); "unknown" when it runs
// a program or reads the names from standard input.
ProgramRisks zipRisks(const Args& args);
// True when apt, apt-get or aptitude is given a configuration file (-c) or a setting (-o)
// other than the few known to run nothing and move nothing.
bool aptConfigRuns(const Args& args);
// ld, as, strip: "write" with everyday options; "unknown" for any other (-plugin, @FILE, ...).
ProgramRisks binutilsRisks(std::string_view prog, const Args& args);
// ar, 7z: "write"; "unknown" when extracting, loading a plugin or reading names from a file;
// "delete" for 7z -sdel.
ProgramRisks archiverRisks(std::string_view prog, const Args& args);
ProgramRisks opensslRisks(const Args& args);
// git: the global options, then the verb's risks (verbRisks) and its options.
ProgramRisks gitRisks(const Args& args, ProgramRisks (*verbRisks)(std::string_view, const Args&));
// find: "read-only", plus "delete" for -delete, "write" for -fls and -fprint*, and the commands
// of -exec, -execdir, -ok and -okdir as nested classifications; "unknown" for a primary it does
// not know, for -delete without a root, and beside a command run on {} that does more than read.
ProgramRisks findRisks(const Args& args, int depth);
// awk: "read-only" for a literal program that only computes and prints to standard output.
ProgramRisks awkRisks(std::string_view prog, const Args& args);
bool awkProgramSafe(std::string_view program);
// True when an assignment before a command (NAME=value) cannot change what the command does
// beyond its output's look: LC_*, LANG, TZ, TERM, COLUMNS, NO_COLOR, an empty PAGER, ...
bool harmlessAssignment(std::string_view word);
// True for a shell variable that changes how commands are found or run (PATH, IFS, LD_*, ...).
bool specialShellVariable(std::string_view name);

// Argument predicates of the rules.

// The arguments after the leading options. "--" ends the options (the result starts after it);
// an argument that does not start with "-", or is "-", ends them (the result starts at it). An
// option that takes a separate value skips the following argument too: an option equal to one
// of valueFlags, a long option that abbreviates one of the long valueFlags (unless it is itself
// one of plainFlags), and a group of short options whose last letter is one of the short
// valueFlags (a value letter earlier in the group takes the rest of the group as its value).
Args skipFlags(const Args& args, Words valueFlags, Words plainFlags = {});
// The leading option words themselves (their separate values left out).
std::vector<std::string_view> leadingFlags(const Args& args, Words valueFlags,
                                           Words plainFlags = {});
// True when every argument that starts with "-" is allowed; a group of short options is allowed
// when each of its letters is.
bool onlyFlags(const Args& args, Words allowed);
// The first argument that is empty or does not start with "-"; empty when there is none.
std::string_view firstNonFlag(const Args& args);
// True when some argument equals one of options, or, for an option that starts with "--",
// starts with that option followed by "=".
bool hasAny(const Args& args, Words options);
// True when some argument does not start with "-"; an argument in valueFlags skips the next.
bool hasNonFlag(const Args& args, Words valueFlags);
// True when, after the first argument equal to verb, some argument is empty or not an option.
bool hasNonFlagAfterVerb(const Args& args, std::string_view verb);
// True when word is one of the space-separated words of list.
bool inList(std::string_view list, std::string_view word);
// True when arg is a group of short options ("-xvf": one "-", longer than two) one of whose
// letters is in letters.
bool shortGroupHasAny(std::string_view arg, std::string_view letters);

// The fixed program lists, as space-separated names in their documented order.
extern const std::string_view readOnlyPrograms;
extern const std::string_view networkPrograms;
extern const std::string_view destructivePrograms;
extern const std::string_view adminPrograms;
extern const std::string_view writePrograms;

}  // namespace tidewell::policy
