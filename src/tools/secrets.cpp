#include "tools/secrets.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "audit/logger.h"

namespace tidewell::tools {
namespace {

constexpr std::string_view placeholderStart = "{{secret:";

const RE2& nameRe() {
  static const RE2 re("[A-Za-z0-9_]{1,40}");
  return re;
}

const RE2& placeholderRe() {
  static const RE2 re("\\{\\{secret:([A-Za-z0-9_]{1,40})\\}\\}");
  return re;
}

using Values = std::map<std::string, std::string, std::less<>>;

Error unknownSecrets(const std::vector<std::string>& names) {
  return Error::Msg(fmt::format("unknown secret(s) {}; ask the operator with ask_secret first",
                                fmt::join(names, ", ")));
}

// The placeholder that starts exactly at text[pos]: its length and name, or nullopt.
std::optional<std::pair<size_t, std::string_view>> placeholderAt(std::string_view text,
                                                                 size_t pos) {
  if (text.compare(pos, placeholderStart.size(), placeholderStart) != 0) return std::nullopt;
  re2::StringPiece match[2];
  if (!placeholderRe().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                             RE2::ANCHOR_START, match, 2)) {
    return std::nullopt;
  }
  return std::make_pair(match[0].size(), std::string_view(match[1].data(), match[1].size()));
}

std::string expandLocked(const Values& values, std::string_view text,
                         std::vector<std::string>& unknown) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = text.find(placeholderStart); at != std::string_view::npos;
       at = text.find(placeholderStart, at + 1)) {
    std::optional<std::pair<size_t, std::string_view>> p = placeholderAt(text, at);
    if (!p) continue;
    out.append(text.substr(pos, at - pos));
    auto it = values.find(p->second);
    if (it != values.end()) {
      out += it->second;
    } else {
      unknown.emplace_back(p->second);
      out.append(text.substr(at, p->first));
    }
    pos = at + p->first;
    at = pos - 1;
  }
  out.append(text.substr(pos));
  return out;
}

// One level of shell quoting while a script is rewritten: the script itself, or the inside of a
// "$(" or backtick command substitution.
struct QuoteContext {
  bool single = false;    // inside '...'
  bool dbl = false;       // inside "..."
  int parens = 0;         // "(" opened inside this context and not yet closed
  bool backtick = false;  // opened by a backtick
  int arithAt = -1;       // inside "((" or "$((" until parens falls back to this; -1: not
};

// A here-document announced on the current line, whose body starts after the line's end.
struct PendingHeredoc {
  std::string delimiter;   // with its quotes removed
  bool quoted = false;     // the delimiter was quoted: the body is taken literally
  bool stripTabs = false;  // "<<-": leading tabs of the body lines are ignored
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWordEnd(char c) {
  return isBlank(c) || c == '\n' || std::string_view(";&|()<>").find(c) != std::string_view::npos;
}

// Rewrites one script for ShellEnv, tracking the quoting context of every position.
class ShellRewriter {
 public:
  ShellRewriter(const Values& values, std::string_view script) : values_(values), in_(script) {
    out_.reserve(script.size() + 64);
  }

  Result<ShellScriptEnv> Run();

 private:
  QuoteContext& cur() { return stack_.back(); }
  bool unquoted() { return !cur().single && !cur().dbl; }
  void reference(std::string_view name, size_t len, bool bare);
  bool placeholderHere(bool bare);
  void step();
  void unquotedChar(char c);
  void comment();
  void heredocOperator();
  void heredocBodies();
  void bodyLine(const PendingHeredoc& h, std::string_view line);

