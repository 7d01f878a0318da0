// The shell parser: one pass over the script that follows bash's own tokenisation closely
// enough to find every simple command bash would start. Whatever it cannot follow with
// confidence becomes an opaque reason, which makes the Guard refuse the script in guarded mode.
//
// Structure: a Lexer walks one text (the script, a backtick body, a here-document body) and
// feeds the words, separators and redirections of each command list to a Builder, which
// assembles the simple commands. Command and process substitutions are lexed in place as
// nested command lists, so their extent is what bash's parser finds, not a guess from counting
// parentheses. Nesting is bounded (maxShellDepth substitution levels, kMaxNest constructs), so
// recursion stays shallow whatever the input, and every character is examined a bounded
// number of times: the only re-reading is the speculative reading of "$((" / "((" (bash
// decides between arithmetic and a nested subshell only after the closing parentheses), which
// is charged to a budget proportional to the script's size.

#include "policy/shell_parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "base/text.h"
#include "policy/shell_parser_internal.h"

namespace tidewell::policy {
namespace {

constexpr std::string_view kNestingTooDeep = "nesting too deep";
constexpr std::string_view kUntermSingle = "unterminated single quote";
constexpr std::string_view kUntermDouble = "unterminated double quote";
constexpr std::string_view kUntermCommand = "unterminated command substitution";
constexpr std::string_view kUntermArith = "unterminated arithmetic expansion";
constexpr std::string_view kUntermBacktick = "unterminated backtick";
constexpr std::string_view kUntermProcess = "unterminated process substitution";
constexpr std::string_view kUntermHeredoc = "unterminated heredoc";
constexpr std::string_view kCaseStatement = "case statement";
constexpr std::string_view kExtglob = "extended glob pattern";
constexpr std::string_view kBraceTooLarge = "brace expansion too large";
constexpr std::string_view kTooComplex = "script too complex";
constexpr std::string_view kNullByte = "null byte in script";

constexpr std::string_view kCommandPlaceholder = "$(...)";
constexpr std::string_view kArithPlaceholder = "$((...))";
constexpr std::string_view kProcessPlaceholder = "<(...)";

// Constructs (substitutions, parameter expansions, arithmetic) open at the same time, over all
// levels; beyond it the rest of a construct is skipped by counting brackets and is opaque.
constexpr int kMaxNest = 32;

// Limits of brace expansion per word and for the whole script.
constexpr size_t kBraceMaxWords = 1 << 16;
constexpr size_t kBraceMaxBytes = 2 << 20;
constexpr size_t kBraceScriptBytes = 16 << 20;

// The context a construct appears in; it decides what quotes and backslashes mean.
enum class Ctx {
  Unquoted,       // a word of a command
  DoubleQuoted,   // inside "..."
  Heredoc,        // an unquoted here-document body (like "..." but " is ordinary)
  Arithmetic,     // inside $((...)), ((...)) or $[...]
  ParamUnquoted,  // inside ${...} in an unquoted word
  ParamQuoted,    // inside ${...} within "...", a here-document or arithmetic
};

// Character classes, one table for every scan of the lexer: what ends a run of ordinary word
// characters, the braces that may start a brace expansion, the wildcards, what ends a run of
// characters inside "..." or a here-document body, and the characters of variable names.
constexpr uint16_t kStop = 1;
constexpr uint16_t kBrace = 2;
constexpr uint16_t kGlob = 4;
constexpr uint16_t kQuotedStop = 8;    // " \ $ `
constexpr uint16_t kHeredocStop = 16;  // \ $ `
constexpr uint16_t kNameStart = 32;    // A-Z a-z _
constexpr uint16_t kNameChar = 64;     // A-Z a-z _ 0-9
constexpr uint16_t kEquals = 128;      // =
constexpr uint16_t kWordEnd = 256;     // blank, line end, ; & | ): what ends a plain word
constexpr std::array<uint16_t, 256> kCharClass = [] {
  std::array<uint16_t, 256> t{};
  // A carriage return is an ordinary word character to bash (a script with CRLF line ends runs
  // "ls\r"), so it is one here too.
  for (unsigned char c : std::string_view(" \t\n\"'\\$`<>()&;|")) t[c] = kStop;
  t['{'] = t['}'] = kBrace;
  t['*'] = t['?'] = t['['] = kGlob;
  for (unsigned char c : std::string_view("\"\\$`")) t[c] |= kQuotedStop;
  for (unsigned char c : std::string_view("\\$`")) t[c] |= kHeredocStop;
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (letter) t[c] |= kNameStart | kNameChar;
    if (c >= '0' && c <= '9') t[c] |= kNameChar;
  }
  t['='] |= kEquals;
  for (unsigned char c : std::string_view(" \t\n;&|)")) t[c] |= kWordEnd;
  return t;
}();

bool hasClass(char c, uint16_t cls) {
  return (kCharClass[static_cast<unsigned char>(c)] & cls) != 0;
}
bool isNameStart(char c) { return hasClass(c, kNameStart); }
bool isNameChar(char c) { return hasClass(c, kNameChar); }

const RE2& arrayAssignmentRe() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]*(\\[[^]]*\\])?\\+?=");
  return re;
}

// A word being read: its text after quote removal and what the command builder needs to know
// about how it was written.
struct WordBuf {
  std::string text;
  size_t rawBegin = 0;  // offsets of the word in the lexer's text
  size_t rawEnd = 0;
  bool plain = true;            // only unquoted literal characters (so it can be a reserved word)
  bool quoted = false;          // some part was quoted or escaped (here-document delimiters)
  bool openBrace = false;       // an unquoted '{' was seen ...
  bool braceCandidate = false;  // ... and an unquoted '}' after it
  char lastLit = 0;             // the last character if it was an unquoted literal
  bool rawSubsts = false;       // substitutions are copied as written (here-document delimiters)
  bool glob = false;            // an unquoted *, ? or [
  bool computed = false;        // an expansion whose text is known only at run time

  void reset(size_t begin) {
    text.clear();
    rawBegin = rawEnd = begin;
    plain = true;
    quoted = openBrace = braceCandidate = rawSubsts = glob = computed = false;
    lastLit = 0;
  }
  void literals(std::string_view run, bool mayHaveBraces = true, bool wildcards = false) {
    if (run.empty()) return;
    text.append(run);
    lastLit = run.back();
    glob = glob || wildcards;
    if (!mayHaveBraces) return;
    size_t from = 0;
    if (!openBrace && (from = run.find('{')) != std::string_view::npos) openBrace = true;
    if (openBrace && !braceCandidate && run.find('}', from) != std::string_view::npos) {
      braceCandidate = true;
    }
  }
  void quotedText(std::string_view t) {
    text.append(t);
    plain = false;
    quoted = true;
    lastLit = 0;
  }
  void expansion(std::string_view t) {
    text.append(t);
    plain = false;
    computed = true;
    lastLit = 0;
  }
};

struct Heredoc {
  std::string delim;
  bool quoted = false;
  bool strip = false;
};

class Parser;
class Lexer;

// Assembles the simple commands of one command list from its tokens, in order.
class Builder {
 public:
  explicit Builder(Parser& p) : p_(p) {}

  void separator(std::string_view text, bool extglob);
  // separator for a line end or ";" (text holds it): between ordinary commands (most
  // separators) the general reading with everything that cannot apply left out.
  void endOfCommand(std::string_view text) {
    if (inDbl_ || (!cases_.empty() && cases_.back() != CasePart::List) || funcHeader_ != 0 ||
        after_ == After::CoprocName) {
      separator(text, false);
      return;
    }
    forHeader_ = false;
    after_ = After::Nothing;
    flush();
    skip_ = false;
    loopVar_ = false;
    listAndOnly_ = true;
    nextAfterAnd_ = false;
    inList_ = false;
    pipeNext_ = false;
    listStart_ = commands.size();
  }
  void redirect(Redirect r) {
    forHeader_ = false;
    cur_.redirects.push_back(std::move(r));
  }
  void word(const WordBuf& w, std::string_view raw, Lexer& lx);
  // What word does with a word of unquoted literal characters without braces (most words;
  // equals: it holds a "="), without the reading and the checks that cannot apply to it; false
  // (nothing done) where such a word still needs word (in a case statement outside the command
  // lists of its clauses, its "esac", inside [[ ]], after for, time, function or coproc).
  bool plainWord(std::string_view text, bool glob, bool equals);
  void arithmetic() { forHeader_ = false; }
  void finish();

