// The shell parser over the real scripts of this machine, and, where shfmt is installed, a
// comparison with the syntax tree that shfmt builds from bash's grammar: every simple command
// shfmt sees must be one the parser lists with the same words, and the parser must list nothing
// else, apart from what the parser's rules deliberately do differently (modelled below).

#include "policy/shell_parser_corpus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "policy/shell_parser.h"
#include "policy/shell_parser_internal.h"

namespace tidewell::policy {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

TEST(ShellCorpusTest, ParsesEveryScriptOfThisMachine) {
  std::vector<corpus::ScriptFile> files = corpus::FindScripts();
  if (files.empty()) GTEST_SKIP() << "no shell scripts found on this machine";
  std::map<std::string, int> reasons;
  size_t commands = 0;
  for (const corpus::ScriptFile& f : files) {
    ShellScript s = ParseShell(f.text);
    commands += s.commands.size();
    for (const std::string& r : s.opaque) ++reasons[r];
    if (!f.shell) continue;
    // Real scripts never come near the limits that stop pathological input.
    for (const std::string& r : s.opaque) {
      EXPECT_TRUE(r != "script too complex" && r != "nesting too deep" &&
                  r != "brace expansion too large")
          << f.path << ": " << r;
    }
  }
  std::string summary;
  for (const auto& [r, n] : reasons) summary += fmt::format(" {}: {};", r, n);
  std::printf("%zu files, %zu commands; opaque reasons:%s\n", files.size(), commands,
              summary.c_str());
}

// The parse for a caller that only needs the reasons finds the same reasons and the same
// assignments as the full parse, and the same commands where there is no reason. Each script
// is also read after a case statement, so that every later construct is met once the commands
// are no longer assembled.
TEST(ShellCorpusTest, ReasonsAloneAgreeWithTheFullParse) {
  std::vector<std::string> texts = {
      "case x in a) ;; esac\nf() { declare -a v=(1 2); }; f\n",
      "function g { x; }\ncoproc c { y; }\ndeclare a=( case \"$(case z in *) ;; esac)\" )\n",
      "echo 'open\nx\n",
      "a=(x) b=1 cmd {1..3} | y &\n((1)) && [[ -f x ]] || ! z\nh() ( w )\n",
      "echo @(x) $(( 1 + $(echo {a,b}) ))\ncat <<EOF\n$(case q in esac)\nEOF\n",
  };
  for (const corpus::ScriptFile& f : corpus::FindScripts()) texts.push_back(f.text);
  size_t n = texts.size();
  for (size_t i = 0; i < n; ++i) texts.push_back("case $1 in *) ;; esac\n" + texts[i]);
  for (const std::string& text : texts) {
    ShellScript full = ParseShell(text);
    ShellScript reasons = ParseShellReasons(text);
    ASSERT_EQ(reasons.opaque, full.opaque) << text.substr(0, 200);
    ASSERT_EQ(reasons.assigned, full.assigned) << text.substr(0, 200);
    if (full.opaque.empty()) {
      ASSERT_EQ(reasons.commands, full.commands) << text.substr(0, 200);
    } else {
      ASSERT_TRUE(reasons.commands.empty()) << text.substr(0, 200);
    }
  }
}

// ---- the comparison with shfmt ----

std::optional<std::string> runShfmt(const std::string& path) {
  std::string quoted = "'" + text::ReplaceAll(path, "'", "'\\''") + "'";
  FILE* pipe = popen(("shfmt -ln bash --to-json < " + quoted + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool haveShfmt() { return std::system("command -v shfmt >/dev/null 2>&1") == 0; }

// One simple command as bash's grammar sees it; an absent word is one whose text the
// comparison does not model (it matches any word).
struct Expected {
  std::vector<std::optional<std::string>> words;
  bool braces = false;  // a word may be brace-expanded into several
};

// The text of a backtick body as the shell parses it: a backslash before $, ` or \ is removed.
std::string unbacktick(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    char n = k + 1 < s.size() ? s[k + 1] : '\0';
    if (s[k] == '\\' && (n == '$' || n == '`' || n == '\\')) ++k;
    out += s[k];
  }
  return out;
}

std::string unescapeUnquoted(std::string_view lit) {
  std::string out;
  for (size_t k = 0; k < lit.size(); ++k) {
    if (lit[k] == '\\' && k + 1 < lit.size()) {
      if (lit[++k] != '\n') out += lit[k];
      continue;
    }
    out += lit[k];
  }
  return out;
}

std::string unescapeDoubleQuoted(std::string_view lit) {
  std::string out;
  for (size_t k = 0; k < lit.size(); ++k) {
    char n = k + 1 < lit.size() ? lit[k + 1] : '\0';
    if (lit[k] == '\\' && (n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n')) {
      if (n != '\n') out += n;
      ++k;
      continue;
    }
    out += lit[k];
  }
  return out;
}

class TreeWalker {
 public:
  explicit TreeWalker(std::string_view src) : src_(src) {}

  void visit(const json& n, bool inCase);

  std::vector<Expected> commands;
  bool nestedCase = false;

 private:
  std::string raw(const json& n) const {
    size_t from = n["Pos"]["Offset"].get<size_t>();
    size_t to = n["End"]["Offset"].get<size_t>();
    return std::string(src_.substr(from, to - from));
  }
  std::optional<std::string> partText(const json& p, bool dq, bool& braces) const;
  std::optional<std::string> wordText(const json& w, bool& braces) const;
  std::optional<std::string> assignText(const json& a, bool& braces) const;
  void push(const json& args, std::optional<std::string> first, bool assigns);

  // shfmt keeps the text inside backquotes as written; bash unescapes it once per level.
  std::string inBackquotes(std::string v) const {
    for (int k = 0; k < backquotes_; ++k) v = unbacktick(v);
    // In nested backquotes shfmt also leaves the backslash of the escaped closing backquote
    // at the end of the last word (`cd \`dirname $0\``).
    size_t n = 0;
    while (n < v.size() && v[v.size() - 1 - n] == '\\') ++n;
    if (backquotes_ >= 2 && n % 2 == 1) v.pop_back();
    return v;
  }

  std::string_view src_;
  int backquotes_ = 0;
};

std::optional<std::string> TreeWalker::partText(const json& p, bool dq, bool& braces) const {
  std::string type = p.value("Type", "");
  if (type == "Lit") {
    std::string v = inBackquotes(p.value("Value", std::string()));
    if (!dq && v.find('{') != std::string::npos && v.find('}') != std::string::npos) braces = true;
    return dq ? unescapeDoubleQuoted(v) : unescapeUnquoted(v);
  }
  if (type == "SglQuoted") {
    std::string v = inBackquotes(p.value("Value", std::string()));
    if (!p.value("Dollar", false)) return v;
    std::string decoded = shellwords::decodeAnsiC(v);
    return text::ToValidUTF8(decoded);
  }
  if (type == "DblQuoted") {
    std::string out;
    for (const json& inner : p.value("Parts", json::array())) {
      std::optional<std::string> t = partText(inner, true, braces);
      if (!t) return std::nullopt;
      out += *t;
    }
    return out;
  }
  if (type == "ParamExp") {
    if (p.value("Short", false)) return "$" + p["Param"].value("Value", std::string());
    return raw(p);
  }
  if (type == "CmdSubst") return std::string("$(...)");
  if (type == "ProcSubst") return std::string("<(...)");
  if (type == "ArithmExp") return p.value("Bracket", false) ? raw(p) : std::string("$((...))");
  return std::nullopt;  // extended globs and the like
}

std::optional<std::string> TreeWalker::wordText(const json& w, bool& braces) const {
  // shfmt takes a "#" right after a closing quote for a comment; bash continues the word
  // (s#a#"$x"#). Such words are compared loosely.
  size_t end = w.contains("End") ? w["End"]["Offset"].get<size_t>() : 0;
  if (end > 0 && end < src_.size() && src_[end] == '#' &&
      (src_[end - 1] == '"' || src_[end - 1] == '\'')) {
    braces = true;
  }
  std::string out;
  for (const json& p : w.value("Parts", json::array())) {
    std::optional<std::string> t = partText(p, false, braces);
    if (!t) return std::nullopt;
    out += *t;
  }
  return out;
}

// An argument of declare, local, export, readonly or typeset.
std::optional<std::string> TreeWalker::assignText(const json& a, bool& braces) const {
  if (a.contains("Array") && !a["Array"].is_null()) return raw(a);
  if (a.value("Naked", false)) {
    if (a.contains("Value") && !a["Value"].is_null()) return wordText(a["Value"], braces);
    return a["Name"]["Value"].get<std::string>();
  }
  std::string head;
  if (a.contains("Index") && !a["Index"].is_null()) {
    size_t from = a["Pos"]["Offset"].get<size_t>();
    size_t to = a["Index"]["End"]["Offset"].get<size_t>() + 1;  // through "]"
    head = std::string(src_.substr(from, to - from));
  } else {
    head = a["Name"]["Value"].get<std::string>();
  }
  head += a.value("Append", false) ? "+=" : "=";
  if (!a.contains("Value") || a["Value"].is_null()) return head;
  std::optional<std::string> v = wordText(a["Value"], braces);
  if (!v) return std::nullopt;
  return head + *v;
}

void TreeWalker::push(const json& args, std::optional<std::string> first, bool assigns) {
  Expected e;
  if (first) e.words.push_back(first);
  for (const json& a : args) {
    e.words.push_back(assigns ? assignText(a, e.braces) : wordText(a, e.braces));
  }
  if (!e.words.empty()) commands.push_back(std::move(e));
}

// Walks the tree. The commands of a case statement's clauses are listed like any others (the
// subject and the patterns are words, not commands).
void TreeWalker::visit(const json& n, bool inCase) {
  if (n.is_array()) {
    for (const json& c : n) visit(c, inCase);
    return;
  }
  if (!n.is_object()) return;
  std::string type = n.value("Type", "");
  if (type == "CmdSubst" || type == "ProcSubst") inCase = false;
  if (type == "CmdSubst" && n.value("Backquotes", false)) {
    ++backquotes_;
    for (const auto& [key, child] : n.items()) {
      if (child.is_structured()) visit(child, inCase);
    }
    --backquotes_;
    return;
  }
  if (!inCase) {
    if (type == "CallExpr" && n.contains("Args")) push(n["Args"], std::nullopt, false);
    // A function definition lists its name as a command; [[ ]] is one command "[[".
    if (type == "FuncDecl") commands.push_back({{n["Name"]["Value"].get<std::string>()}, false});
    if (type == "TestClause") commands.push_back({{std::string("[[")}, false});
    if (type == "DeclClause") {
      push(n.value("Args", json::array()), n["Variant"]["Value"].get<std::string>(), true);
    }
    if (type == "LetClause") {
      Expected e{{std::string("let")}, false};
      for (size_t k = 0; k < n.value("Exprs", json::array()).size(); ++k) e.words.emplace_back();
      commands.push_back(std::move(e));
    }
  }
  for (const auto& [key, child] : n.items()) {
    if (child.is_structured()) visit(child, inCase);
  }
}

bool matches(const Expected& e, const Argv& got) {
  if (e.braces ? got.size() < e.words.size() : got.size() != e.words.size()) return false;
  size_t compared = e.braces ? std::min<size_t>(1, e.words.size()) : e.words.size();
  for (size_t k = 0; k < compared; ++k) {
    if (e.words[k] && *e.words[k] != got[k]) return false;
  }
  return true;
}

std::string show(const std::vector<std::optional<std::string>>& words) {
  std::string s;
  for (const auto& w : words) s += w ? "<" + *w + ">" : "<?>";
  return s;
}

std::string show(const Argv& argv) {
  std::string s;
  for (const std::string& w : argv) s += "<" + w + ">";
  return s;
}

// The differences between the parser's commands and the tree's, as text; empty when they agree.
std::string compare(const ShellScript& s, std::vector<Expected> expected) {
  std::vector<const Argv*> got;
  for (const ShellCommand& c : s.commands) {
    if (!c.argv.empty()) got.push_back(&c.argv);
  }
  std::vector<bool> used(got.size(), false);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected& a, const Expected& b) { return !a.braces && b.braces; });
  std::string diff;
  for (const Expected& e : expected) {
    bool found = false;
    for (size_t k = 0; k < got.size() && !found; ++k) {
      if (!used[k] && matches(e, *got[k])) used[k] = found = true;
    }
    if (!found) diff += "  bash runs " + show(e.words) + ", the parser does not list it\n";
  }
  for (size_t k = 0; k < got.size(); ++k) {
    if (!used[k]) diff += "  the parser lists " + show(*got[k]) + ", bash does not run it\n";
  }
  return diff;
}

// Runs shfmt over the files on a few threads (one process per file); empty where it fails.
std::vector<std::optional<std::string>> shfmtTrees(
    const std::vector<const corpus::ScriptFile*>& files) {
  std::vector<std::optional<std::string>> trees(files.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < files.size();) trees[k] = runShfmt(files[k]->path);
    });
  }
  for (std::thread& w : workers) w.join();
  return trees;
}

