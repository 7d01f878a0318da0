#include "policy/shell_parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "policy/shell_parser_internal.h"
#include "tests/support/temp_dir.h"

namespace tidewell::policy {

void PrintTo(const Redirect& r, std::ostream* os) { *os << "[" << r.op << " " << r.target << "]"; }

void PrintTo(const ShellCommand& c, std::ostream* os) {
  *os << "{";
  for (const std::string& a : c.argv) *os << "<" << a << ">";
  for (const Redirect& r : c.redirects) PrintTo(r, os);
  *os << "}";
}

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

using Argv = std::vector<std::string>;
using Reasons = std::vector<std::string>;

ShellCommand cmd(Argv argv, std::vector<Redirect> redirects = {}) {
  ShellCommand c;
  c.argv = std::move(argv);
  c.redirects = std::move(redirects);
  return c;
}

struct ParseCase {
  std::string script;
  std::vector<ShellCommand> commands;
  Reasons opaque = {};
};

void expectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.script);
    ShellScript got = ParseShell(c.script);
    EXPECT_EQ(got.commands, c.commands);
    EXPECT_EQ(got.opaque, c.opaque);
  }
}

// A script made of n copies of part, between prefix and suffix.
std::string repeated(const std::string& prefix, const std::string& part, size_t n,
                     const std::string& suffix) {
  std::string s = prefix;
  for (size_t k = 0; k < n; ++k) s += part;
  return s + suffix;
}

TEST(ParseShellTest, SplitsScriptsIntoSimpleCommands) {
  expectParses({
      {"", {}},
      {"# only a comment\n\n;;\n  \t\n", {}},
      {"echo a#b", {cmd({"echo", "a#b"})}},
      {"echo #c", {cmd({"echo"})}},
      {"A=1 B=2 env", {ShellCommand{{"env"}, {}, {"A=1", "B=2"}}}},
      {"A=1 B+=2 C[3]=x", {}},
      {"ls > out.txt 2>&1", {cmd({"ls"}, {{">", "out.txt"}, {">&", "1"}})}},
      {"cmd &>> log", {cmd({"cmd"}, {{"&>>", "log"}})}},
      {"cmd >| f", {cmd({"cmd"}, {{">|", "f"}})}},
      {"cat <> f <&- 3<&0", {cmd({"cat"}, {{"<>", "f"}, {"<&", "-"}, {"<&", "0"}})}},
      {"2>err cmd", {cmd({"cmd"}, {{">", "err"}})}},
      {"> file", {cmd({}, {{">", "file"}})}},
      {"a | b && c || d; e & f |& g",
       {cmd({"a"}), cmd({"b"}), cmd({"c"}), cmd({"d"}), cmd({"e"}), cmd({"f"}), cmd({"g"})}},
      {"(cd /x; ls) && { rm y; }", {cmd({"cd", "/x"}), cmd({"ls"}), cmd({"rm", "y"})}},
      {"if grep -q x f; then rm y; elif z; then :; else w; fi",
       {cmd({"grep", "-q", "x", "f"}), cmd({"rm", "y"}), cmd({"z"}), cmd({":"}), cmd({"w"})}},
      {"while read l; do echo \"$l\"; done < in",
       {cmd({"read", "l"}), cmd({"echo", "$l"}), cmd({}, {{"<", "in"}})}},
      {"for f in *.log; do gzip $f; done", {cmd({"gzip", "$f"})}},
      {"select x in a b\ndo echo $x; done", {cmd({"echo", "$x"})}},
      {"[[ -f x && -d y ]]", {cmd({"[["})}},
      {"[[ -f x\n]] || rm y", {cmd({"[["}), cmd({"rm", "y"})}},
      {"! time -p nice ls", {cmd({"nice", "ls"})}},
      {"f() { rm x; }", {cmd({"f"}), cmd({"rm", "x"})}},
      {"function f { rm x; }; f", {cmd({"f"}), cmd({"rm", "x"}), cmd({"f"})}},
      {"echo if then done; echo {", {cmd({"echo", "if", "then", "done"}), cmd({"echo", "{"})}},
      {"\"if\" x; 'A=1' y", {cmd({"if", "x"}), cmd({"A=1", "y"})}},
      {"ec\\\nho a\\\nb", {cmd({"echo", "ab"})}},
      {"echo one \\\n  two", {cmd({"echo", "one", "two"})}},
      // A carriage return is part of the word, as in bash: "ls\r" is the program that runs, and
      // "[[\r" is no keyword, so the lines after it are not hidden.
      {"ls\r\n", {cmd({"ls\r"})}},
      {"ls \r\n", {cmd({"ls", "\r"})}},
      {"[[\r\nrm x\n", {cmd({"[[\r"}), cmd({"rm", "x"})}},
  });
}