  // Whether "((" here starts an arithmetic command (or the header of an arithmetic for loop).
  bool acceptsArithmetic() const {
    return forHeader_ || (commandPosition() && cur_.redirects.empty() && after_ != After::Function);
  }
  // Whether NAME=( here starts an array assignment.
  bool acceptsArrayAssignment() const;
  bool inCase() const { return !cases_.empty(); }
  bool atCommandStart() const { return commandPosition(); }

  std::vector<ShellCommand> commands;

 private:
  enum class After { Nothing, Time, TimeP, Function, Coproc, CoprocName };

  // A case statement is read as bash reads it: the subject word, "in", then clauses of
  // patterns (dropped) and command lists (read as any other), up to the "esac" that ends it.
  enum class CasePart { Subject, In, Patterns, List };
  // Inside the words of a case statement that are not commands.
  bool caseWords() const { return !cases_.empty() && cases_.back() != CasePart::List; }
  bool caseWord(const WordBuf& w);
  bool commandPosition() const { return cur_.argv.empty() && !skip_ && !caseWords() && !inDbl_; }
  bool prefixWord(const WordBuf& w);
  void commandWord(const WordBuf& w, std::string_view raw, Lexer& lx);
  bool reservedWord(std::string_view word);
  void append(const WordBuf& w, std::string_view raw, Lexer& lx);
  // Hands the command read so far on. Most calls (a line end after a line end, a separator
  // after a separator) find nothing to hand on: that test is inline, the rest is not.
  void flush() {
    if (cur_.argv.empty() && cur_.redirects.empty()) {
      // The rest of the command is still as the last flush left it, but for a lone assignment
      // (A=1).
      cur_.assigns.clear();
      return;
    }
    flushCommand();
  }
  void flushCommand();

  Parser& p_;
  ShellCommand cur_;
  bool skip_ = false;            // the rest of a for or select header
  std::vector<CasePart> cases_;  // the case statements open, innermost last
  // The places of the commands (ShellCommand::Place).
  int parens_ = 0;               // subshells open
  int loops_ = 0;                // loops open in this list (counted in the parser's repeat too)
  int braces_ = 0;               // { } groups open
  std::vector<int> funcBraces_;  // the brace depth at which each open function body began
  int funcHeader_ = 0;           // 1: "name (" read; 2: a function header read, its body next
  bool listAndOnly_ = true;      // the and-or list so far has only "&&" and no "!"
  bool nextAfterAnd_ = false;
  bool pipeNext_ = false;  // the next command is on the right of a pipe
  size_t listStart_ = 0;   // the first command of the current and-or list
  size_t definition_ = 0;  // the index + 1 of the name command of the header being read
  int ifs_ = 0;            // if ... fi open
  bool inList_ = false;    // the next command follows && or || in its and-or list
  void defined(size_t index);
  void closeBody();
  // A function body that is not a { } group: the function is not followed, and whatever comes
  // after may run later.
  void oddBody();
  bool inDbl_ = false;      // inside [[ ... ]]
  bool forHeader_ = false;  // directly after "for"
  bool loopVar_ = false;    // the next word is the variable of a for or select loop
  After after_ = After::Nothing;
};

// One command list being lexed: the script, a substitution or a backtick body.
struct Frame {
  Frame(Parser& p, bool substitution) : builder(p), isSubst(substitution) {}
  Builder builder;
  std::vector<Heredoc> heredocs;  // operators seen, bodies not read yet
  int parens = 0;                 // open "(" separators
  bool isSubst;                   // ends at an unmatched ")"
  bool closed = false;
  bool extglobNext = false;  // the next "(" follows an extended-glob character
};

// State shared by every lexer of one ParseShell call.
class Parser {
 public:
  Parser(ShellScript& result, size_t size, bool onlyReasons)
      : out(&result),
        whole(&result),
        reasonsOnly(onlyReasons),
        budget_(static_cast<long long>(4 * size + 65536)) {}

  // Whether the commands are still wanted: always, unless the caller asked for the reasons
  // alone and one has been found (the commands of such a script are dropped at the end).
  bool assembling() const { return !reasonsOnly || whole->opaque.empty(); }

  void reason(std::string_view r) { out->opaque.emplace_back(r); }
  void assigned(std::string_view name) { out->assigned.emplace_back(name); }
  void addCommands(std::vector<ShellCommand>& cmds) {
    if (out->commands.empty()) {
      out->commands.swap(cmds);
      return;
    }
    out->commands.insert(out->commands.end(), std::make_move_iterator(cmds.begin()),
                         std::make_move_iterator(cmds.end()));
  }
  // Work spent on readings that were thrown away; past the budget the parse stops.
  void charge(size_t work) {
    budget_ -= static_cast<long long>(work);
    if (budget_ < 0) aborted = true;
  }
  bool takeBraceBytes(size_t n) {
    if (n > kBraceScriptBytes - braceBytes_) return false;
    braceBytes_ += n;
    return true;
  }

  WordBuf& acquireWord(size_t begin) {
    if (wordsInUse_ == words_.size()) addWord();
    WordBuf& w = *words_[wordsInUse_++];
    w.reset(begin);
    return w;
  }
  void releaseWord() { --wordsInUse_; }

  ShellScript* out;          // where results go (a scratch script while reading speculatively)
  ShellScript* const whole;  // the result of the whole parse
  const bool reasonsOnly;
  int nest = 0;
  int subst = 0;                         // substitutions being read
  unsigned functions = 0;                // functions defined so far
  std::vector<unsigned> functionBodies;  // the functions whose bodies are being read
  int repeat = 0;                        // loops and function bodies open, over every frame
  bool oddFunction = false;  // a function body that is not in braces: the rest may run later
  // Above zero while text is read again only for its extent or its word text (a brace-expanded
  // word, the end of a substitution): bodies are not parsed and words not expanded a second
  // time, so that re-reading cannot multiply.
  int quiet = 0;
  bool aborted = false;

 private:
  long long budget_;
  size_t braceBytes_ = 0;
  // Out of line: it runs once per nesting level of words, acquireWord for every word.
  [[gnu::noinline]] void addWord() { words_.push_back(std::make_unique<WordBuf>()); }
  std::vector<std::unique_ptr<WordBuf>> words_;  // reused buffers, one per open word
  size_t wordsInUse_ = 0;
};

// A word buffer borrowed from the parser's pool for one scope.
class WordHandle {
 public:
  WordHandle(Parser& p, size_t begin) : p_(p), w_(p.acquireWord(begin)) {}
  ~WordHandle() { p_.releaseWord(); }
  WordHandle(const WordHandle&) = delete;
  WordHandle& operator=(const WordHandle&) = delete;
  WordBuf& operator*() { return w_; }
  WordBuf* operator->() { return &w_; }

 private:
  Parser& p_;
  WordBuf& w_;
};

// Counts itself into one of the parser's depth counters (open constructs for the nesting
// limit, or the depth of quiet re-reading) for as long as it lives.
class DepthCount {
 public:
  explicit DepthCount(int& counter) : counter_(counter) { ++counter_; }
  ~DepthCount() { --counter_; }
  DepthCount(const DepthCount&) = delete;
  DepthCount& operator=(const DepthCount&) = delete;

 private:
  int& counter_;
};

// Sends results to a scratch script until committed (kept) or dropped (discarded).
class Speculation {
 public:
  explicit Speculation(Parser& p) : p_(p), saved_(p.out) { p_.out = &scratch_; }
  ~Speculation() {
    if (!done_) p_.out = saved_;
  }
  Speculation(const Speculation&) = delete;
  Speculation& operator=(const Speculation&) = delete;

  void commit(bool keepCommands = true) {
    p_.out = saved_;
    done_ = true;
    if (keepCommands) p_.addCommands(scratch_.commands);
    for (std::string& r : scratch_.opaque) saved_->opaque.push_back(std::move(r));
    for (std::string& a : scratch_.assigned) saved_->assigned.push_back(std::move(a));
  }
  void discard() {
    p_.out = saved_;
    done_ = true;
  }

 private:
  Parser& p_;
  ShellScript* saved_;
  ShellScript scratch_;
  bool done_ = false;
};

class Lexer {
 public:
  Lexer(Parser& p, std::string_view s, int depth) : p_(p), s_(s), depth_(depth) {}

  // Lexes the whole text as a command list and hands its commands to the parser.
  void run();
  // Finds the substitutions in the whole text (a here-document body or a quoted part of an
  // arithmetic expression) without splitting it into commands.
  void scanExpansions();
  // The text of the word that makes up the whole text, read without recording anything.
  std::string wordText();
  // Brace-expands a word; false when it stays as it is.
  bool expandBraces(const WordBuf& w, std::string_view raw, std::vector<std::string>& out);

