// Reading a command's options through its row of the option tables, the way the program's own
// parser reads them.

#include "policy/option_table.h"

#include <algorithm>
#include <unordered_map>

#include "base/check.h"

namespace tidewell::policy {
namespace {

enum class ValueKind { None, Required, Optional };

// One long option (or Words option) of a row.
struct LongOption {
  std::string_view name;  // without dashes and without the value mark
  ValueKind value = ValueKind::None;
  bool harmful = false;
};

LongOption longOption(std::string_view word) {
  LongOption o;
  if (word.starts_with("!")) {
    o.harmful = true;
    word.remove_prefix(1);
  }
  if (word.ends_with("=")) {
    o.value = ValueKind::Required;
    word.remove_suffix(1);
  } else if (word.ends_with("?")) {
    o.value = ValueKind::Optional;
    word.remove_suffix(1);
  }
  o.name = word;
  return o;
}

// Calls fn for each space-separated word of list until it returns true.
template <typename Fn>
bool anyWord(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t end = std::min(list.find(' '), list.size());
    if (end > 0 && fn(list.substr(0, end))) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

std::string_view stripDashes(std::string_view s) {
  while (s.starts_with("-")) s.remove_prefix(1);
  return s;
}

// Whether the option named name (a long name, or a single letter for a short option) is one of
// the row's writing options.
bool writesValue(const OptionRow& row, std::string_view name, bool isLong) {
  return anyWord(row.writes, [&](std::string_view w) {
    bool wordIsLong = w.starts_with("--");
    return wordIsLong == isLong && stripDashes(w) == name;
  });
}

// The long option that name (what follows "--", before any "=") selects as getopt_long would:
// an exact name wins, else the one option it abbreviates. nullopt-like result with found false
// when there is none, it is ambiguous, or it may be a harmful one.
struct LongMatch {
  bool found = false;
  LongOption option;
};

LongMatch matchLong(std::string_view longs, std::string_view name, bool allowAbbreviation) {
  LongMatch exact;
  LongMatch prefix;
  int prefixes = 0;
  bool harmfulPrefix = false;
  anyWord(longs, [&](std::string_view word) {
    LongOption o = longOption(word);
    if (o.name == name) {
      exact = {true, o};
      return true;
    }
    if (allowAbbreviation && o.name.starts_with(name)) {
      ++prefixes;
      prefix = {true, o};
      harmfulPrefix = harmfulPrefix || o.harmful;
    }
    return false;
  });
  if (exact.found) return exact.option.harmful ? LongMatch{} : exact;
  if (name.empty() || prefixes != 1 || harmfulPrefix) return {};
  return prefix;
}

class Reader {
 public:
  Reader(const OptionRow& row, const std::vector<std::string>& args, ParsedArgs& out)
      : row_(row), args_(args), out_(out) {}

  void run() {
    bool ended = false;
    for (i_ = 0; i_ < args_.size(); ++i_) {
      std::string_view a = args_[i_];
      if (!ended && a == "--" && row_.style != OptionStyle::Data) {
        ended = true;
        if (row_.stopAtOperand) {
          out_.rest = i_ + 1;
          return;
        }
        continue;
      }
      if (ended || row_.style == OptionStyle::Data || a == "-" || !a.starts_with("-")) {
        if (row_.stopAtOperand) {
          out_.rest = i_;
          return;
        }
        out_.operands.push_back(a);
        continue;
      }
      if (row_.style == OptionStyle::WholeWords) {
        word(a);
      } else if (a.starts_with("--")) {
        longOpt(a.substr(2));
      } else {
        shortGroup(a);
      }
    }
    out_.rest = args_.size();
  }

 private:
  void unknown() { out_.known = false; }

  // The value of an option in the next argument.
  void option(std::string_view name) {
    out_.options.push_back(name);
    out_.values.emplace_back();
  }

  // The value of an option in the next argument.
  void separateValue(std::string_view name, bool isLong) {
    if (i_ + 1 >= args_.size()) return;  // the program refuses the missing value itself
    ++i_;
    std::string_view value = args_[i_];
    out_.values.back() = value;
    if (value == "-" || !writesValue(row_, name, isLong)) return;  // "-": standard output
    // A target that looks like an option would escape the Guard's look at path arguments.
    if (value.starts_with("-")) unknown();
    out_.writes = true;
  }

  // A value written into the option word itself (-oFILE, --output=FILE): the Guard does not
  // see it as a path, so a written file may not be named this way.
  void attachedValue(std::string_view name, bool isLong, std::string_view value) {
    out_.values.back() = value;
    if (value != "-" && writesValue(row_, name, isLong)) unknown();
  }

  void longOpt(std::string_view body) {
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    LongMatch m = matchLong(row_.longs, name, true);
    if (!m.found) return unknown();
    option(m.option.name);
    bool attached = eq != std::string_view::npos;
    std::string_view value = attached ? body.substr(eq + 1) : std::string_view();
    switch (m.option.value) {
      case ValueKind::None:
        if (attached) unknown();
        return;
      case ValueKind::Required:
        if (attached) return attachedValue(m.option.name, true, value);
        return separateValue(m.option.name, true);
      case ValueKind::Optional:
        if (attached) attachedValue(m.option.name, true, value);
        return;
    }
  }

  void shortGroup(std::string_view a) {
    for (size_t j = 1; j < a.size(); ++j) {
      char letter = a[j];
      if (row_.numbers && letter >= '0' && letter <= '9') continue;
      size_t at = letter == ':' ? std::string_view::npos : row_.shorts.find(letter);
      if (at == std::string_view::npos) return unknown();
      std::string_view name = row_.shorts.substr(at, 1);
      option(name);
      bool value = at + 1 < row_.shorts.size() && row_.shorts[at + 1] == ':';
      if (!value) continue;
      bool optional = at + 2 < row_.shorts.size() && row_.shorts[at + 2] == ':';
      if (j + 1 < a.size()) return attachedValue(name, false, a.substr(j + 1));  // the rest
      if (!optional) separateValue(name, false);
      return;
    }
  }

  void word(std::string_view a) {
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    LongMatch m = matchLong(row_.longs, name, false);
    if (!m.found) return unknown();
    option(m.option.name);
    if (m.option.value == ValueKind::Required) separateValue(m.option.name, false);
  }

  const OptionRow& row_;
  const std::vector<std::string>& args_;
  ParsedArgs& out_;
  size_t i_ = 0;
};

}  // namespace

bool ParsedArgs::has(std::string_view option) const {
  std::string_view name = stripDashes(option);
  return std::find(options.begin(), options.end(), name) != options.end();
}

std::vector<std::string_view> ParsedArgs::valuesOf(std::string_view option) const {
  std::string_view name = stripDashes(option);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == name) out.push_back(values[i]);
  }
  return out;
}

const OptionRow* optionRow(std::string_view program) {
  static const std::unordered_map<std::string_view, const OptionRow*> index = [] {
    std::unordered_map<std::string_view, const OptionRow*> m;
    for (const OptionRow& row : optionRows()) {
      // "ls dir": one row for several programs; "git:log": a program and its verb.
      anyWord(row.program, [&](std::string_view name) {
        TIDEWELL_CHECK(m.emplace(name, &row).second, "program in two option rows");
        return false;
      });
    }
    return m;
  }();
  auto found = index.find(program);
  return found == index.end() ? nullptr : found->second;
}

void parseArgs(const OptionRow& row, const std::vector<std::string>& args, ParsedArgs& out) {
  out.known = true;
  out.writes = false;
  out.operands.clear();
  out.options.clear();
  out.values.clear();
  out.rest = args.size();
  Reader(row, args, out).run();
}

}  // namespace tidewell::policy