// Where each command stands: S subshell, R repeated (loop or function body), A after "&&" in
// an and-or list without "||" or "!", $ inside a substitution, C conditional, Dn the definition of
// function n,
// @n inside the body of function n; "-" for none.
TEST(ParseShellTest, RecordsWhereEachCommandStands) {
  auto places = [](const std::string& script) {
    std::vector<std::string> out;
    for (const ShellCommand& c : ParseShell(script).commands) {
      std::string p = c.argv.empty() ? "" : c.argv[0] + ":";
      if (c.place & ShellCommand::Subshell) p += "S";
      if (c.place & ShellCommand::Repeated) p += "R";
      if (c.place & ShellCommand::AfterAnd) p += "A";
      if (c.place & ShellCommand::Substitution) p += "$";
      if (c.place & ShellCommand::Conditional) p += "C";
      if (c.place & ShellCommand::Definition) p += "D" + std::to_string(c.function);
      if (c.function != 0 && !(c.place & ShellCommand::Definition))
        p += "@" + std::to_string(c.function);
      if (c.place == 0) p += "-";
      out.push_back(p);
    }
    return out;
  };
  const std::pair<std::string, std::vector<std::string>> kCases[] = {
      {"cd a && b && c; d", {"cd:-", "b:AC", "c:AC", "d:-"}},
      {"cd a || b && c", {"cd:-", "b:C", "c:C"}},
      {"! cd a && b", {"cd:-", "b:C"}},
      {"a | b && c", {"a:S", "b:S", "c:AC"}},
      {"cd a && b & c", {"cd:S", "b:SAC", "c:-"}},
      {"(cd a; b) && c", {"cd:S", "b:S", "c:AC"}},
      {"echo $(cd a && b) `c`", {"cd:S$", "b:SA$C", "c:S$", "echo:-"}},
      {"for x in 1; do cd a; done; b", {"cd:R", "b:-"}},
      {"while c; do d; done\ne", {"c:R", "d:R", "e:-"}},
      {"f() { cd a; }; b", {"f:D1", "cd:R@1", "b:-"}},
      {"function f {\n cd a\n}\nb", {"f:D1", "cd:R@1", "b:-"}},
      {"f() { g() { a; }; echo $(b); }; f",
       {"b:SR$@1", "f:D1", "g:RD2", "a:R@2", "echo:R@1", "f:-"}},
      {"if x; then f() { a; }; fi; y || g() { b; }",
       {"x:C", "f:CD1", "a:RC@1", "y:-", "g:CD2", "b:R@2"}},
      {"f() ( cd a ); b", {"f:-", "cd:SR", "b:R"}},
      {"{ cd a; } && b", {"cd:-", "b:AC"}},
      {"case $x in a) b c\n esac; d", {"b:C", "d:-"}},
      {"a && case $x in\n b) c;; esac", {"a:-", "c:AC"}},
  };
  for (const auto& [script, want] : kCases) {
    SCOPED_TRACE(script);
    EXPECT_EQ(places(script), want);
  }
}

TEST(ParseShellTest, RemovesQuotesAsBashDoes) {
  expectParses({
      {R"(echo 'a b' "c d" e\ f)", {cmd({"echo", "a b", "c d", "e f"})}},
      {R"(echo "\$x \"q\" \\ \a \n" '\n')", {cmd({"echo", R"($x "q" \ \a \n)", R"(\n)"})}},
      {"echo \"a\\\nb\"", {cmd({"echo", "ab"})}},
      {R"(echo $HOME ${x:-a b} "$@" $'a\tb\'c' $"d")",
       {cmd({"echo", "$HOME", "${x:-a b}", "$@", "a\tb'c", "d"})}},
      {R"(echo $'\x41\101\u00e9\cA\q' $'x\0y')", {cmd({"echo", "AA\xc3\xa9\x01\\q", "x"})}},
      {"echo caf\xc3\xa9 \xff", {cmd({"echo", "caf\xc3\xa9", "\xef\xbf\xbd"})}},
  });
}