 private:
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  // The position of the next character, skipping line continuations (backslash, line feed).
  size_t norm(size_t k) const {
    while (k + 1 < s_.size() && s_[k] == '\\' && s_[k + 1] == '\n') k += 2;
    return k;
  }
  size_t after(size_t k) const { return norm(k + 1); }
  bool tooDeep() const { return depth_ + 1 > maxShellDepth || p_.nest >= kMaxNest; }

  void lexCommands(Frame& f);
  void finishFrame(Frame& f);
  void skipComment();
  void skipBlanks();
  void operatorToken(Frame& f);
  void openParen(Frame& f);
  bool closeParen(Frame& f);
  bool arithmeticCommand(Frame& f, size_t second);
  void word(Frame& f);
  bool plainWord(Frame& f);
  bool quotedWord(WordBuf& w);
  bool redirAfterDigits() const;
  bool fdVariableRedirect(const WordBuf& w) const;

  void readWord(WordBuf& w, Frame* f, bool commandWord);
  bool extglobChar(const WordBuf& w, const Frame& f) const;
  void literalRun(WordBuf& w);
  void escaped(WordBuf& w);
  void singleQuoted(WordBuf& w);
  void ansiQuoted(WordBuf& w);
  void doubleQuoted(WordBuf& w);
  void dollar(WordBuf& w, Ctx ctx);
  void dollarParen(WordBuf& w, size_t open);
  bool arithmeticExpansion(WordBuf& w, size_t start, size_t second);
  void substitution(WordBuf& w, size_t start, bool process);
  void processSubstitution(WordBuf& w);
  void backtick(WordBuf& w, Ctx ctx);
  void paramBrace(WordBuf& w, size_t open, Ctx ctx);
  void dollarBracket(WordBuf& w, size_t open);
  void finishSubst(WordBuf& w, size_t start, std::string_view placeholder);
  bool scanUntil(char open, char close, Ctx ctx);
  void quotedSegment(Ctx ctx);
  bool skipBalanced(char open, char close);
  bool tryArrayAssignment(WordBuf& w, Frame& f);
  bool arrayElements();

  void readRedirect(Frame& f);
  void heredocOperator(Frame& f, const std::string& op);
  void readHeredocs(Frame& f);
  void readHeredoc(const Heredoc& h);
  bool heredocLineEnds(const Heredoc& h);

  Parser& p_;
  std::string_view s_;
  size_t i_ = 0;
  int depth_;
  std::string line_;  // scratch for joined here-document lines
};

// The end of the name an assignment word starts with: its first "[", "+" or "=" (a plain loop:
// find_first_of with a set calls memchr on the set for every byte).
size_t assignedNameEnd(std::string_view word) {
  size_t k = 0;
  while (k < word.size() && word[k] != '[' && word[k] != '+' && word[k] != '=') ++k;
  return k;
}

// NAME[...]=value whose subscript holds brackets or quotes (a[[x]]=1, a["[x]"]=1), which bash
// takes as an assignment (it matches brackets in the subscript, skipping quoted parts) but the
// assignment pattern does not. A subscript with a command substitution stays a command, the
// cautious reading.
bool subscriptAssignment(std::string_view raw) {
  if (raw.empty() || !isNameStart(raw[0])) return false;
  size_t k = 0;
  while (k < raw.size() && (k == 0 ? isNameStart(raw[k]) : isNameChar(raw[k]))) ++k;
  if (k == 0 || k >= raw.size() || raw[k] != '[') return false;
  if (raw.find('=', k) == std::string_view::npos) return false;
  int level = 0;
  for (; k < raw.size(); ++k) {
    char c = raw[k];
    if (c == '`' || (c == '$' && k + 1 < raw.size() && raw[k + 1] == '(')) return false;
    if (c == '\\') {
      ++k;
    } else if (c == '\'' || c == '"') {
      size_t close = k + 1;
      while (close < raw.size() && raw[close] != c)
        close += (c == '"' && raw[close] == '\\') ? 2 : 1;
      std::string_view inside = raw.substr(k, std::min(close, raw.size()) - k);
      if (close >= raw.size() || inside.find_first_of("`(") != std::string_view::npos) return false;
      k = close;
    } else if (c == '[') {
      ++level;
    } else if (c == ']' && --level == 0) {
      break;
    }
  }
  if (k >= raw.size()) return false;
  std::string_view rest = raw.substr(k + 1);
  return rest.starts_with("=") || rest.starts_with("+=");
}

// ---- Builder ----

bool Builder::acceptsArrayAssignment() const {
  if (commandPosition()) return true;
  if (cur_.argv.empty() || skip_ || caseWords() || inDbl_) return false;
  static constexpr std::string_view kDeclarers[] = {"declare", "typeset", "local", "export",
                                                    "readonly"};
  for (std::string_view d : kDeclarers) {
    if (cur_.argv[0] == d) return true;
  }
  return false;
}

void Builder::flushCommand() {
  unsigned place = 0;
  if (parens_ > 0 || p_.subst > 0 || pipeNext_) place |= ShellCommand::Subshell;
  if (p_.repeat > 0 || p_.oddFunction) place |= ShellCommand::Repeated;
  if (nextAfterAnd_ && listAndOnly_) place |= ShellCommand::AfterAnd;
  if (p_.subst > 0) place |= ShellCommand::Substitution;
  if (ifs_ > 0 || !cases_.empty() || inList_) place |= ShellCommand::Conditional;
  cur_.place = place;
  cur_.function = p_.functionBodies.empty() ? 0 : p_.functionBodies.back();
  if (p_.assembling()) commands.push_back(std::move(cur_));
  pipeNext_ = false;
  nextAfterAnd_ = false;
  cur_.argv.clear();
  cur_.redirects.clear();
  cur_.assigns.clear();
  cur_.globbed = 0;
  cur_.computed = 0;
  cur_.place = 0;
  cur_.function = 0;
}

void Builder::oddBody() {
  p_.oddFunction = true;
  if (definition_ > 0) {
    commands[definition_ - 1].place &= ~ShellCommand::Definition;
    commands[definition_ - 1].function = 0;
  }
  definition_ = 0;
}

void Builder::defined(size_t index) {
  commands[index].place |= ShellCommand::Definition;
  commands[index].function = ++p_.functions;
  definition_ = index + 1;
}

void Builder::finish() {
  flush();
  for (size_t k = 0; k < funcBraces_.size() && !p_.functionBodies.empty(); ++k) {
    p_.functionBodies.pop_back();
  }
  p_.repeat -= loops_ + static_cast<int>(funcBraces_.size());
  loops_ = 0;
  funcBraces_.clear();
}

void Builder::closeBody() {
  if (!funcBraces_.empty() && funcBraces_.back() == braces_) {
    funcBraces_.pop_back();
    --p_.repeat;
    if (!p_.functionBodies.empty()) p_.functionBodies.pop_back();
  }
}

void Builder::separator(std::string_view text, bool extglob) {
  // The separator, told apart by its characters (this runs for every separator).
  char c0 = text.empty() ? '\0' : text[0];
  char c1 = text.size() > 1 ? text[1] : '\0';
  bool single = text.size() == 1;
  bool open = single && c0 == '(';
  bool close = single && c0 == ')';
  forHeader_ = false;
  if (extglob && !inDbl_ && !caseWords()) p_.reason(kExtglob);
  if (inDbl_) return;
  if (!cases_.empty()) {
    CasePart& part = cases_.back();
    if (part == CasePart::Patterns) {
      if (close) part = CasePart::List;
      return;
    }
    if (part != CasePart::List) return;
    if ((c0 == ';' && c1 == ';')) {
      flush();
      skip_ = false;
      loopVar_ = false;
      after_ = After::Nothing;
      part = CasePart::Patterns;
      return;
    }
  }
  // coproc NAME ( ... ): NAME names the coprocess, it is not a command.
  if (after_ == After::CoprocName && open) {
    cur_.argv.clear();
    cur_.globbed = 0;
    cur_.computed = 0;
  }
  after_ = After::Nothing;
  // Function headers: "name ( )" and "function name [( )]", then the body.
  int header = 0;
  if (open && cur_.argv.size() == 1 && cur_.redirects.empty() && funcHeader_ == 0) {
    header = 1;
  } else if (close && funcHeader_ == 1 && cur_.argv.empty()) {
    header = 2;
  } else if ((single && c0 == '\n') && funcHeader_ == 2) {
    header = 2;
  } else if (funcHeader_ == 2) {
    oddBody();
  }
  size_t before = commands.size();
  bool nameOnly = header == 1;
  flush();
  if (nameOnly) definition_ = commands.size();  // the name just flushed, if it is a header
  if (header == 2 && funcHeader_ == 1 && definition_ > 0) defined(definition_ - 1);
  funcHeader_ = header;
  skip_ = false;
  loopVar_ = false;
  if ((c0 == '&' && c1 == '&')) {
    nextAfterAnd_ = true;
    inList_ = true;
  } else if ((c0 == '|' && c1 == '|')) {
    listAndOnly_ = false;
    inList_ = true;
  } else if (c0 == '|') {
    if (commands.size() > before) commands.back().place |= ShellCommand::Subshell;
    pipeNext_ = true;
  } else {
    if ((single && c0 == '&')) {
      for (size_t k = listStart_; k < commands.size(); ++k) {
        commands[k].place |= ShellCommand::Subshell;
      }
    }
    if (open && header == 0) ++parens_;
    if (close && header != 2 && parens_ > 0) --parens_;
    listAndOnly_ = true;
    nextAfterAnd_ = false;
    inList_ = false;
    pipeNext_ = false;
    listStart_ = commands.size();
  }
}

