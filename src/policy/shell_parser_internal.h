#pragma once

// Word-level helpers of the shell parser that do not need the lexer: decoding of $'...'
// strings and brace expansion. Shared only inside the policy component.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::policy::shellwords {

// The value of the body of an ANSI-C quoted string ($'...'), decoded as bash does (\n, \t,
// \xHH, \NNN, \uHHHH, \cX, ...). A decoded NUL ends the value. The result may hold bytes that
// are not valid UTF-8.
std::string decodeAnsiC(std::string_view body);

// Limits on what one word may expand to.
struct BraceLimits {
  size_t maxWords;  // words one word may become
  size_t maxBytes;  // bytes of all those words together
  size_t maxScan;   // characters examined while looking for braces
};

enum class BraceOutcome { Unchanged, Expanded, TooLarge };

// Brace-expands the raw text of a word (quotes and substitutions still as written) with bash's
// rules ({a,b}, {1..10..2}, {a..e}, nested braces, quoted parts left alone). substEnd(offset)
// returns the offset just past the command or process substitution that starts at offset in
// raw (bash passes those through unchanged). On Expanded, out holds the raw texts of the
// resulting words in order; on TooLarge nothing is produced.
BraceOutcome expandBraces(std::string_view raw, const std::function<size_t(size_t)>& substEnd,
                          const BraceLimits& limits, std::vector<std::string>& out);

}  // namespace tidewell::policy::shellwords
