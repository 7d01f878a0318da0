#include "policy/shell_parser.h"

#include <re2/re2.h>

namespace tidewell::policy {

bool Redirect::Writes() const { return op.find('>') != std::string::npos; }

const re2::RE2& assignmentRe() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*(\\[[^]]*\\])?\\+?=");
  return re;
}

bool isAssignment(std::string_view word) {
  // Cheap pre-check: the pattern cannot match without an equals sign.
  if (word.find('=') == std::string_view::npos) return false;
  return re2::RE2::PartialMatch(word, assignmentRe());
}

// Interim form until the lexer lands: nothing is analysed, so everything is opaque.
void parseShellInto(std::string_view, int, ShellScript& out) {
  out.opaque.push_back("parser not available");
}

ShellScript ParseShell(std::string_view src) {
  ShellScript out;
  parseShellInto(src, 0, out);
  return out;
}

}  // namespace tidewell::policy