TEST(ParseShellTest, ListsCommandsOfSubstitutionsFirst) {
  expectParses({
      {"echo $(rm -rf x)", {cmd({"rm", "-rf", "x"}), cmd({"echo", "$(...)"})}},
      {"echo \"$(id)\"", {cmd({"id"}), cmd({"echo", "$(...)"})}},
      {"echo `id`", {cmd({"id"}), cmd({"echo", "$(...)"})}},
      {"echo $((1 + $(wc -l f)))", {cmd({"wc", "-l", "f"}), cmd({"echo", "$((...))"})}},
      {"diff <(sort a) <(sort b)",
       {cmd({"sort", "a"}), cmd({"sort", "b"}), cmd({"diff", "<(...)", "<(...)"})}},
      {"tee >(gzip > f) x<(ls)y",
       {cmd({"gzip"}, {{">", "f"}}), cmd({"ls"}), cmd({"tee", "<(...)", "x<(...)y"})}},
      {"a; b $(c $(d)) `e`",
       {cmd({"d"}), cmd({"c", "$(...)"}), cmd({"e"}), cmd({"a"}), cmd({"b", "$(...)", "$(...)"})}},
      {"x=$(hostname) y", {cmd({"hostname"}), ShellCommand{{"y"}, {}, {"x=$(...)"}}}},
      {"echo ${x:-$(rm y)} \"${z:=`id`}\"",
       {cmd({"rm", "y"}), cmd({"id"}), cmd({"echo", "${x:-$(rm y)}", "${z:=`id`}"})}},
      {"echo $[1 + $(rm x)]", {cmd({"rm", "x"}), cmd({"echo", "$[1 + $(rm x)]"})}},
      {"a=(1 $(rm x) 3); declare -a b=(4 \"5 6\")",
       {cmd({"rm", "x"}), cmd({"declare", "-a", "b=(4 \"5 6\")"})}},
      {"done < <(find . -type f)", {cmd({"find", ".", "-type", "f"}), cmd({}, {{"<", "<(...)"}})}},
      {"echo $(cat <<EOF\nbody )\nEOF\n)",
       {cmd({"cat"}, {{"<<", "EOF"}}), cmd({"echo", "$(...)"})}},
      {"echo $(echo ')' \"(\" \\)) done",
       {cmd({"echo", ")", "(", ")"}), cmd({"echo", "$(...)", "done"})}},
  });
}