void Builder::word(const WordBuf& w, std::string_view raw, Lexer& lx) {
  forHeader_ = false;
  if (caseWord(w)) return;
  if (inDbl_) {
    if (w.plain && w.text == "]]") inDbl_ = false;
    return;
  }
  if (skip_) {
    if (loopVar_ && p_.quiet == 0) p_.assigned(w.text);
    loopVar_ = false;
    return;
  }
  if (prefixWord(w)) return;
  if (cur_.argv.empty()) {
    commandWord(w, raw, lx);
    return;
  }
  append(w, raw, lx);
}

bool Builder::plainWord(std::string_view text, bool glob, bool equals) {
  if (inDbl_ || skip_ || after_ != After::Nothing) return false;
  // In the command list of a case clause words are read as anywhere else, but for the "esac"
  // that ends the statement.
  if (!cases_.empty() && (cases_.back() != CasePart::List || text == "esac")) return false;
  forHeader_ = false;
  if (cur_.argv.empty()) {
    // As commandWord reads a plain word (its text is as written): only a word with "=" can
    // be an assignment.
    if (reservedWord(text)) return true;
    if (equals && (isAssignment(text) || subscriptAssignment(text))) {
      if (p_.quiet == 0) p_.assigned(text.substr(0, assignedNameEnd(text)));
      if (p_.assembling()) cur_.assigns.emplace_back(text);
      return true;
    }
    cur_.argv.reserve(8);
    cur_.argv.emplace_back(text);
  } else if (p_.assembling()) {
    cur_.argv.emplace_back(text);
  } else {
    cur_.argv.emplace_back();  // counted, not kept (see append)
  }
  size_t k = cur_.argv.size() - 1;
  if (glob && k < 64) cur_.globbed |= uint64_t{1} << k;
  return true;
}

// The words of a case statement that are not part of a command: the subject, "in", the
// patterns, and the "esac" that ends it. True when w was one of them.
bool Builder::caseWord(const WordBuf& w) {
  if (cases_.empty() || inDbl_) return false;
  CasePart& part = cases_.back();
  bool esac = w.plain && w.text == "esac";
  switch (part) {
    case CasePart::Subject:
      part = CasePart::In;
      return true;
    case CasePart::In:
      if (w.plain && w.text == "in") part = CasePart::Patterns;
      return true;
    case CasePart::Patterns:
      if (esac) cases_.pop_back();
      return true;
    case CasePart::List:
      if (!esac || !commandPosition()) return false;
      flush();
      cases_.pop_back();
      return true;
  }
  return false;
}