TEST(ShellCorpusTest, AgreesWithBashGrammarAsShfmtSeesIt) {
  if (!haveShfmt()) GTEST_SKIP() << "shfmt not installed";
  std::vector<corpus::ScriptFile> files = corpus::FindScripts();
  std::map<std::string, int> skipped;
  std::vector<const corpus::ScriptFile*> candidates;
  for (const corpus::ScriptFile& f : files) {
    // Offsets into the file must match the parser's text, and carriage returns are blanks to
    // the parser but word characters to bash.
    if (!f.shell) {
      ++skipped["not a shell script"];
    } else if (!text::IsValidUTF8(f.text) || f.text.find('\0') != std::string::npos) {
      ++skipped["not valid UTF-8 text"];
    } else if (f.text.find('\r') != std::string::npos) {
      ++skipped["carriage returns"];
    } else {
      candidates.push_back(&f);
    }
  }
  std::vector<std::optional<std::string>> trees = shfmtTrees(candidates);
  size_t compared = 0, commands = 0;
  std::string report;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const corpus::ScriptFile& f = *candidates[k];
    json root = trees[k] ? json::parse(*trees[k], nullptr, false) : json();
    if (!trees[k] || root.is_discarded()) {
      ++skipped["shfmt cannot parse it"];
      continue;
    }
    TreeWalker walker(f.text);
    walker.visit(root, false);
    ++compared;
    commands += walker.commands.size();
    std::string diff = compare(ParseShell(f.text), walker.commands);
    if (!diff.empty()) report += f.path + ":\n" + diff;
  }
  std::string why;
  for (const auto& [reason, n] : skipped) why += fmt::format(" {}: {};", reason, n);
  std::printf("compared %zu scripts (%zu simple commands) with shfmt; skipped:%s\n", compared,
              commands, why.c_str());
  EXPECT_TRUE(report.empty()) << report;
}

}  // namespace
}  // namespace tidewell::policy