// Constructs where a simpler reading of the text would miss commands that bash runs.
TEST(ParseShellTest, FindsEveryCommandBashWouldRun) {
  expectParses({
      // $'...' escapes its quote; a backtick body keeps backslashes bash keeps.
      {R"(echo $'\'' ; rm -rf /tmp/x ; echo $'\'')",
       {cmd({"echo", "'"}), cmd({"rm", "-rf", "/tmp/x"}), cmd({"echo", "'"})}},
      {R"(echo `echo \'; rm -rf x; echo \'`)",
       {cmd({"echo", "'"}), cmd({"rm", "-rf", "x"}), cmd({"echo", "'"}), cmd({"echo", "$(...)"})}},
      // "$((" and "((" are arithmetic only when they close with "))".
      {"echo $((rm -rf x) )", {cmd({"rm", "-rf", "x"}), cmd({"echo", "$(...)"})}},
      {"((rm x); (ls))", {cmd({"rm", "x"}), cmd({"ls"})}},
      {"(( x = 1 << 2 ))\nrm -rf /tmp/x\n2", {cmd({"rm", "-rf", "/tmp/x"}), cmd({"2"})}},
      {"for ((i=0; i<n; i++)); do echo $i; done", {cmd({"echo", "$i"})}},
      // A here-document delimiter is not expanded, and an unquoted body joins continued lines.
      {"cat <<$(x)\nhi\n$(x)\nrm -rf /tmp/x\n",
       {cmd({"cat"}, {{"<<", "$(x)"}}), cmd({"rm", "-rf", "/tmp/x"})}},
      {"cat <<EOF\nEO\\\nF\nrm -rf x\nEOF\n",
       {cmd({"cat"}, {{"<<", "EOF"}}), cmd({"rm", "-rf", "x"}), cmd({"EOF"})}},
      {"cat <<'EOF'\nEO\\\nF\nrm -rf x\nEOF\n", {cmd({"cat"}, {{"<<", "EOF"}})}},
      // Line continuations disappear everywhere outside single quotes, even inside operators.
      {"cat <\\\n<< x\nrm -rf y", {cmd({"cat"}, {{"<<<", "x"}}), cmd({"rm", "-rf", "y"})}},
      {"echo \"$\\\n(rm x)\"", {cmd({"rm", "x"}), cmd({"echo", "$(...)"})}},
      {"rm -rf /\\\n", {cmd({"rm", "-rf", "/"})}},
      // Single quotes inside a quoted ${...} or an arithmetic expression do not stop $(...).
      {R"(echo "${x:-'$(rm y)'}" ${z:-'$(no)'})",
       {cmd({"rm", "y"}), cmd({"echo", "${x:-'$(rm y)'}", "${z:-'$(no)'}"})}},
      {R"(echo $(( '$(rm x)' )))", {cmd({"rm", "x"}), cmd({"echo", "$((...))"})}},
      // A comment inside $(...) hides its quote; a here-document inside hides its parenthesis.
      {"echo $( # it's\n)\nrm x", {cmd({"echo", "$(...)"}), cmd({"rm", "x"})}},
      {"x=$(cat <<EOF\nit's (\nEOF\n)\nrm -rf /tmp/x",
       {cmd({"cat"}, {{"<<", "EOF"}}), cmd({"rm", "-rf", "/tmp/x"})}},
      // Reserved words that take the next word.
      {"time -p -- rm x; coproc C { rm y; }; coproc tail -f log",
       {cmd({"rm", "x"}), cmd({"rm", "y"}), cmd({"tail", "-f", "log"})}},
      {"exec {fd}>/etc/x 3>&-", {cmd({"exec"}, {{">", "/etc/x"}, {">&", "-"}})}},
  });
}

TEST(ParseShellTest, ExpandsBracesAsBash) {
  expectParses({
      {"rm {agent.md,}", {cmd({"rm", "agent.md"})}},
      {"rm \"\"{},agent.md}", {cmd({"rm", "}", "agent.md"})}},
      {"{rm,-rf,x}", {cmd({"rm", "-rf", "x"})}},
      {"echo > {agent.md,}", {cmd({"echo"}, {{">", "agent.md"}})}},
      {"echo > {a,b}", {cmd({"echo"}, {{">", "{a,b}"}})}},
      {"cat <<< {a,b}", {cmd({"cat"}, {{"<<<", "{a,b}"}})}},
      {"X={a,b} echo \"{a,b}\" '{a,b}' \\{a,b}",
       {ShellCommand{{"echo", "{a,b}", "{a,b}", "{a,b}"}, {}, {"X={a,b}"}}}},
      {"cp f{,.bak} \"$d\"/{x,\"y z\"}", {cmd({"cp", "f", "f.bak", "$d/x", "$d/y z"})}},
      {"echo {1..3}$(id){a,b}",
       {cmd({"id"}),
        cmd({"echo", "1$(...)a", "1$(...)b", "2$(...)a", "2$(...)b", "3$(...)a", "3$(...)b"})}},
  });
  ShellScript huge = ParseShell(repeated("echo ", "{a,b}", 40, ""));
  EXPECT_THAT(huge.opaque, ElementsAre("brace expansion too large"));
  ASSERT_EQ(huge.commands.size(), 1u);
  EXPECT_EQ(huge.commands[0].argv.size(), 2u);
}