// Words that belong to the reserved word before them: time's -p and --, the name after
// function (a command of its own, as in the NAME() form), the name after coproc.
bool Builder::prefixWord(const WordBuf& w) {
  switch (after_) {
    case After::Time:
    case After::TimeP:
      if (w.plain && w.text == "-p" && after_ == After::Time) {
        after_ = After::TimeP;
        return true;
      }
      after_ = After::Nothing;
      return w.plain && w.text == "--";
    case After::Function:
      after_ = After::Nothing;
      cur_.argv.push_back(w.text);
      flush();
      funcHeader_ = 2;
      if (!commands.empty()) defined(commands.size() - 1);
      return true;
    case After::CoprocName: {
      after_ = After::Nothing;
      static constexpr std::string_view kCompound[] = {"{",   "while",  "until", "if",
                                                       "for", "select", "case",  "[["};
      for (std::string_view k : kCompound) {
        if (w.plain && w.text == k) {  // coproc NAME { ...; }
          cur_.argv.clear();
          cur_.globbed = 0;
          cur_.computed = 0;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

enum class Reserved {
  None,
  OpenBrace,
  CloseBrace,
  Bang,
  While,
  Until,
  Done,
  If,
  Fi,
  Then,
  Else,
  Elif,
  Do,
  Time,
  Coproc,
  Function,
  For,
  Select,
  Case,
  DoubleBracket,
};

// The reserved word that word is, told apart by its length first (this runs for the first word
// of every command).
Reserved reservedKind(std::string_view word) {
  auto is = [&](std::string_view k) { return std::memcmp(word.data(), k.data(), k.size()) == 0; };
  switch (word.size()) {
    case 1:
      if (word[0] == '{') return Reserved::OpenBrace;
      if (word[0] == '}') return Reserved::CloseBrace;
      if (word[0] == '!') return Reserved::Bang;
      return Reserved::None;
    case 2:
      if (is("if")) return Reserved::If;
      if (is("fi")) return Reserved::Fi;
      if (is("do")) return Reserved::Do;
      if (is("[[")) return Reserved::DoubleBracket;
      return Reserved::None;
    case 3:
      return is("for") ? Reserved::For : Reserved::None;
    case 4:
      if (is("then")) return Reserved::Then;
      if (is("else")) return Reserved::Else;
      if (is("elif")) return Reserved::Elif;
      if (is("done")) return Reserved::Done;
      if (is("time")) return Reserved::Time;
      if (is("case")) return Reserved::Case;
      return Reserved::None;
    case 5:
      if (is("while")) return Reserved::While;
      if (is("until")) return Reserved::Until;
      return Reserved::None;
    case 6:
      if (is("coproc")) return Reserved::Coproc;
      if (is("select")) return Reserved::Select;
      return Reserved::None;
    case 8:
      return is("function") ? Reserved::Function : Reserved::None;
    default:
      return Reserved::None;
  }
}

bool Builder::reservedWord(std::string_view word) {
  // Every reserved word is short and starts with one of these; most words are not reserved.
  static constexpr std::array<bool, 256> kFirst = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("!{}[ietdfwucs")) t[c] = true;
    return t;
  }();
  if (word.empty() || word.size() > 8 || !kFirst[static_cast<unsigned char>(word[0])]) {
    return false;
  }
  Reserved kind = reservedKind(word);
  if (funcHeader_ == 2 && kind != Reserved::OpenBrace) oddBody();
  if (kind == Reserved::OpenBrace) {
    if (funcHeader_ == 2) {
      funcBraces_.push_back(braces_);
      ++p_.repeat;
      p_.functionBodies.push_back(definition_ > 0 ? commands[definition_ - 1].function : 0);
    }
    funcHeader_ = 0;
    ++braces_;
    return true;
  }
  funcHeader_ = 0;
  switch (kind) {
    case Reserved::CloseBrace:
      if (braces_ > 0) --braces_;
      closeBody();
      return true;
    case Reserved::Bang:
      listAndOnly_ = false;
      return true;
    case Reserved::While:
    case Reserved::Until:
      ++loops_;
      ++p_.repeat;
      return true;
    case Reserved::Done:
      if (loops_ > 0) {
        --loops_;
        --p_.repeat;
      }
      return true;
    case Reserved::If:
      ++ifs_;
      return true;
    case Reserved::Fi:
      if (ifs_ > 0) --ifs_;
      return true;
    case Reserved::Then:
    case Reserved::Else:
    case Reserved::Elif:
    case Reserved::Do:
      return true;
    case Reserved::Time:
      after_ = After::Time;
      return true;
    case Reserved::Coproc:
      after_ = After::Coproc;
      return true;
    case Reserved::Function:
      after_ = After::Function;
      return true;
    case Reserved::For:
    case Reserved::Select:
      ++loops_;
      ++p_.repeat;
      skip_ = true;
      loopVar_ = true;
      forHeader_ = kind == Reserved::For;
      return true;
    case Reserved::Case:
      p_.reason(kCaseStatement);
      cases_.push_back(CasePart::Subject);
      return true;
    case Reserved::DoubleBracket:
      cur_.argv.emplace_back("[[");
      inDbl_ = true;
      return true;
    default:
      return false;
  }
}

void Builder::commandWord(const WordBuf& w, std::string_view raw, Lexer& lx) {
  bool coproc = after_ == After::Coproc;
  if (coproc) after_ = After::Nothing;
  if (w.plain && reservedWord(w.text)) return;
  if (isAssignment(raw) || subscriptAssignment(raw)) {
    if (p_.quiet == 0) p_.assigned(raw.substr(0, assignedNameEnd(raw)));
    if (p_.assembling()) cur_.assigns.push_back(w.text);
    return;
  }
  if (w.text.size() >= 2 && w.text.ends_with("()")) return;
  append(w, raw, lx);
  if (coproc && cur_.argv.size() == 1) after_ = After::CoprocName;
}

void Builder::append(const WordBuf& w, std::string_view raw, Lexer& lx) {
  if (cur_.argv.empty()) cur_.argv.reserve(8);
  auto mark = [&] {
    size_t k = cur_.argv.size() - 1;
    if (w.glob && k < 64) cur_.globbed |= uint64_t{1} << k;
    if (w.computed && k < 64) cur_.computed |= uint64_t{1} << k;
  };
  // Once only the reasons are wanted, the words after the first (which the builder looks at)
  // are counted but not kept.
  bool keep = p_.assembling() || cur_.argv.empty();
  std::vector<std::string> expanded;
  if (!w.braceCandidate || p_.quiet > 0 || !lx.expandBraces(w, raw, expanded)) {
    if (keep) {
      cur_.argv.push_back(w.text);
    } else {
      cur_.argv.emplace_back();
    }
    mark();
    return;
  }
  for (std::string& e : expanded) {
    if (keep || cur_.argv.empty()) {
      cur_.argv.push_back(std::move(e));
    } else {
      cur_.argv.emplace_back();
    }
    mark();
  }
}

// ---- Lexer: command lists ----

void Lexer::run() {
  Frame f(p_, false);
  // About one command for every 32 bytes of a script: growing the list as it fills would move
  // every command again and again. (Not when only the reasons are wanted: the commands may stop
  // being assembled at any point.)
  if (depth_ == 0 && !p_.reasonsOnly) {
    f.builder.commands.reserve(std::min<size_t>(s_.size() / 32 + 4, 4096));
  }
  lexCommands(f);
  finishFrame(f);
}

void Lexer::finishFrame(Frame& f) {
  if (!f.heredocs.empty()) p_.reason(kUntermHeredoc);
  f.builder.finish();
  p_.addCommands(f.builder.commands);
}

void Lexer::lexCommands(Frame& f) {
  while (!p_.aborted) {
    if (i_ >= s_.size()) return;
    if (s_[i_] == '\\') {  // only a backslash can start a line continuation
      i_ = norm(i_);
      if (i_ >= s_.size()) return;
    }
    char c = s_[i_];
    switch (c) {
      case ' ':
      case '\t':
        // Indentation comes in runs: skip the run here rather than one turn of the loop each.
        ++i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        break;
      case '\n':
        ++i_;
        f.builder.endOfCommand("\n");
        readHeredocs(f);
        break;
      case '#':
        skipComment();
        break;
      case '(':
        openParen(f);
        break;
      case ')':
        if (closeParen(f)) return;
        break;
      case ';':
      case '&':
      case '|':
        operatorToken(f);
        break;
      case '<':
      case '>':
        if (at(after(i_)) == '(') {
          word(f);
        } else {
          readRedirect(f);
        }
        break;
      default:
        if (text::IsDigit(c) && redirAfterDigits()) {
          readRedirect(f);
        } else if (plainWord(f)) {
          // Most words are followed by blanks: skipped here rather than in another turn.
          while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        } else {
          word(f);
        }
    }
  }
}

void Lexer::skipComment() {
  size_t nl = s_.find('\n', i_);
  i_ = nl == std::string_view::npos ? s_.size() : nl;
}

void Lexer::skipBlanks() {
  while (true) {
    i_ = norm(i_);
    if (at(i_) != ' ' && at(i_) != '\t') return;
    ++i_;
  }
}

void Lexer::operatorToken(Frame& f) {
  char c = s_[i_];
  size_t j = after(i_);
  char n = at(j);
  if (c == '&' && n == '>') {
    readRedirect(f);
    return;
  }
  static constexpr std::string_view kPairs[] = {"&&", "||", "|&", ";;"};
  for (std::string_view pair : kPairs) {
    if (c == pair[0] && n == pair[1]) {
      i_ = j + 1;
      f.builder.separator(pair, false);
      return;
    }
  }
  ++i_;
  if (c == ';') {
    f.builder.endOfCommand(";");
  } else {
    f.builder.separator(std::string_view(&c, 1), false);
  }
}

void Lexer::openParen(Frame& f) {
  size_t second = after(i_);
  if (at(second) == '(' && f.builder.acceptsArithmetic()) {
    if (p_.nest >= kMaxNest) {
      p_.reason(kNestingTooDeep);
    } else if (arithmeticCommand(f, second)) {
      return;
    }
  }
  bool extglob = f.extglobNext;
  f.extglobNext = false;
  ++f.parens;
  ++i_;
  f.builder.separator("(", extglob);
}

bool Lexer::closeParen(Frame& f) {
  ++i_;
  if (f.parens > 0) {
    --f.parens;
  } else if (f.isSubst && !f.builder.inCase()) {
    f.closed = true;
    return true;
  }
  f.builder.separator(")", false);
  return false;
}

// "((" at the start of a command: an arithmetic command when the parenthesis that matches
// the second "(" is directly followed by ")", otherwise (as in bash) nested subshells.
bool Lexer::arithmeticCommand(Frame& f, size_t second) {
  size_t start = i_;
  DepthCount nest(p_.nest);
  Speculation spec(p_);
  i_ = second + 1;
  bool closed = scanUntil('(', ')', Ctx::Arithmetic);
  size_t k = norm(i_);
  if (closed && at(k) == ')') {
    i_ = k + 1;
    spec.commit();
    f.builder.arithmetic();
    return true;
  }
  if (!closed) {
    spec.commit();
    p_.reason(kUntermArith);
    return true;
  }
  spec.discard();
  p_.charge(i_ - start);
  i_ = start;
  return false;
}

bool Lexer::redirAfterDigits() const {
  size_t k = i_;
  while (text::IsDigit(at(k))) k = norm(k + 1);
  return at(k) == '<' || at(k) == '>';
}

// {NAME}> file: the redirection stores the descriptor in NAME; the word is part of it.
bool Lexer::fdVariableRedirect(const WordBuf& w) const {
  const std::string& t = w.text;
  if (!w.plain || t.size() < 3 || t.front() != '{' || t.back() != '}' || !isNameStart(t[1])) {
    return false;
  }
  for (size_t k = 2; k + 1 < t.size(); ++k) {
    if (!isNameChar(t[k])) return false;
  }
  char c = at(norm(i_));
  return (c == '<' || c == '>') && at(after(norm(i_))) != '(';
}

void Lexer::word(Frame& f) {
  WordHandle h(p_, i_);
  if (!quotedWord(*h)) readWord(*h, &f, true);
  h->rawEnd = i_;
  if (fdVariableRedirect(*h)) {
    i_ = norm(i_);
    readRedirect(f);
    return;
  }
  f.builder.word(*h, s_.substr(h->rawBegin, h->rawEnd - h->rawBegin), *this);
}

// A word that is one run of ordinary characters ended by a blank, a line end, ";", "&", "|"
// or ")" (or the end of the text), with no brace in it: readWord would give it as written,
// with nothing to expand, and it goes to the builder as it is. False (nothing read) for any
// other word.
bool Lexer::plainWord(Frame& f) {
  bool glob = false;
  bool equals = false;
  size_t j = i_;
  for (; j < s_.size(); ++j) {
    uint16_t c = kCharClass[static_cast<unsigned char>(s_[j])];
    if ((c & (kStop | kBrace | kEquals | kGlob)) == 0) continue;
    if ((c & (kStop | kBrace)) != 0) break;
    glob = glob || (c & kGlob) != 0;
    equals = equals || (c & kEquals) != 0;
  }
  if (j < s_.size() && !hasClass(s_[j], kWordEnd)) return false;
  if (!f.builder.plainWord(s_.substr(i_, j - i_), glob, equals)) return false;
  i_ = j;
  return true;
}

// A word that is one double-quoted string ended by a blank, a line end, ";", "&", "|" or ")"
// (or the end of the text), holding no backslash, no backtick and no "$(", "${" or "$[" ("a b",
// "$1", "$x/y", the commonest quoted words): readWord would give its text as written between
// the quotes, computed when it holds a "$". False (nothing read) for any other word.
bool Lexer::quotedWord(WordBuf& w) {
  if (s_[i_] != '"') return false;
  bool dollar = false;
  size_t j = i_ + 1;
  for (; j < s_.size() && s_[j] != '"'; ++j) {
    char c = s_[j];
    if (c == '\\' || c == '`') return false;
    if (c == '$') {
      char n = at(j + 1);
      if (n == '(' || n == '{' || n == '[') return false;
      dollar = true;
    }
  }
  if (j >= s_.size()) return false;  // unterminated: readWord says so
  char end = at(j + 1);
  if (j + 1 < s_.size() && end != ' ' && end != '\t' && end != '\n' && end != ';' && end != '&' &&
      end != '|' && end != ')') {
    return false;
  }
  w.quotedText(s_.substr(i_ + 1, j - i_ - 1));
  w.computed = dollar;
  i_ = j + 1;
  return true;
}

// ---- Lexer: words ----

void Lexer::readWord(WordBuf& w, Frame* f, bool commandWord) {
  while (!p_.aborted) {
    i_ = norm(i_);
    if (i_ >= s_.size()) return;
    switch (s_[i_]) {
      case '"':
        doubleQuoted(w);
        break;
      case '\'':
        singleQuoted(w);
        break;
      case '\\':
        escaped(w);
        break;
      case '$':
        dollar(w, Ctx::Unquoted);
        break;
      case '`':
        backtick(w, Ctx::Unquoted);
        break;
      case '<':
      case '>':
        if (at(after(i_)) != '(') return;
        processSubstitution(w);
        break;
      case '(':
        if (f != nullptr && commandWord && tryArrayAssignment(w, *f)) return;
        // ?(...) *(...) +(...) @(...) !(...): an extended glob pattern, which bash either
        // rejects or (with extglob on) expands; a lone "!" is the negation of a subshell.
        if (f != nullptr && extglobChar(w, *f)) f->extglobNext = true;
        return;
      case ' ':
      case '\t':
      case '\n':
      case '&':
      case ')':
      case ';':
      case '|':
        return;
      default:
        literalRun(w);
    }
  }
}

// ?(...) *(...) +(...) @(...) !(...): an extended glob pattern, which bash either rejects or
// (with extglob on) expands; "!" alone at the start of a command negates a subshell instead.
bool Lexer::extglobChar(const WordBuf& w, const Frame& f) const {
  if (w.lastLit == 0 || std::string_view("?*+@!").find(w.lastLit) == std::string_view::npos) {
    return false;
  }
  return !(w.lastLit == '!' && w.plain && w.text.size() == 1 && f.builder.atCommandStart());
}

void Lexer::literalRun(WordBuf& w) {
  uint16_t seen = kCharClass[static_cast<unsigned char>(s_[i_])];
  size_t j = i_ + 1;
  for (; j < s_.size(); ++j) {
    uint16_t c = kCharClass[static_cast<unsigned char>(s_[j])];
    if (c & kStop) break;
    seen |= c;
  }
  w.literals(s_.substr(i_, j - i_), (seen & kBrace) != 0, (seen & kGlob) != 0);
  i_ = j;
}

void Lexer::escaped(WordBuf& w) {
  ++i_;
  if (i_ >= s_.size()) return;  // a trailing backslash adds nothing
  w.quotedText(s_.substr(i_, 1));
  ++i_;
}

void Lexer::singleQuoted(WordBuf& w) {
  size_t close = s_.find('\'', i_ + 1);
  if (close == std::string_view::npos) {
    w.quotedText(s_.substr(i_ + 1));
    i_ = s_.size();
    p_.reason(kUntermSingle);
    return;
  }
  w.quotedText(s_.substr(i_ + 1, close - i_ - 1));
  i_ = close + 1;
}

// $'...': backslash escapes are decoded (a backslash also escapes the quote), so that the word
// holds the value bash passes on.
void Lexer::ansiQuoted(WordBuf& w) {
  size_t j = i_ + 1;
  while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
  bool closed = j < s_.size();
  std::string_view body = s_.substr(i_ + 1, std::min(j, s_.size()) - i_ - 1);
  std::string value = shellwords::decodeAnsiC(body);
  w.quotedText(text::IsValidUTF8(value) ? value : text::ToValidUTF8(value));
  i_ = closed ? j + 1 : s_.size();
  if (!closed) p_.reason(kUntermSingle);
}

void Lexer::doubleQuoted(WordBuf& w) {
  ++i_;
  w.quotedText("");
  while (!p_.aborted) {
    i_ = norm(i_);
    if (i_ >= s_.size()) {
      p_.reason(kUntermDouble);
      return;
    }
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      char n = at(i_ + 1);
      bool special = n == '$' || n == '`' || n == '"' || n == '\\';
      w.quotedText(special ? s_.substr(i_ + 1, 1) : std::string_view("\\"));
      i_ += special ? 2 : 1;
    } else if (c == '$') {
      dollar(w, Ctx::DoubleQuoted);
    } else if (c == '`') {
      backtick(w, Ctx::DoubleQuoted);
    } else {
      size_t j = i_ + 1;
      while (j < s_.size() && !hasClass(s_[j], kQuotedStop)) ++j;
      w.quotedText(s_.substr(i_, j - i_));
      i_ = j;
    }
  }
}

void Lexer::dollar(WordBuf& w, Ctx ctx) {
  size_t j = after(i_);
  bool unquoted = ctx == Ctx::Unquoted || ctx == Ctx::ParamUnquoted;
  switch (at(j)) {
    case '(':
      dollarParen(w, j);
      return;
    case '{':
      paramBrace(w, j, ctx);
      return;
    case '[':
      dollarBracket(w, j);
      return;
    case '\'':
      if (unquoted) {
        i_ = j;
        ansiQuoted(w);
        return;
      }
      break;
    case '"':
      if (unquoted) {  // $"..." (a translatable string) is read like "..."
        i_ = j;
        doubleQuoted(w);
        return;
      }
      break;
    default:
      break;
  }
  ++i_;
  // $NAME and the special parameters: their text is known only when the script runs (a "$"
  // that starts nothing stays a literal for bash, but counting it as computed is only stricter).
  w.computed = true;
  if (unquoted) {
    w.literals("$");
    w.plain = false;
  } else {
    w.quotedText("$");
  }
}

void Lexer::dollarParen(WordBuf& w, size_t open) {
  size_t start = i_;
  size_t second = after(open);
  if (at(second) == '(' && p_.nest >= kMaxNest) {
    i_ = open;
    if (!skipBalanced('(', ')')) p_.reason(kUntermArith);
    p_.reason(kNestingTooDeep);
    finishSubst(w, start, kArithPlaceholder);
    return;
  }
  if (at(second) == '(' && arithmeticExpansion(w, start, second)) return;
  i_ = open;
  substitution(w, start, false);
}

// "$((": arithmetic when the parenthesis matching the second "(" is followed by ")"; otherwise
// a command substitution whose commands start with a subshell (bash decides the same way).
bool Lexer::arithmeticExpansion(WordBuf& w, size_t start, size_t second) {
  DepthCount nest(p_.nest);
  Speculation spec(p_);
  i_ = second + 1;
  bool closed = scanUntil('(', ')', Ctx::Arithmetic);
  size_t k = norm(i_);
  if (closed && at(k) == ')') {
    i_ = k + 1;
    spec.commit();
    finishSubst(w, start, kArithPlaceholder);
    return true;
  }
  if (!closed) {
    spec.commit();
    p_.reason(kUntermArith);
    finishSubst(w, start, kArithPlaceholder);
    return true;
  }
  spec.discard();
  p_.charge(i_ - start);
  return false;
}

// A command or process substitution, entered on its "(": its text is lexed as a command list
// of its own one level deeper; the word gets the placeholder.
void Lexer::substitution(WordBuf& w, size_t start, bool process) {
  std::string_view unterminated = process ? kUntermProcess : kUntermCommand;
  std::string_view placeholder = process ? kProcessPlaceholder : kCommandPlaceholder;
  if (tooDeep()) {
    if (!skipBalanced('(', ')')) p_.reason(unterminated);
    p_.reason(kNestingTooDeep);
    finishSubst(w, start, placeholder);
    return;
  }
  DepthCount nest(p_.nest);
  size_t mark = p_.out->opaque.size();
  ++i_;
  Frame f(p_, true);
  ++depth_;
  DepthCount inSubst(p_.subst);
  lexCommands(f);
  --depth_;
  if (!f.closed) {
    p_.out->opaque.insert(p_.out->opaque.begin() + static_cast<long>(mark),
                          std::string(unterminated));
  }
  finishFrame(f);
  finishSubst(w, start, placeholder);
}

void Lexer::processSubstitution(WordBuf& w) {
  size_t start = i_;
  i_ = after(i_);
  substitution(w, start, true);
}

void Lexer::finishSubst(WordBuf& w, size_t start, std::string_view placeholder) {
  w.expansion(w.rawSubsts ? s_.substr(start, i_ - start) : placeholder);
}

// `...`: the body runs to the next unescaped backtick; bash removes the backslash before $, `
// and \ (and before " inside double quotes) and parses the result as a script of its own.
void Lexer::backtick(WordBuf& w, Ctx ctx) {
  size_t start = i_;
  size_t j = i_ + 1;
  bool escapes = false;
  while (j < s_.size() && s_[j] != '`') {
    if (s_[j] == '\\') {
      escapes = true;
      ++j;
    }
    ++j;
  }
  bool closed = j < s_.size();
  std::string_view body = s_.substr(start + 1, std::min(j, s_.size()) - start - 1);
  i_ = closed ? j + 1 : s_.size();
  if (!closed) p_.reason(kUntermBacktick);
  if (w.rawSubsts) {
    w.expansion(s_.substr(start, i_ - start));
    return;
  }
  w.expansion(kCommandPlaceholder);
  if (p_.quiet > 0) return;
  if (tooDeep()) {
    p_.reason(kNestingTooDeep);
    return;
  }
  std::string unescaped;
  if (escapes) {
    bool dq = ctx == Ctx::DoubleQuoted || ctx == Ctx::ParamQuoted;
    for (size_t k = 0; k < body.size(); ++k) {
      char n = k + 1 < body.size() ? body[k + 1] : '\0';
      if (body[k] == '\\' && (n == '$' || n == '`' || n == '\\' || (dq && n == '"'))) ++k;
      unescaped += body[k];
    }
    body = unescaped;
  }
  DepthCount nest(p_.nest);
  DepthCount inSubst(p_.subst);
  Lexer sub(p_, body, depth_ + 1);
  sub.run();
}

// ${...}: kept as written (the value is computed at run time); substitutions inside are found.
void Lexer::paramBrace(WordBuf& w, size_t open, Ctx ctx) {
  size_t start = i_;
  i_ = open;
  if (p_.nest >= kMaxNest) {
    skipBalanced('{', '}');
    p_.reason(kNestingTooDeep);
  } else {
    DepthCount nest(p_.nest);
    ++i_;
    bool unquoted = ctx == Ctx::Unquoted || ctx == Ctx::ParamUnquoted;
    scanUntil('{', '}', unquoted ? Ctx::ParamUnquoted : Ctx::ParamQuoted);
  }
  w.expansion(s_.substr(start, i_ - start));
}

// $[...]: the old form of arithmetic expansion, kept as written.
void Lexer::dollarBracket(WordBuf& w, size_t open) {
  size_t start = i_;
  i_ = open;
  if (p_.nest >= kMaxNest) {
    if (!skipBalanced('[', ']')) p_.reason(kUntermArith);
    p_.reason(kNestingTooDeep);
  } else {
    DepthCount nest(p_.nest);
    ++i_;
    if (!scanUntil('[', ']', Ctx::Arithmetic)) p_.reason(kUntermArith);
  }
  w.expansion(s_.substr(start, i_ - start));
}

// Reads up to the bracket that closes an open one (i_ just after it), finding substitutions
// on the way; quotes and backslashes hide brackets as bash's matched-pair reading does.
bool Lexer::scanUntil(char open, char close, Ctx ctx) {
  WordHandle scratch(p_, i_);
  int level = 1;
  while (!p_.aborted) {
    i_ = norm(i_);
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == close) {
      ++i_;
      if (--level == 0) return true;
      continue;
    }
    if (c == open) {
      ++level;
      ++i_;
      continue;
    }
    scratch->text.clear();
    switch (c) {
      case '\\':
        i_ = std::min(i_ + 2, s_.size());
        break;
      case '\'':
        quotedSegment(ctx);
        break;
      case '"':
        doubleQuoted(*scratch);
        break;
      case '$':
        dollar(*scratch, ctx);
        break;
      case '`':
        backtick(*scratch, ctx);
        break;
      default:
        ++i_;
    }
  }
  return false;
}

// '...' inside ${...} or arithmetic: it hides brackets, but only in an unquoted ${...} does it
// also stop expansions (bash runs $(...) inside '...' in "${x:-'$(cmd)'}" and in $(( )) ).
void Lexer::quotedSegment(Ctx ctx) {
  size_t close = s_.find('\'', i_ + 1);
  size_t end = close == std::string_view::npos ? s_.size() : close;
  std::string_view segment = s_.substr(i_ + 1, end - i_ - 1);
  i_ = close == std::string_view::npos ? s_.size() : close + 1;
  if (close == std::string_view::npos) p_.reason(kUntermSingle);
  if (ctx == Ctx::ParamUnquoted || p_.quiet > 0) return;
  if (segment.find_first_of("$`") == std::string_view::npos) return;
  Lexer sub(p_, segment, depth_);
  sub.scanExpansions();
}

// Past the nesting limit: skips to the matching bracket by counting, as a last resort (the
// script is opaque anyway).
bool Lexer::skipBalanced(char open, char close) {
  int level = 0;
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == '\\') {
      i_ += 2;
    } else if (c == '\'' || c == '"') {
      size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != c) j += (c == '"' && s_[j] == '\\') ? 2 : 1;
      i_ = j + 1;
    } else {
      ++i_;
      if (c == open) ++level;
      if (c == close && --level == 0) return true;
    }
  }
  i_ = s_.size();
  return false;
}

