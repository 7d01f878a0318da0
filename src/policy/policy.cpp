/*
 * Turns the text of agent.md into a Policy and renders a Policy back as text. Parse first has
 * BlockScanner walk the lines and hand over the body of the policy fence with the line it opened
 * on, then splits that body into KEY=VALUE directives and passes each to Policy::apply. That picks
 * a value reader by key, and assign stores the result only when the reader succeeded. Value
 * readers report errors without a position; Parse adds the agent.md line. Name tables shared by
 * both directions keep what Summary prints in step with what Parse accepts.
 */
#include "policy/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "base/text.h"

namespace tidewell::policy {
namespace {

struct NamedMode {
  Mode mode;
  std::string_view name;
};
constexpr NamedMode kModes[] = {
    {Mode::Guarded, "guarded"},
    {Mode::Privileged, "privileged"},
    {Mode::Unrestricted, "unrestricted"},
};

// Directive names, indexed like AllCapabilities.
constexpr std::array<std::string_view, AllCapabilities.size()> kCapabilityNames = {
    "ALLOW_NETWORK",
    "ALLOW_WEB_RESEARCH",
    "ALLOW_DOWNLOADS",
    "ALLOW_PACKAGE_INSTALL",
    "ALLOW_SERVICE_RESTART",
    "ALLOW_OUTSIDE_PROJECT_READ",
    "ALLOW_OUTSIDE_PROJECT_WRITE",
    "ALLOW_DELETE",
    "ALLOW_REBOOT",
    "ALLOW_SELF_TOOL_CREATION",
};

// The enumerator's value is used as the index, so the enum, AllCapabilities and kCapabilityNames
// must keep one order. Changing the order in just one of them would attach a directive name to
// another capability's switch.
size_t capabilityIndex(Capability capability) { return static_cast<size_t>(capability); }

// A decimal integer as strconv would read it: an optional sign, then digits only.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. The check after it
  // refuses "+-5", which would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  const char* end = s.data() + s.size();
  std::from_chars_result r = std::from_chars(s.data(), end, n, 10);
  // from_chars stops quietly at the first character that is no digit, so "12x" is caught only by
  // comparing the end pointer. A number too large for 64 bits arrives as an error code.
  if (s.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

// The "policy" fence: marker and info string of a line that opens a fence.
struct Fence {
  // The whole run of fence characters, not just its kind, because a closing fence must be at least
  // this long.
  std::string marker;
  std::string info;
};

std::optional<Fence> openingFence(std::string_view s) {
  if (s.size() < 3 || (s[0] != '`' && s[0] != '~')) return std::nullopt;
  // When the line is nothing but fence characters the search finds no end, and the minimum turns
  // that into the line's length.
  size_t run = std::min(s.find_first_not_of(s[0]), s.size());
  if (run < 3) return std::nullopt;
  std::string_view info = text::TrimSpace(s.substr(run));
  // A backtick in the rest of the line means inline code such as "```x```", not a fence. Tilde
  // fences have no such limit.
  if (s[0] == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{std::string(s.substr(0, run)), std::string(info)};
}

bool isClosingFence(std::string_view s, std::string_view open) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Needs a non-empty open, which holds because openingFence returns markers of three or more
  // characters. "~~~~~" closes "~~~~", while "```" does not close "~~~", nor does a fence followed
  // by text.
  return s.size() >= open.size() && s.find_first_not_of(open[0]) == std::string_view::npos;
}

// Only the first word counts, in any case: "Policy strict" matches and "policyfile" does not.
bool isPolicyInfo(std::string_view info) {
  size_t end = info.find_first_of(" \t\n\v\f\r");
  return text::EqualFold(info.substr(0, end), "policy");
}

struct PolicyBlock {
  std::string body;
  int line = 0;  // line of the opening fence
  bool found = false;
};

// Walks agent.md line by line, keeping track of the fence that is open (fences do not nest).
class BlockScanner {
 public:
  Result<void> Line(int number, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t indent = std::min(line.find_first_not_of(' '), line.size());
    // Markdown treats four or more leading spaces as indented code, so such a line neither opens
    // nor closes a fence. A leading tab is not skipped as indentation and therefore stays in front
    // of the marker, which rules the line out as well.
    bool mayBeFence = indent < 4;
    std::string_view bare = line.substr(indent);
    if (!open_) {
      if (mayBeFence) openAt(number, bare);
      return {};
    }
    if (mayBeFence && isClosingFence(bare, marker_)) return close();
    // Each line of the block adds exactly one line to the body, blank ones included. Parse counts
    // on this to work out line numbers in agent.md.
    if (isPolicy_) {
      body_.append(line);
      body_.push_back('\n');
    }
    return {};
  }

  Result<PolicyBlock> Finish() const {
    // Only a policy fence must be closed. Any other fence left open simply runs to the end of the
    // text, and a policy block found before it still stands.
    if (open_ && isPolicy_) {
      return Error::Msg(fmt::format("agent.md line {}: unterminated policy block", openLine_));
    }
    return result_;
  }

 private:
  void openAt(int number, std::string_view bare) {
    std::optional<Fence> fence = openingFence(bare);
    if (!fence) return;
    open_ = true;
    marker_ = fence->marker;
    isPolicy_ = isPolicyInfo(fence->info);
    openLine_ = number;
    body_.clear();
  }

  Result<void> close() {
    open_ = false;
    if (!isPolicy_) return {};
    // A second policy block is noticed when it closes, so openLine_ is its line and result_.line
    // that of the first. If the second is never closed, Finish reports it as unterminated instead.
    if (result_.found) {
      return Error::Msg(
          fmt::format("agent.md: multiple policy blocks (lines {} and {}); keep only one",
                      result_.line, openLine_));
    }
    result_ = PolicyBlock{body_, openLine_, true};
    return {};
  }

  bool open_ = false;
  bool isPolicy_ = false;
  std::string marker_;
  int openLine_ = 0;
  std::string body_;
  PolicyBlock result_;
};

Result<PolicyBlock> extractPolicyBlock(std::string_view md) {
  BlockScanner scanner;
  int number = 0;
  for (const std::string& line : text::Split(md, '\n')) {
    TIDEWELL_TRY(scanner.Line(++number, line));
  }
  return scanner.Finish();
}

Result<bool> parseBool(std::string_view v) {
  std::string lower = text::ToLower(v);
  if (lower == "1" || lower == "yes" || lower == "on" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return Error::Msg(fmt::format("invalid boolean {}", text::Quote(v)));
}

struct SizeSuffix {
  std::string_view suffix;
  int64_t multiplier;
};
constexpr SizeSuffix kSizeSuffixes[] = {
    {"K", int64_t{1} << 10}, {"KB", int64_t{1} << 10}, {"KIB", int64_t{1} << 10},
    {"M", int64_t{1} << 20}, {"MB", int64_t{1} << 20}, {"MIB", int64_t{1} << 20},
    {"G", int64_t{1} << 30}, {"GB", int64_t{1} << 30}, {"GIB", int64_t{1} << 30},
};

// A byte count with an optional K, M or G suffix (binary multiples); nullopt when the text is
// not one or the product does not fit in 64 bits.
std::optional<int64_t> parseSize(std::string_view v) {
  std::string s = text::ToUpper(text::TrimSpace(v));
  int64_t multiplier = 1;
  for (const SizeSuffix& suffix : kSizeSuffixes) {
    // For text shorter than the suffix the subtraction wraps to a huge count, which substr cuts
    // back to the whole text; the suffix test then fails.
    std::string_view number = std::string_view(s).substr(0, s.size() - suffix.suffix.size());
    // A suffix is taken off only when a plain integer stands before it. "10KB" gives 10 times
    // 1024, but "10 MB" keeps its suffix because of the space and fails as a number below.
    if (text::HasSuffix(s, suffix.suffix) && parseInt64(number)) {
      s.resize(number.size());
      multiplier = suffix.multiplier;
      break;
    }
  }
  std::optional<int64_t> n = parseInt64(text::TrimSpace(s));
  int64_t bytes = 0;
  // The product is checked as well as the number: 9999999999 fits in 64 bits, but multiplied by
  // 2^30 for "9999999999G" it does not. Negative sizes pass here and are refused by sizeValue.
  if (!n || __builtin_mul_overflow(*n, multiplier, &bytes)) return std::nullopt;
  return bytes;
}

// The longest timeout whose nanosecond count still fits in the duration type.
constexpr int64_t kMaxTimeoutSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();

// The directive values; each error is the directive's message without the line prefix.

Result<Mode> modeValue(std::string_view key, std::string_view value) {
  for (const NamedMode& m : kModes) {
    if (text::EqualFold(value, m.name)) return m.mode;
  }
  return Error::Msg(fmt::format("invalid {} {} (want guarded, privileged or unrestricted)", key,
                                text::Quote(value)));
}

Result<bool> boolValue(std::string_view key, std::string_view value) {
  Result<bool> on = parseBool(value);
  // parseBool does not know the directive, so the key is put in front here, as in "ALLOW_NETWORK:
  // invalid boolean".
  if (!on.ok()) return on.error().Wrap(key);
  return on;
}

Result<std::chrono::nanoseconds> timeoutValue(std::string_view key, std::string_view value) {
  std::optional<int64_t> n = parseInt64(value);
  // The upper bound must be tested before the conversion below, since multiplying a larger number
  // of seconds into nanoseconds would overflow.
  if (!n || *n < 1 || *n > kMaxTimeoutSeconds) {
    return Error::Msg(
        fmt::format("{} must be a positive number of seconds, got {}", key, text::Quote(value)));
  }
  return std::chrono::nanoseconds(std::chrono::seconds(*n));
}

Result<int> stepsValue(std::string_view key, std::string_view value) {
  std::optional<int64_t> n = parseInt64(value);
  if (!n || *n < 1 || *n > 1000) {
    return Error::Msg(
        fmt::format("{} must be between 1 and 1000, got {}", key, text::Quote(value)));
  }
  return static_cast<int>(*n);
}

Result<int64_t> sizeValue(std::string_view key, std::string_view value) {
  std::optional<int64_t> n = parseSize(value);
  if (!n || *n < 1) {
    return Error::Msg(
        fmt::format("{} must be a positive size in bytes (suffixes K, M, G allowed), got {}", key,
                    text::Quote(value)));
  }
  return *n;
}

// Leaves the field as it was when the value is an error. T is deduced from both arguments, so the
// reader's result type must be exactly the field's type.
template <class T>
Result<void> assign(T& field, Result<T> value) {
  if (!value.ok()) return std::move(value).error();
  field = *value;
  return {};
}

}  // namespace

std::string_view ModeName(Mode mode) {
  for (const NamedMode& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  // Reached only for a value missing from kModes; the name given is that of the default mode.
  return "guarded";
}

std::string_view CapabilityName(Capability capability) {
  return kCapabilityNames[capabilityIndex(capability)];
}

std::optional<Capability> CapabilityFromName(std::string_view name) {
  for (size_t i = 0; i < kCapabilityNames.size(); ++i) {
    if (kCapabilityNames[i] == name) return AllCapabilities[i];
  }
  return std::nullopt;
}

// The settings are listed by hand, apart from the comparisons in Policy::apply, so a new setting
// has to be added in both places.
std::vector<std::string> DirectiveNames() {
  std::vector<std::string> names = {"EXECUTION_MODE",          "BACKUP_BEFORE_SYSTEM_EDIT",
                                    "DEFAULT_COMMAND_TIMEOUT", "MAX_STEPS",
                                    "MAX_DOWNLOAD_SIZE",       "TASK_ORDER"};
  names.insert(names.end(), kCapabilityNames.begin(), kCapabilityNames.end());
  return names;
}

Policy Default() { return Policy{}; }

bool Policy::Allows(Capability capability) const { return caps_[capabilityIndex(capability)]; }

// Settings are compared first, then the capability names. A key that matches neither is no error:
// it is recorded in unknown and its value is ignored.
Result<void> Policy::apply(const std::string& key, std::string_view value) {
  if (key == "EXECUTION_MODE") return assign(mode, modeValue(key, value));
  if (key == "BACKUP_BEFORE_SYSTEM_EDIT")
    return assign(backupBeforeSystemEdit, boolValue(key, value));
  if (key == "DEFAULT_COMMAND_TIMEOUT")
    return assign(defaultCommandTimeout, timeoutValue(key, value));
  if (key == "MAX_STEPS") return assign(maxSteps, stepsValue(key, value));
  if (key == "MAX_DOWNLOAD_SIZE") return assign(maxDownloadSize, sizeValue(key, value));
  if (key == "TASK_ORDER") {
    for (const std::string& item : text::Split(value, ',')) {
      std::string_view name = text::TrimSpace(item);
      // Empty items are dropped, so " a.md, ,b.md ," gives a.md and b.md. Names are appended,
      // which is enough because Parse lets each key through only once.
      if (!name.empty()) taskOrder.emplace_back(name);
    }
    return {};
  }
  if (std::optional<Capability> capability = CapabilityFromName(key)) {
    return assign(caps_[capabilityIndex(*capability)], boolValue(key, value));
  }
  unknown.push_back(key);
  return {};
}

void Policy::sortedUnknown() { std::sort(unknown.begin(), unknown.end()); }

Result<Policy> Parse(std::string_view markdown) {
  TIDEWELL_ASSIGN_OR_RETURN(PolicyBlock block, extractPolicyBlock(markdown));
  Policy policy = Default();
  if (!block.found) return policy;
  policy.declared = true;
  std::map<std::string, int> firstLine;
  int number = block.line;
  for (const std::string& raw : text::Split(block.body, '\n')) {
    ++number;
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error::Msg(
          fmt::format("agent.md line {}: expected KEY=VALUE in policy block", number));
    }
    std::string key = text::ToUpper(text::TrimSpace(line.substr(0, eq)));
    // The key is upper-cased before this, so "foo" after "FOO" is a duplicate, also for keys that
    // are not known. emplace leaves an existing entry alone, so first->second is still the earlier
    // line.
    auto [first, isNew] = firstLine.emplace(key, number);
    if (!isNew) {
      return Error::Msg(fmt::format("agent.md line {}: duplicate directive {} (first on line {})",
                                    number, key, first->second));
    }
    Result<void> applied = policy.apply(key, text::TrimSpace(line.substr(eq + 1)));
    if (!applied.ok()) return applied.error().Wrap(fmt::format("agent.md line {}", number));
  }
  policy.sortedUnknown();
  return policy;
}

std::string Policy::Summary() const {
  std::string out = fmt::format("EXECUTION_MODE={}\n", ModeName(mode));
  for (Capability capability : AllCapabilities) {
    out += fmt::format("{}={}\n", CapabilityName(capability), Allows(capability));
  }
  out += fmt::format("BACKUP_BEFORE_SYSTEM_EDIT={}\n", backupBeforeSystemEdit);
  // The timeout is held in nanoseconds and printed in seconds; nothing is lost for parsed values,
  // which are whole seconds.
  out +=
      fmt::format("DEFAULT_COMMAND_TIMEOUT={}\n",
                  std::chrono::duration_cast<std::chrono::seconds>(defaultCommandTimeout).count());
  out += fmt::format("MAX_STEPS={}\n", maxSteps);
  out += fmt::format("MAX_DOWNLOAD_SIZE={}\n", maxDownloadSize);
  if (!taskOrder.empty()) out += fmt::format("TASK_ORDER={}\n", fmt::join(taskOrder, ","));
  if (!declared) out += "# no policy block found in agent.md: defaults applied\n";
  return out;
}

}  // namespace tidewell::policy