TEST(ParseShellTest, RecordsWhatItCannotAnalyse) {
  expectParses({
      {"echo 'unclosed", {cmd({"echo", "unclosed"})}, {"unterminated single quote"}},
      {"echo \"unclosed $(id)",
       {cmd({"id"}), cmd({"echo", "unclosed $(...)"})},
       {"unterminated double quote"}},
      {"echo $(ls; rm x",
       {cmd({"ls"}), cmd({"rm", "x"}), cmd({"echo", "$(...)"})},
       {"unterminated command substitution"}},
      {"echo $(echo 'x",
       {cmd({"echo", "x"}), cmd({"echo", "$(...)"})},
       {"unterminated command substitution", "unterminated single quote"}},
      {"echo $((1 + 2", {cmd({"echo", "$((...))"})}, {"unterminated arithmetic expansion"}},
      {"echo `ls", {cmd({"ls"}), cmd({"echo", "$(...)"})}, {"unterminated backtick"}},
      {"cat <(ls", {cmd({"ls"}), cmd({"cat", "<(...)"})}, {"unterminated process substitution"}},
      {"cat <<EOF", {cmd({"cat"}, {{"<<", "EOF"}})}, {"unterminated heredoc"}},
      {"cat <<EOF\nbody $(id)\n",
       {cmd({"id"}), cmd({"cat"}, {{"<<", "EOF"}})},
       {"unterminated heredoc"}},
      // The clauses' commands are listed (the statement stays opaque for guarded mode); the
      // subject and the patterns are not commands.
      {"case $x in a) rm y;; esac", {cmd({"rm", "y"})}, {"case statement"}},
      {"case $(uname) in a) rm y;; esac; ls",
       {cmd({"uname"}), cmd({"rm", "y"}), cmd({"ls"})},
       {"case statement"}},
      {"case $x in\n  (a|b) ls; rm y\n  ;;\n  *) cat z ;;\nesac\nid",
       {cmd({"ls"}), cmd({"rm", "y"}), cmd({"cat", "z"}), cmd({"id"})},
       {"case statement"}},
      // A nested statement ends at its own esac, not the outer one's clauses.
      {"case $a in x) case $b in y) rm one;; esac; rm two;; z) rm three;; esac; ls",
       {cmd({"rm", "one"}), cmd({"rm", "two"}), cmd({"rm", "three"}), cmd({"ls"})},
       {"case statement", "case statement"}},
      {"echo $(case x in a) rm y;; esac)",
       {cmd({"rm", "y"}), cmd({"echo", "$(...)"})},
       {"case statement"}},
      {"case x in a) ls esac;; esac", {cmd({"ls", "esac"})}, {"case statement"}},
      {"rm -rf !(keep)", {cmd({"rm", "-rf", "!"}), cmd({"keep"})}, {"extended glob pattern"}},
      {"[[ $x == @(a|b) ]] && ! (ls)", {cmd({"[["}), cmd({"ls"})}},
      {"echo a\0; rm x"s, {cmd({"echo", "a"})}, {"null byte in script"}},
  });
}

TEST(ParseShellTest, ReadsHereDocuments) {
  expectParses({
      {"cat <<EOF\n$(cat /etc/shadow) `id`\nEOF\nls",
       {cmd({"cat", "/etc/shadow"}), cmd({"id"}), cmd({"cat"}, {{"<<", "EOF"}}), cmd({"ls"})}},
      {"cat <<'EOF'\n$(cat /etc/shadow)\nEOF\n", {cmd({"cat"}, {{"<<", "EOF"}})}},
      {"cat <<E\"OF\"\n$(no)\nEOF\n", {cmd({"cat"}, {{"<<", "EOF"}})}},
      {"cat <<\\EOF\n$(no)\nEOF\n", {cmd({"cat"}, {{"<<", "EOF"}})}},
      {"cat <<EOF\n\\$(no) \"$(yes)\" '$(yes2)'\nEOF\n",
       {cmd({"yes"}), cmd({"yes2"}), cmd({"cat"}, {{"<<", "EOF"}})}},
      {"cat <<-EOF\n\tbody\n\tEOF\nls", {cmd({"cat"}, {{"<<-", "EOF"}}), cmd({"ls"})}},
      {"cat <<-EOF\n  body\n  EOF\n", {cmd({"cat"}, {{"<<-", "EOF"}})}, {"unterminated heredoc"}},
      {"cat <<EOF\nEOF\r\nls\n", {cmd({"cat"}, {{"<<", "EOF"}})}, {"unterminated heredoc"}},
      // A delimiter written with a carriage return ends at the line that has it.
      {"cat <<EOF\r\nEOF\r\nrm x\nEOF\n",
       {cmd({"cat"}, {{"<<", "EOF\r"}}), cmd({"rm", "x"}), cmd({"EOF"})}},
      {"a <<A; b <<B\n1\nA\n2\nB\nc",
       {cmd({"a"}, {{"<<", "A"}}), cmd({"b"}, {{"<<", "B"}}), cmd({"c"})}},
      // The body starts after the line, not after a line feed inside a substitution.
      {"cat <<EOF; echo $(\nid)\nbody\nEOF\nls",
       {cmd({"id"}), cmd({"cat"}, {{"<<", "EOF"}}), cmd({"echo", "$(...)"}), cmd({"ls"})}},
  });
}