  const Values& values_;
  std::string_view in_;
  size_t i_ = 0;
  std::string out_;
  std::vector<QuoteContext> stack_{QuoteContext{}};
  std::vector<PendingHeredoc> heredocs_;
  std::vector<std::string> env_;
  std::vector<std::string> seen_;  // names with an entry in env_
  std::vector<std::string> unknown_;
  bool literalBody_ = false;  // a placeholder stood in a quoted here-document
};

Result<ShellScriptEnv> ShellRewriter::Run() {
  while (i_ < in_.size()) step();
  if (!unknown_.empty()) return unknownSecrets(unknown_);
  if (literalBody_) {
    return Error::Msg(
        "a secret placeholder in a here-document with a quoted delimiter cannot be substituted "
        "(the shell expands nothing there); use an unquoted delimiter such as <<EOF");
  }
  return ShellScriptEnv{.script = std::move(out_), .env = std::move(env_)};
}

// Writes the reference to the variable of name: bare, or wrapped for the current quoting.
void ShellRewriter::reference(std::string_view name, size_t len, bool bare) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    unknown_.emplace_back(name);
  } else if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) {
    seen_.emplace_back(name);
    env_.push_back(fmt::format("{}{}={}", secretEnvPrefix, name, it->second));
  }
  std::string ref = fmt::format("${{{}{}}}", secretEnvPrefix, name);
  if (bare || cur().dbl) {
    out_ += ref;
  } else if (cur().single) {
    out_ += "'\"" + ref + "\"'";  // close the quotes, expand in double quotes, reopen
  } else {
    out_ += "\"" + ref + "\"";
  }
  i_ += len;
}

bool ShellRewriter::placeholderHere(bool bare) {
  std::optional<std::pair<size_t, std::string_view>> p = placeholderAt(in_, i_);
  if (!p) return false;
  reference(p->second, p->first, bare);
  return true;
}

void ShellRewriter::step() {
  if (placeholderHere(false)) return;
  char c = in_[i_];
  if (cur().single) {
    out_ += c;
    ++i_;
    if (c == '\'') cur().single = false;
    return;
  }
  if (c == '\\' && i_ + 1 < in_.size()) {
    out_.append(in_.substr(i_, 2));
    i_ += 2;
    return;
  }
  if (!cur().dbl && c == '#' && (i_ == 0 || isWordEnd(in_[i_ - 1]))) return comment();
  if (!cur().dbl && cur().arithAt < 0 && in_.compare(i_, 2, "<<") == 0 &&
      in_.compare(i_, 3, "<<<") != 0) {
    return heredocOperator();
  }
  out_ += c;
  ++i_;
  if (c == '\n' && !cur().dbl && !heredocs_.empty()) return heredocBodies();
  unquotedChar(c);
}

// The quoting effect of a character outside single quotes (already copied).
void ShellRewriter::unquotedChar(char c) {
  if (c == '$' && i_ < in_.size() && in_[i_] == '(') {
    out_ += '(';
    ++i_;
    stack_.push_back(QuoteContext{});
    if (i_ < in_.size() && in_[i_] == '(') {  // "$((": arithmetic, where "<<" is a shift
      out_ += in_[i_++];
      cur().parens = 1;
      cur().arithAt = 0;
    }
    return;
  }
  if (c == '`') {
    if (cur().backtick && stack_.size() > 1) {
      stack_.pop_back();
    } else {
      stack_.push_back(QuoteContext{.backtick = true});
    }
    return;
  }
  if (c == '"') {
    cur().dbl = !cur().dbl;
    return;
  }
  if (cur().dbl) return;
  if (c == '\'') {
    cur().single = true;
  } else if (c == '(') {
    if (cur().arithAt < 0 && i_ < in_.size() && in_[i_] == '(') {  // "((": arithmetic
      cur().arithAt = cur().parens;
      out_ += in_[i_++];
      ++cur().parens;
    }
    ++cur().parens;
  } else if (c == ')') {
    if (cur().parens > 0) {
      if (--cur().parens == cur().arithAt) cur().arithAt = -1;
    } else if (stack_.size() > 1 && !cur().backtick) {
      stack_.pop_back();  // the end of a "$(" substitution
    }
  }
}

// A comment runs to the end of the line; quotes in it are plain text ("# don't").
void ShellRewriter::comment() {
  while (i_ < in_.size() && in_[i_] != '\n') {
    if (placeholderHere(true)) continue;
    out_ += in_[i_++];
  }
}

// "<<" or "<<-" and its delimiter word, copied unchanged; the body follows the line's end.
void ShellRewriter::heredocOperator() {
  PendingHeredoc h;
  out_ += "<<";
  i_ += 2;
  if (i_ < in_.size() && in_[i_] == '-') {
    h.stripTabs = true;
    out_ += in_[i_++];
  }
  while (i_ < in_.size() && isBlank(in_[i_])) out_ += in_[i_++];
  char quote = 0;
  while (i_ < in_.size() && (quote != 0 || !isWordEnd(in_[i_]))) {
    char c = in_[i_++];
    out_ += c;
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      h.quoted = true;
    } else if (quote == 0 && c == '\\' && i_ < in_.size()) {
      h.quoted = true;
      h.delimiter += in_[i_];
      out_ += in_[i_++];
    } else {
      h.delimiter += c;
    }
  }
  if (!h.delimiter.empty()) heredocs_.push_back(std::move(h));
}

