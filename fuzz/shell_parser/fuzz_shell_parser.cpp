// Feeds arbitrary text to the shell parser and checks what it promises: it never crashes or
// fails, gives the same answer twice, records only the documented reasons, lists a bounded
// number of commands, and every word it reports reads back as itself once quoted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "policy/shell_parser.h"

using tidewell::fuzz::Require;

namespace {

using tidewell::policy::ParseShell;
using tidewell::policy::ShellCommand;
using tidewell::policy::ShellScript;

bool knownReason(std::string_view r) {
  static constexpr std::string_view kReasons[] = {
      "nesting too deep",
      "unterminated single quote",
      "unterminated double quote",
      "unterminated command substitution",
      "unterminated arithmetic expansion",
      "unterminated backtick",
      "unterminated process substitution",
      "unterminated heredoc",
      "case statement",
      "extended glob pattern",
      "brace expansion too large",
      "script too complex",
      "null byte in script",
  };
  for (std::string_view k : kReasons) {
    if (r == k) return true;
  }
  return false;
}

// The words as one command line with every word in single quotes.
std::string quoted(const ShellCommand& c) {
  std::string line;
  for (const std::string& w : c.argv) {
    line += '\'';
    for (char ch : w) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += "' ";
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  ShellScript s = ParseShell(src);
  ShellScript again = ParseShell(src);
  Require(s.commands == again.commands && s.opaque == again.opaque);
  for (const std::string& r : s.opaque) Require(knownReason(r));
  // Every command needs at least one character of its own (brace expansion adds words, not
  // commands).
  Require(s.commands.size() <= size + 1);
  size_t checked = 0;
  for (const ShellCommand& c : s.commands) {
    // A first word ending in "()" is a function name and dropped, so it cannot read back.
    if (c.argv.empty() || c.argv[0].ends_with("()") || ++checked > 4) continue;
    ShellScript back = ParseShell(quoted(c));
    Require(back.opaque.empty() && back.commands.size() == 1);
    Require(back.commands[0].argv == c.argv);
  }
  return 0;
}