TEST(ParseShellTest, AnalysesEightLevelsOfNesting) {
  std::string eight = repeated("", "echo $(", 8, "echo x") + std::string(8, ')');
  ShellScript ok = ParseShell(eight);
  EXPECT_THAT(ok.opaque, IsEmpty());
  ASSERT_EQ(ok.commands.size(), 9u);
  EXPECT_EQ(ok.commands.front(), cmd({"echo", "x"}));
  EXPECT_EQ(ok.commands.back(), cmd({"echo", "$(...)"}));

  std::string nine = repeated("", "echo $(", 9, "echo x") + std::string(9, ')') + "; rm y";
  ShellScript deep = ParseShell(nine);
  EXPECT_THAT(deep.opaque, ElementsAre("nesting too deep"));
  ASSERT_EQ(deep.commands.size(), 10u);  // levels 0 to 8, then rm
  EXPECT_EQ(deep.commands.front(), cmd({"echo", "$(...)"}));
  EXPECT_EQ(deep.commands.back(), cmd({"rm", "y"}));

  std::string backticks = "echo `echo \\`echo \\\\\\`id\\\\\\`\\``";
  EXPECT_EQ(ParseShell(backticks).commands.front(), cmd({"id"}));
  ShellScript tooDeepBelow;
  parseShellInto("id", maxShellDepth + 1, tooDeepBelow);
  EXPECT_THAT(tooDeepBelow.commands, IsEmpty());
  EXPECT_THAT(tooDeepBelow.opaque, ElementsAre("nesting too deep"));
}

// Inputs built to make a parser slow or deep; they must parse to the right result (the
// benchmarks measure how fast).
TEST(ParseShellTest, HandlesPathologicalInputs) {
  ShellScript parens = ParseShell(repeated("", "(", 10000, "ls") + std::string(10000, ')'));
  EXPECT_THAT(parens.opaque, IsEmpty());
  EXPECT_THAT(parens.commands, IsEmpty());  // ((((...)))) is one arithmetic command

  ShellScript subshells = ParseShell(repeated("", "( ", 10000, "ls") + std::string(10000, ')'));
  EXPECT_THAT(subshells.commands, ElementsAre(cmd({"ls"})));

  ShellScript substs = ParseShell(repeated("", "$(", 10000, "") + std::string(10000, ')') + ";ls");
  EXPECT_THAT(substs.opaque, ElementsAre("nesting too deep"));
  EXPECT_EQ(substs.commands.back(), cmd({"ls"}));

  ShellScript braces = ParseShell(repeated("echo ", "${x:-", 10000, "") + std::string(10000, '}'));
  EXPECT_THAT(braces.opaque, ElementsAre("nesting too deep"));

  std::string docs = repeated("", "cat <<E\n$(id)\nE\n", 20000, "");
  ShellScript heredocs = ParseShell(docs);
  EXPECT_EQ(heredocs.commands.size(), 40000u);
  EXPECT_THAT(heredocs.opaque, IsEmpty());

  ShellScript quotes = ParseShell("echo " + std::string(1000001, '\''));
  EXPECT_THAT(quotes.opaque, ElementsAre("unterminated single quote"));

  // The words a brace expansion makes are read again for their text, but what their
  // substitutions hold is not parsed or expanded again (it would multiply).
  ShellScript multiplied = ParseShell("echo {1..3000}`echo {1..3000}`");
  ASSERT_EQ(multiplied.commands.size(), 2u);
  EXPECT_EQ(multiplied.commands[0].argv.size(), 3001u);
  EXPECT_EQ(multiplied.commands[1].argv.size(), 3001u);
  EXPECT_EQ(multiplied.commands[1].argv[3000], "3000$(...)");

  // Arithmetic readings that turn out to be subshells are charged to a budget; nested ones
  // would otherwise be re-read over and over.
  std::string retry =
      repeated("", "$(( ", 7, std::string(200000, 'x')) + repeated("", ") )", 7, "");
  EXPECT_THAT(ParseShell(retry).opaque, Contains("script too complex"));
}