// The bodies of the here-documents announced on the line just ended, each up to its delimiter
// line. Quotes in a body are plain text.
void ShellRewriter::heredocBodies() {
  std::vector<PendingHeredoc> pending = std::move(heredocs_);
  heredocs_.clear();
  for (const PendingHeredoc& h : pending) {
    while (i_ < in_.size()) {
      size_t end = in_.find('\n', i_);
      std::string_view line = in_.substr(i_, end == std::string_view::npos ? end : end - i_);
      std::string_view word = line;
      if (h.stripTabs) word.remove_prefix(std::min(word.find_first_not_of('\t'), word.size()));
      bool last = word == h.delimiter;
      bodyLine(h, line);
      if (i_ < in_.size()) out_ += in_[i_++];  // the newline
      if (last) break;
    }
  }
}

// One line of a here-document body. In an unquoted body the shell expands parameters, so a
// bare reference serves; in a quoted body nothing would expand it.
void ShellRewriter::bodyLine(const PendingHeredoc& h, std::string_view line) {
  size_t end = i_ + line.size();
  while (i_ < end) {
    if (in_.compare(i_, placeholderStart.size(), placeholderStart) == 0 && placeholderAt(in_, i_)) {
      if (h.quoted) literalBody_ = true;
      placeholderHere(true);
      continue;
    }
    if (!h.quoted && in_[i_] == '\\' && i_ + 1 < end) out_ += in_[i_++];
    out_ += in_[i_++];
  }
}

}  // namespace

std::string Placeholder(std::string_view name) { return fmt::format("{{{{secret:{}}}}}", name); }

bool ValidSecretName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), nameRe());
}

SecretStore::SecretStore(audit::Logger* log) : log_(log) {}

Result<void> SecretStore::Set(std::string_view name, std::string_view value) {
  if (!ValidSecretName(name)) return Error::Msg("name must match [A-Za-z0-9_]{1,40}");
  auto values = values_.lock();
  // Registered before the value can be used, so no output made with it escapes the redactor.
  if (log_ != nullptr) log_->AddSecret(value, Placeholder(name));
  values->insert_or_assign(std::string(name), std::string(value));
  return {};
}

bool SecretStore::Has(std::string_view name) const {
  auto values = values_.lock();
  return values->find(name) != values->end();
}

std::vector<std::string> SecretStore::Names() const {
  auto values = values_.lock();
  std::vector<std::string> names;
  names.reserve(values->size());
  for (const auto& [name, value] : *values) names.push_back(name);  // the map keeps byte order
  return names;
}

Result<std::string> SecretStore::Expand(std::string_view text) const {
  if (text.find(placeholderStart) == std::string_view::npos) return std::string(text);
  auto values = values_.lock();
  std::vector<std::string> unknown;
  std::string out = expandLocked(*values, text, unknown);
  if (!unknown.empty()) return unknownSecrets(unknown);
  return out;
}

Result<ShellScriptEnv> SecretStore::ShellEnv(std::string_view script) const {
  if (script.find(placeholderStart) == std::string_view::npos) {
    return ShellScriptEnv{.script = std::string(script), .env = {}};
  }
  auto values = values_.lock();
  return ShellRewriter(*values, script).Run();
}

Result<std::string> Expand(const SecretStore* store, std::string_view text) {
  if (store != nullptr) return store->Expand(text);
  // Without a store every placeholder is unknown: none may reach a program or a file unreplaced.
  static const Values none;
  std::vector<std::string> unknown;
  std::string out = expandLocked(none, text, unknown);
  if (!unknown.empty()) return unknownSecrets(unknown);
  return out;
}

Result<ShellScriptEnv> ShellEnv(const SecretStore* store, std::string_view script) {
  if (store != nullptr) return store->ShellEnv(script);
  if (script.find(placeholderStart) == std::string_view::npos) {
    return ShellScriptEnv{.script = std::string(script), .env = {}};
  }
  static const Values none;
  return ShellRewriter(none, script).Run();
}

}  // namespace tidewell::tools