// NAME=(...) (or NAME+=, NAME[i]=) where an assignment may stand: the list is part of the
// word. A list that bash would reject is read again as ordinary tokens.
bool Lexer::tryArrayAssignment(WordBuf& w, Frame& f) {
  if (!f.builder.acceptsArrayAssignment()) return false;
  std::string_view raw = s_.substr(w.rawBegin, i_ - w.rawBegin);
  if (raw.empty() || raw.back() != '=' || !RE2::FullMatch(raw, arrayAssignmentRe())) return false;
  size_t start = i_;
  Speculation spec(p_);
  ++i_;
  if (!arrayElements()) {
    spec.discard();
    p_.charge(i_ - start);
    i_ = start;
    return false;
  }
  spec.commit();
  w.expansion(s_.substr(start, i_ - start));
  return true;
}

bool Lexer::arrayElements() {
  while (!p_.aborted) {
    i_ = norm(i_);
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i_;
    } else if (c == '#') {
      skipComment();
    } else if (c == ')') {
      ++i_;
      return true;
    } else if (c == '(' || c == ';' || c == '&' || c == '|' ||
               ((c == '<' || c == '>') && at(after(i_)) != '(')) {
      return false;
    } else {
      WordHandle element(p_, i_);
      readWord(*element, nullptr, false);
    }
  }
  return false;
}