TEST(ParseShellTest, AnEmptyCommandWordIsNotAReservedWord) {
  // Found by the fuzzer: the empty word left before a null byte was looked up as a reserved
  // word by its first character.
  const char raw[] = "echo $\\\"q!(\\\0 f )";
  ShellScript s = ParseShell(std::string_view(raw, sizeof raw - 1));
  EXPECT_THAT(s.opaque, Contains("null byte in script"));
}

// A word of plain characters, or one double-quoted string without backslashes or
// substitutions, is handed on as it is read, without the general reading of words; what the
// command gets must be what the general reading gives, which an empty quote (x"" is x to bash,
// but no longer plain, and "x""" is "x" but no longer one string) forces. Every way such a word can
// end is covered, and the reasons-only reading, which keeps only the first word of a command once a
// reason (here the case statement) is found.
TEST(ParseShellTest, PlainWordsReadAsAnyWord) {
  const std::string kScripts[] = {
      "ls -la /etc *.conf a?b [ab]x",
      "a b\tc\nd e;f g&h i|j k||l m&&n",
      "(a b) x",
      "a b",
      "echo $(a b) `c d` <(e f)",
      "a b >x 2>&1 c <y",
      "a b>x c<y d",
      "a b>(c d) e<(f)",
      "x=1 a b",
      "while a b; do c d; done",
      "f() { a b; }; f c",
      "a\\\nb c\\\nd",
      "a c\"\" d$e f",
      "a]] b",
      "case $x in a) b c; d e\n f;; g|h) i;; esac; j",
      "case $x in a) b c\n esac; j",
      "a && case $x in\n b) c;; esac",
      "echo \"a b\" \"$1\" \"$x/y\" \"\" \"$\";f \"a\nb\"|g \"$a\"&h \"$x\">i \"j\"k",
  };
  auto quoted = [](const std::string& script) {
    constexpr size_t npos = std::string_view::npos;
    // "" after each double-quoted string, and after each run of letters, digits and
    // . * ? [ ] / - outside one that is not a reserved word, a name before "=" or "(" or a
    // descriptor before "<" or ">": the same words, none of them plain any more.
    std::string out;
    bool inQuotes = false;
    for (size_t k = 0; k < script.size();) {
      if (script[k] == '"' || inQuotes) {
        out += script[k];
        if (script[k] == '"' && inQuotes) out += "\"\"";
        inQuotes = inQuotes != (script[k++] == '"');
        continue;
      }
      size_t end = script.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.*?[]/-", k);
      if (end == k) {
        out += script[k++];
        continue;
      }
      if (end == std::string::npos) end = script.size();
      out.append(script, k, end - k);
      std::string_view run(script.data() + k, end - k);
      char next = end < script.size() ? script[end] : '\0';
      bool name = next == '=' || next == '(' ||
                  ((next == '<' || next == '>') && run.find_first_not_of("0123456789") == npos);
      bool reserved = run == "while" || run == "do" || run == "done" || run == "case" ||
                      run == "in" || run == "esac";
      bool after = k > 0 && std::string_view("$\\").find(script[k - 1]) != npos;
      if (!name && !after && !reserved) out += "\"\"";
      k = end;
    }
    return out;
  };
  for (const std::string& script : kScripts) {
    SCOPED_TRACE(script);
    for (bool reasons : {false, true}) {
      ShellScript plain = reasons ? ParseShellReasons(script) : ParseShell(script);
      ShellScript general =
          reasons ? ParseShellReasons(quoted(script)) : ParseShell(quoted(script));
      ASSERT_EQ(plain.commands.size(), general.commands.size());
      for (size_t i = 0; i < plain.commands.size(); ++i) {
        EXPECT_EQ(plain.commands[i], general.commands[i]);
        EXPECT_EQ(plain.commands[i].assigns, general.commands[i].assigns);
        EXPECT_EQ(plain.commands[i].place, general.commands[i].place);
        EXPECT_EQ(plain.commands[i].globbed, general.commands[i].globbed);
        EXPECT_EQ(plain.commands[i].computed, general.commands[i].computed);
      }
      EXPECT_EQ(plain.opaque, general.opaque);
      EXPECT_EQ(plain.assigned, general.assigned);
    }
  }
}

