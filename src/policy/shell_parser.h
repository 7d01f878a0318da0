#pragma once

// Splits a shell script into the flat list of simple commands it would run, without running or
// expanding anything, so that the Guard can check every program, argument and redirection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tidewell::policy {

// The deepest nesting level of substitutions that is analysed; deeper text is opaque.
inline constexpr int maxShellDepth = 8;

// One redirection of a simple command.
struct Redirect {
  std::string op;      // the operator without leading descriptor digits: "<", ">", ">>", "<<", ...
  std::string target;  // the word after the operator, after quote removal

  // True when the redirection can write: the operator contains ">" (so "<>" counts).
  bool Writes() const;

  bool operator==(const Redirect&) const = default;
};

// One simple command: its words as bash passes them, and its redirections in order.
//
// Words are brace-expanded ({a,b} gives two words), quotes are removed and $'...' is decoded;
// nothing that depends on run time is evaluated: variables and ${...} stay as written, and a
// substitution becomes the placeholder "$(...)" (also for backticks), "$((...))" or "<(...)"
// (both directions), so that every computed word contains "$" or "<(".
struct ShellCommand {
  // Where a command stands in the script, for the checks that follow the working directory.
  enum Place : unsigned {
    Subshell = 1,      // runs in a subshell: ( ), a substitution, a pipeline, a background list
    Repeated = 2,      // may run more than once, or later: inside a loop or a function body
    AfterAnd = 4,      // joined to the command before it by "&&" in an and-or list that has no
                       // "||" and no "!" before it: it runs only if all of those succeeded
    Substitution = 8,  // part of a command, process or backtick substitution (it runs while
                       // the words of the command that holds it are expanded)
    Definition = 16,   // the name of a function defined here (NAME() { ...; }): not a command
    Conditional = 32,  // may not run: inside if ... fi or a case clause, or after && or || in
                       // its and-or list
  };

  std::vector<std::string> argv;  // argv[0] is the program as written; empty for "> file"
  std::vector<Redirect> redirects;
  // The variable assignments written before the program (NAME=value), after quote removal.
  std::vector<std::string> assigns;
  unsigned place = 0;  // Place bits
  // The function whose body holds the command (numbered from 1 in the order defined; 0 for
  // none); for a Definition, the function it defines.
  unsigned function = 0;
  // Bit k: word k of argv holds a *, ? or [ written unquoted, which bash matches against the
  // files that exist ('*.conf' is a word, *.conf a pattern). Words from the 64th on count as
  // patterns.
  uint64_t globbed = 0;
  // Bit k: word k of argv holds an expansion (a variable, a substitution, arithmetic) written
  // unquoted or in double quotes, so its text is known only when the script runs. A "$" inside
  // single quotes is a literal. Words from the 64th on count as computed.
  uint64_t computed = 0;

  // Whether word k of argv may be matched against files.
  bool Globbed(size_t k) const { return k >= 64 || ((globbed >> k) & 1) != 0; }
  // Whether word k of argv may hold text known only at run time.
  bool Computed(size_t k) const { return k >= 64 || ((computed >> k) & 1) != 0; }

  // Two commands are the same when they run the same words with the same redirections.
  bool operator==(const ShellCommand& o) const {
    return argv == o.argv && redirects == o.redirects;
  }
};

// The result of parsing a script.
struct ShellScript {
  // Every simple command found; the commands of a substitution come before those of the text
  // that contains it.
  std::vector<ShellCommand> commands;
  // Why some part of the script could not be analysed, in the order found; empty when
  // everything was analysed.
  std::vector<std::string> opaque;
  // The names of the variables that assignment words give a value, in the order found: those
  // before a command (A=1 cmd, which the command's environment gets), those that make up a
  // line of their own (A=1) and the variable of a for or select loop. Builtins that assign
  // (export, read, printf -v, ...) are commands and are not listed here.
  std::vector<std::string> assigned;
};

// Parses the script text src (nesting level 0). Never fails: whatever cannot be analysed with
// confidence is recorded in the result's opaque list, with one of these reasons: "nesting too
// deep", "unterminated single quote", "unterminated double quote", "unterminated command
// substitution", "unterminated arithmetic expansion", "unterminated backtick", "unterminated
// process substitution", "unterminated heredoc", "case statement", "extended glob pattern",
// "brace expansion too large", "script too complex", "null byte in script". Does not block;
// time and memory grow linearly with the size of src (brace expansion is capped).
ShellScript ParseShell(std::string_view src);

// ParseShell for a caller that refuses every script with an opaque reason: the opaque and
// assigned lists are those ParseShell gives, and so are the commands of a script without
// reasons; a script with reasons comes back without commands (once the first reason is found
// they are no longer assembled, which makes the rest of the parse cheaper).
ShellScript ParseShellReasons(std::string_view src);

// Parses src at nesting level depth and appends its commands and opaque reasons to out
// (a level above maxShellDepth only records "nesting too deep"). Does not block.
void parseShellInto(std::string_view src, int depth, ShellScript& out);

// The variable-assignment pattern "^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=" (NAME=value,
// NAME+=value, NAME[i]=value), compiled once.
const re2::RE2& assignmentRe();

// True when word starts with a variable assignment (matches assignmentRe).
bool isAssignment(std::string_view word);

}  // namespace tidewell::policy