// ---- Lexer: substitution scanning without commands ----

void Lexer::scanExpansions() {
  WordHandle scratch(p_, 0);
  while (!p_.aborted) {
    i_ = norm(i_);
    if (i_ >= s_.size()) return;
    scratch->text.clear();
    switch (s_[i_]) {
      case '\\':
        i_ = std::min(i_ + 2, s_.size());
        break;
      case '$':
        dollar(*scratch, Ctx::Heredoc);
        break;
      case '`':
        backtick(*scratch, Ctx::Heredoc);
        break;
      default: {
        // To the next character that matters (find_first_of would call memchr per byte).
        size_t next = i_ + 1;
        while (next < s_.size() && !hasClass(s_[next], kHeredocStop)) ++next;
        i_ = next;
      }
    }
  }
}

std::string Lexer::wordText() {
  DepthCount quiet(p_.quiet);
  Speculation spec(p_);
  WordHandle h(p_, 0);
  readWord(*h, nullptr, false);
  spec.discard();
  p_.charge(s_.size());
  return h->text;
}

bool Lexer::expandBraces(const WordBuf& w, std::string_view raw, std::vector<std::string>& out) {
  std::function<size_t(size_t)> substEnd = [&](size_t offset) {
    DepthCount quiet(p_.quiet);
    Speculation spec(p_);
    size_t saved = i_;
    i_ = w.rawBegin + offset;
    WordHandle h(p_, i_);
    if (s_[i_] == '$') {
      dollar(*h, Ctx::Unquoted);
    } else {
      processSubstitution(*h);
    }
    size_t end = i_ - w.rawBegin;
    spec.discard();
    p_.charge(end - offset);
    i_ = saved;
    return end;
  };
  std::vector<std::string> pieces;
  shellwords::BraceLimits limits{kBraceMaxWords, kBraceMaxBytes, 8 * raw.size() + 4096};
  shellwords::BraceOutcome outcome = shellwords::expandBraces(raw, substEnd, limits, pieces);
  if (outcome == shellwords::BraceOutcome::Unchanged) return false;
  size_t bytes = 0;
  for (const std::string& piece : pieces) bytes += piece.size();
  if (outcome == shellwords::BraceOutcome::TooLarge || !p_.takeBraceBytes(bytes)) {
    p_.reason(kBraceTooLarge);
    return false;
  }
  for (std::string& piece : pieces) {
    if (piece.empty()) continue;  // bash drops words that expand to nothing
    if (piece.find_first_of("\"'\\$`<>") == std::string::npos) {
      out.push_back(std::move(piece));  // nothing to remove or replace
      continue;
    }
    Lexer lx(p_, piece, depth_);
    out.push_back(lx.wordText());
  }
  return true;
}