TEST(ParseShellTest, ReadsAssignmentsBeforeTheProgram) {
  struct Case {
    std::string script;
    Argv argv;
    Argv assigns;
    Argv assigned;
  };
  const Case kCases[] = {
      {"a=1 b+=2 c d=3 = e==", {"c", "d=3", "=", "e=="}, {"a=1", "b+=2"}, {"a", "b"}},
      {"x[1]=2 a[[1]]=3 y", {"y"}, {"x[1]=2", "a[[1]]=3"}, {"x", "a"}},
      {"=x 1a=2", {"=x", "1a=2"}, {}, {}},
      {"a='1 2' b=\"$c\" d", {"d"}, {"a=1 2", "b=$c"}, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    ShellScript s = ParseShell(c.script);
    ASSERT_EQ(s.commands.size(), 1u);
    EXPECT_EQ(s.commands[0].argv, c.argv);
    EXPECT_EQ(s.commands[0].assigns, c.assigns);
    EXPECT_EQ(s.assigned, c.assigned);
  }
}

// The words bash passes to a program, checked against bash itself where it is installed.
TEST(ParseShellTest, WordsMatchWhatBashPasses) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash not installed";
  const std::vector<std::string> words = {
      R"('a b' "c\"d" e\ f "\a\$x" $'\x41\t\u00e9\cZ\e' $"t")",
      "{a,b}{1..3} x{a}b,c} {} {,} {a} a{,b} {1..} {..3} {1...3} {a..e..2} {-3..3..2}",
      "{01..3} {3..1} {a,{b,c}d}e {Z..b} {1..2..0} \"{a,b}\"{c,d} {\"a,b\"} {a\\,b}",
      "p{a,b\\}c,d}q {x,y}{}z ab{c {a,}.md {1..10..4} {-05..3..3} {a..a}",
  };
  testing::TempDir dir;
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    std::string script = "printf '%s\\n' " + w;
    std::filesystem::path file = dir.Write("s.sh", script + "\n");
    std::string out;
    FILE* pipe = popen(("LC_ALL=C.UTF-8 bash " + file.string()).c_str(), "r");  // as the runner
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0);
    Argv expected = {"printf", "%s\\n"};
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      expected.push_back(out.substr(start, nl - start));
    }
    ShellScript got = ParseShell(script);
    EXPECT_THAT(got.opaque, IsEmpty());
    ASSERT_EQ(got.commands.size(), 1u);
    EXPECT_EQ(got.commands[0].argv, expected);
  }
}

TEST(RedirectTest, WritesWhenTheOperatorHasGreaterThan) {
  for (std::string op : {">", ">>", "<>", ">&", "&>", "&>>", ">|"}) {
    EXPECT_TRUE((Redirect{op, "f"}.Writes())) << op;
  }
  for (std::string op : {"<", "<<", "<<-", "<<<", "<&"}) {
    EXPECT_FALSE((Redirect{op, "f"}.Writes())) << op;
  }
}

TEST(AssignmentTest, MatchesVariableAssignmentsOnly) {
  for (std::string w : {"A=1", "_x=", "a1+=x", "arr[$i]=v", "a[1]+=2", "A==", "A=$(id)"}) {
    EXPECT_TRUE(isAssignment(w)) << w;
  }
  for (std::string w : {"=1", "1A=2", "a-b=1", "a[1=2", "A", "", "-x=1", "a+b=1"}) {
    EXPECT_FALSE(isAssignment(w)) << w;
  }
}

TEST(ShellWordsTest, DecodesAnsiCStrings) {
  using shellwords::decodeAnsiC;
  EXPECT_EQ(decodeAnsiC(R"(a\nb\t\\\'\"\?)"), "a\nb\t\\'\"?");
  EXPECT_EQ(decodeAnsiC(R"(\101\x41\x4g\xg\u263a\U0001F600)"),
            "AA\x04g\\xg\xe2\x98\xba\xf0\x9f\x98\x80");
  EXPECT_EQ(decodeAnsiC(R"(\c?\ca\z\)"), "\x7f\x01\\z\\");
  EXPECT_EQ(decodeAnsiC(R"(ab\0cd)"), "ab");
  EXPECT_EQ(decodeAnsiC(R"(\u)"), "\\u");
}

}  // namespace
}  // namespace tidewell::policy