// ---- Lexer: redirections and here-documents ----

void Lexer::readRedirect(Frame& f) {
  while (text::IsDigit(at(i_))) i_ = norm(i_ + 1);
  std::string op;
  while (op.size() < 3) {
    i_ = norm(i_);
    char c = at(i_);
    bool accepted =
        c == '<' || c == '>' || c == '&' || (c == '-' && op == "<<") || (c == '|' && op == ">");
    if (!accepted) break;
    op += c;
    ++i_;
  }
  skipBlanks();
  if (op == "<<" || op == "<<-") {
    heredocOperator(f, op);
    return;
  }
  WordHandle h(p_, i_);
  readWord(*h, &f, false);
  h->rawEnd = i_;
  Redirect r{std::move(op), h->text};
  std::vector<std::string> expanded;
  std::string_view raw = s_.substr(h->rawBegin, h->rawEnd - h->rawBegin);
  // A target that brace-expands to one word is that word (several: bash refuses to run).
  if (r.op != "<<<" && h->braceCandidate && p_.quiet == 0 && expandBraces(*h, raw, expanded) &&
      expanded.size() == 1) {
    r.target = std::move(expanded[0]);
  }
  f.builder.redirect(std::move(r));
}

// The delimiter of a here-document is its word with quotes removed and nothing expanded:
// substitutions in it stay as written and never run.
void Lexer::heredocOperator(Frame& f, const std::string& op) {
  WordHandle h(p_, i_);
  h->rawSubsts = true;
  {
    DepthCount quiet(p_.quiet);
    Speculation spec(p_);
    readWord(*h, &f, false);
    spec.commit(false);
  }
  f.builder.redirect(Redirect{op, h->text});
  f.heredocs.push_back(Heredoc{h->text, h->quoted, op == "<<-"});
}

void Lexer::readHeredocs(Frame& f) {
  for (const Heredoc& h : f.heredocs) {
    if (p_.aborted) break;
    readHeredoc(h);
  }
  f.heredocs.clear();
}

void Lexer::readHeredoc(const Heredoc& h) {
  size_t bodyStart = i_;
  size_t bodyEnd = s_.size();
  bool found = false;
  while (i_ < s_.size()) {
    size_t lineStart = i_;
    if (heredocLineEnds(h)) {
      bodyEnd = lineStart;
      found = true;
      break;
    }
  }
  if (!found) p_.reason(kUntermHeredoc);
  if (h.quoted || bodyEnd == bodyStart || p_.quiet > 0) return;
  Lexer body(p_, s_.substr(bodyStart, bodyEnd - bodyStart), depth_);
  body.scanExpansions();
}

// Reads one line of a here-document body (i_ moves past it) and tells whether it is the
// delimiter line. In an unquoted body a backslash before the line feed joins the next line
// first, as bash does before comparing.
bool Lexer::heredocLineEnds(const Heredoc& h) {
  auto physical = [this] {
    size_t nl = s_.find('\n', i_);
    size_t end = nl == std::string_view::npos ? s_.size() : nl;
    std::string_view l = s_.substr(i_, end - i_);
    i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    return std::pair(l, nl != std::string_view::npos);
  };
  auto continued = [](std::string_view l) {
    size_t n = 0;
    while (n < l.size() && l[l.size() - 1 - n] == '\\') ++n;
    return n % 2 == 1;
  };
  auto [line, hadNewline] = physical();
  std::string_view logical = line;
  if (!h.quoted && hadNewline && continued(line)) {
    line_.assign(line.substr(0, line.size() - 1));
    while (true) {
      auto [next, more] = physical();
      bool again = more && continued(next);
      line_.append(again ? next.substr(0, next.size() - 1) : next);
      if (!again) break;
    }
    logical = line_;
  }
  if (h.strip) {
    while (!logical.empty() && logical.front() == '\t') logical.remove_prefix(1);
  }
  return logical == h.delim;
}

// The first byte above 0x7f at or after k, or the size of s.
size_t nextNonAscii(std::string_view s, size_t k) {
  for (; k + 32 <= s.size(); k += 32) {
    uint64_t chunk[4];
    std::memcpy(chunk, s.data() + k, 32);
    if ((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & 0x8080808080808080ull) break;
  }
  for (; k + 8 <= s.size(); k += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, s.data() + k, 8);
    if (chunk & 0x8080808080808080ull) break;
  }
  while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) ++k;
  return k;
}

// Whether s is valid UTF-8. Most scripts are plain ASCII, and the others mostly so: an ASCII
// byte is a character of its own and never part of a longer one, so only the runs of other
// bytes need a closer look.
bool validUtf8(std::string_view s) {
  for (size_t k = nextNonAscii(s, 0); k < s.size(); k = nextNonAscii(s, k)) {
    size_t end = k;
    while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
    if (!text::IsValidUTF8(s.substr(k, end - k))) return false;
    k = end;
  }
  return true;
}

}  // namespace

bool Redirect::Writes() const { return op.find('>') != std::string::npos; }

const re2::RE2& assignmentRe() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*(\\[[^]]*\\])?\\+?=");
  return re;
}

bool isAssignment(std::string_view word) {
  // assignmentRe read by hand: this runs for the first word of every command.
  if (word.empty() || !isNameStart(word[0])) return false;
  size_t k = 1;
  while (k < word.size() && isNameChar(word[k])) ++k;
  if (k < word.size() && word[k] == '[') {
    size_t close = word.find(']', k + 1);
    if (close == std::string_view::npos) return false;
    // The pattern reads text as UTF-8: a subscript with other bytes is left to it.
    for (size_t j = k + 1; j < close; ++j) {
      if (static_cast<unsigned char>(word[j]) >= 0x80) {
        return re2::RE2::PartialMatch(word, assignmentRe());
      }
    }
    k = close + 1;
  }
  if (k < word.size() && word[k] == '+') ++k;
  return k < word.size() && word[k] == '=';
}

namespace {

void parse(std::string_view src, int depth, ShellScript& out, bool reasonsOnly) {
  if (depth > maxShellDepth) {
    out.opaque.emplace_back(kNestingTooDeep);
    return;
  }
  // bash -c receives the script as a C string: nothing after a NUL byte reaches the shell.
  size_t nul = src.find('\0');
  if (nul != std::string_view::npos) src = src.substr(0, nul);
  std::string valid;
  if (!validUtf8(src)) {
    valid = text::ToValidUTF8(src);
    src = valid;
  }
  Parser p(out, src.size(), reasonsOnly);
  Lexer lx(p, src, depth);
  lx.run();
  if (nul != std::string_view::npos) out.opaque.emplace_back(kNullByte);
  if (p.aborted) out.opaque.emplace_back(kTooComplex);
  if (reasonsOnly && !out.opaque.empty()) out.commands.clear();
}

}  // namespace

void parseShellInto(std::string_view src, int depth, ShellScript& out) {
  parse(src, depth, out, false);
}

ShellScript ParseShell(std::string_view src) {
  ShellScript out;
  parse(src, 0, out, false);
  return out;
}

ShellScript ParseShellReasons(std::string_view src) {
  ShellScript out;
  parse(src, 0, out, true);
  return out;
}

}  // namespace tidewell::policy
