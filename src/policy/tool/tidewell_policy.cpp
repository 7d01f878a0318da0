// tidewell-policy: tells an operator what the policy of a project directory allows, before a
// model is let loose on the machine. It reads the policy from the project's instruction file as
// the agent does and answers, for one command or for a stream of tool calls, what the Guard
// would answer the exec or shell tool. It runs nothing.
//
//   tidewell-policy [--root DIR] [--cwd DIR] --script TEXT
//   tidewell-policy [--root DIR] [--cwd DIR] --exec PROGRAM [ARG...]
//   tidewell-policy [--root DIR] --batch
//
// Exit status of a single check: 0 allowed, 3 denied, 4 a plain error (such as an empty
// command), 2 a usage or start-up failure (message on standard error). --batch reads one JSON
// object per line, {"tool": "shell"|"exec", "args": {...}}, and writes one answer per line.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "project/project.h"

namespace tidewell::policy {
namespace {

constexpr int kAllowed = 0;
constexpr int kUsage = 2;
constexpr int kDenied = 3;
constexpr int kPlainError = 4;

constexpr char kUsageText[] =
    "usage: tidewell-policy [--root DIR] [--cwd DIR] --script TEXT\n"
    "       tidewell-policy [--root DIR] [--cwd DIR] --exec PROGRAM [ARG...]\n"
    "       tidewell-policy [--root DIR] --batch\n";

// --help: the usage, then what the options, the answers and the exit statuses mean.
constexpr char kHelpText[] =
    "\n"
    "Tells what the policy in DIR/agent.md (default: the working directory) allows, as the\n"
    "agent's exec and shell tools would be told. Nothing is run.\n"
    "\n"
    "  --root DIR          the project directory whose agent.md holds the policy\n"
    "  --cwd DIR           the working directory of the checked command (default: the root)\n"
    "  --script TEXT       check a bash script, as the shell tool would run it\n"
    "  --exec PROGRAM ...  check a program and its arguments (everything after --exec)\n"
    "  --batch             check one tool call per line of standard input\n"
    "  --version           print the version and exit\n"
    "\n"
    "Answer: one JSON object per check on standard output:\n"
    "  {\"allowed\":false,\"reason\":\"...\",\"program\":\"rm\",\"risks\":[\"delete\"],\n"
    "   \"read_only\":false,\"opaque\":[]}\n"
    "  \"reason\" is there for a policy denial, \"error\" for any other refusal (such as an empty\n"
    "  command); \"opaque\" (--script and shell lines only) lists what could not be analysed.\n"
    "\n"
    "--batch input: one JSON object per line, the tool call as the model would make it:\n"
    "  {\"tool\":\"shell\",\"args\":{\"script\":\"df -h\",\"cwd\":\"/srv\"}}\n"
    "  {\"tool\":\"exec\",\"args\":{\"command\":\"ls\",\"args\":[\"-l\"],\"cwd\":\"/tmp\"}}\n"
    "  (timeout_seconds is accepted and ignored). Each line gets one answer line, in order; a\n"
    "  line that is not a valid call gets {\"allowed\":false,\"error\":\"...\"}.\n"
    "\n"
    "Exit status:\n"
    "  0  allowed (--batch: all input was read and answered, whatever the answers)\n"
    "  2  bad command line, or the project's agent.md or its policy cannot be read\n"
    "  3  denied by the policy\n"
    "  4  refused for another reason, such as an empty command\n";

enum class Action { None, Script, Exec, Batch, Help, Version };

struct Options {
  std::string root = ".";
  std::string cwd{};  // empty: the root
  bool hasCwd = false;
  Action action = Action::None;
  std::string script{};
  std::vector<std::string> argv{};  // --exec: the program and its arguments
};

// The value of the option at args[i] ("--root DIR" or "--root=DIR"), advancing i.
Result<std::string> optionValue(const std::vector<std::string>& args, size_t& i,
                                std::string_view name) {
  std::string_view a = args[i];
  if (a.size() > name.size() && a[name.size()] == '=')
    return std::string(a.substr(name.size() + 1));
  if (i + 1 >= args.size()) return Error::Msg(fmt::format("{} needs a value", name));
  return args[++i];
}

Result<void> setAction(Options& o, Action a) {
  if (o.action != Action::None) {
    return Error::Msg("give exactly one of --script, --exec and --batch");
  }
  o.action = a;
  return {};
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto is = [&](std::string_view name) {
      return a == name ||
             (text::HasPrefix(a, name) && a.size() > name.size() && a[name.size()] == '=');
    };
    if (a == "-h" || a == "--help") return Options{.action = Action::Help};
    if (a == "--version") return Options{.action = Action::Version};
    if (is("--root")) {
      TIDEWELL_ASSIGN_OR_RETURN(o.root, optionValue(args, i, "--root"));
    } else if (is("--cwd")) {
      TIDEWELL_ASSIGN_OR_RETURN(o.cwd, optionValue(args, i, "--cwd"));
      o.hasCwd = true;
    } else if (is("--script")) {
      TIDEWELL_TRY(setAction(o, Action::Script));
      TIDEWELL_ASSIGN_OR_RETURN(o.script, optionValue(args, i, "--script"));
    } else if (a == "--exec") {
      TIDEWELL_TRY(setAction(o, Action::Exec));
      o.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.argv.empty()) return Error::Msg("--exec needs a program");
      break;
    } else if (a == "--batch") {
      TIDEWELL_TRY(setAction(o, Action::Batch));
    } else {
      return Error::Msg(fmt::format("unknown argument {}", text::Quote(a)));
    }
  }
  if (o.action == Action::None) return Error::Msg("give one of --script, --exec and --batch");
  if (o.action == Action::Batch && o.hasCwd) {
    return Error::Msg("--cwd does not apply to --batch (each line gives its own cwd)");
  }
  return o;
}

// The Guard of the project at root, built exactly as the agent builds it at start-up.
Result<Guard> loadGuard(const std::string& root) {
  TIDEWELL_ASSIGN_OR_RETURN(project::Project proj, project::Open(root));
  TIDEWELL_ASSIGN_OR_RETURN(project::AgentFile agent, proj.FindAgentFile());
  TIDEWELL_ASSIGN_OR_RETURN(std::string markdown, proj.ReadInstructionFile(agent.name));
  TIDEWELL_ASSIGN_OR_RETURN(Policy policy, Parse(markdown));
  return NewGuard(std::move(policy), proj.root().string(), agent.name);
}

// The answer for one checked call, appended to out as one JSON object. Written directly in the
// form EncodeJSON gives the object (keys in their sorted order, compact): --batch writes one
// for every line.
void appendAnswer(std::string& out, const ToolCheck& check, bool isScript) {
  const Verdict& v = check.verdict;
  const DeniedError* denied = v.allowed() ? nullptr : v.status.error().Find<DeniedError>();
  auto strings = [&out](const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, items[i]);
    }
    out += ']';
  };
  out += v.allowed() ? "{\"allowed\":true" : "{\"allowed\":false";
  if (!v.allowed() && denied == nullptr) {
    out += ",\"error\":";
    AppendJSONString(out, v.status.error().Message());
  }
  if (isScript) {
    out += ",\"opaque\":";
    strings(v.classification.script != nullptr ? v.classification.script->opaque
                                               : std::vector<std::string>{});
  }
  out += ",\"program\":";
  AppendJSONString(out, v.classification.program);
  out += v.classification.ReadOnly() ? ",\"read_only\":true" : ",\"read_only\":false";
  if (denied != nullptr) {
    out += ",\"reason\":";
    AppendJSONString(out, denied->reason);
  }
  out += ",\"risks\":";
  strings(RiskNames(v.classification.AllRisks()));
  out += '}';
}

int exitStatusOf(const ToolCheck& check) {
  if (check.verdict.allowed()) return kAllowed;
  return IsDenied(check.verdict.status.error()) ? kDenied : kPlainError;
}

// Argument decoding as the tools do it: every key known, null meaning absent, types checked.
Error typeError(std::string_view key, std::string_view want, const json& got) {
  return Error::Msg(
      fmt::format("field {} must be {}, got {}", text::Quote(key), want, got.type_name()));
}

struct CallArgs {
  std::string script;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
};

Result<void> decodeField(std::string_view key, const json& v, bool exec, CallArgs& out) {
  if (v.is_null()) return {};
  if (key == "cwd" || key == (exec ? "command" : "script")) {
    if (!v.is_string()) return typeError(key, "a string", v);
    std::string& target = key == "cwd" ? out.cwd : (exec ? out.command : out.script);
    target = v.get<std::string>();
    return {};
  }
  if (key == "timeout_seconds") {
    if (!v.is_number_integer()) return typeError(key, "an integer", v);
    return {};
  }
  if (exec && key == "args") {
    if (!v.is_array()) return typeError(key, "an array of strings", v);
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return typeError(fmt::format("args[{}]", i), "a string", v[i]);
      out.args.push_back(v[i].get<std::string>());
    }
    return {};
  }
  return Error::Msg(fmt::format("unknown field {}", text::Quote(key)));
}

Result<CallArgs> decodeArgs(const json& args, bool exec) {
  if (!args.is_object()) {
    return Error::Msg(fmt::format("expected a JSON object, got {}", args.type_name()))
        .Wrap("invalid arguments");
  }
  CallArgs out;
  for (const auto& [key, value] : args.items()) {
    Result<void> r = decodeField(key, value, exec, out);
    if (!r.ok()) return r.error().Wrap("invalid arguments");
  }
  return out;
}

// The lines of --batch input are read by a quick reader of the one shape a tool call has:
// {"tool": "...", "args": {"key": "text" or null, "args": ["text", ...]}}. Whatever it does
// not take in full (other values, half a surrogate pair, bytes that are not UTF-8, a repeated
// key, malformed text) goes to the JSON parser, so every line gets exactly the answer the
// parser's reading gives; the quick reader only skips the parser's character-at-a-time work
// on the long script strings.
class QuickLine {
 public:
  // scratch is where strings are decoded; one buffer serves every line.
  QuickLine(std::string_view line, std::string& scratch) : s_(line), scratch_(scratch) {}

  // The call of the line, or nullopt when the JSON parser must read it.
  std::optional<std::pair<std::string, CallArgs>> Read() {
    std::string tool;
    CallArgs args;
    bool sawTool = false;
    bool sawArgs = false;
    bool exec = false;
    if (!take('{')) return std::nullopt;
    if (take('}')) return std::nullopt;
    std::string key;
    do {
      if (!string(key) || !take(':')) return std::nullopt;
      if (key == "tool" && !sawTool) {
        if (!string(tool)) return std::nullopt;
        sawTool = true;
      } else if (key == "args" && !sawArgs && sawTool) {
        exec = tool == "exec";
        if ((tool != "exec" && tool != "shell") || !object(args, exec)) return std::nullopt;
        sawArgs = true;
      } else {
        return std::nullopt;
      }
    } while (take(','));
    if (!take('}') || !sawArgs) return std::nullopt;
    blanks();
    if (i_ != s_.size()) return std::nullopt;
    return std::pair(std::move(tool), std::move(args));
  }

 private:
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool null() {
    blanks();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  // A string of valid UTF-8, decoded into out; false for what the JSON parser must judge
  // (malformed escapes, a \u escape of half a surrogate pair, control characters).
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    // Decoding never makes a string longer: it is written into one buffer for the whole line.
    if (scratch_.size() < s_.size() - i_) scratch_.resize(s_.size() - i_);
    char* to = scratch_.data();
    unsigned char high = 0;  // the bytes written as themselves, or-ed: above 0x7f means non-ASCII
    while (i_ < s_.size()) {
      // The run of bytes that stand for themselves, read through locals (the writes through a
      // char pointer could otherwise change any member as far as the compiler knows).
      const char* from = s_.data() + i_;
      const char* end = s_.data() + s_.size();
      char* run = to;
      // Eight bytes at a time: the lowest byte flagged by these tests is always one that stops
      // the run (a false flag can only follow a true one), and the buffer has room for the
      // whole block (nothing decoded is ever longer than the text it came from).
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      constexpr uint64_t kHigh = 0x8080808080808080ull;
      auto zeroAt = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
      while (std::endian::native == std::endian::little && end - from >= 8) {
        uint64_t x;
        std::memcpy(&x, from, 8);
        uint64_t stops = ((x - kOnes * 0x20) & ~x & kHigh) | zeroAt(x ^ (kOnes * '"')) |
                         zeroAt(x ^ (kOnes * '\\'));
        std::memcpy(run, from, 8);
        size_t n = stops == 0 ? 8 : static_cast<size_t>(std::countr_zero(stops)) / 8;
        uint64_t taken = n == 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1);
        if ((taken & kHigh) != 0) high = 0x80;
        from += n;
        run += n;
        if (n < 8) break;
      }
      while (from < end) {
        auto b = static_cast<unsigned char>(*from);
        if (b < 0x20 || b == '"' || b == '\\') break;
        *run++ = static_cast<char>(b);
        high |= b;
        ++from;
      }
      i_ = static_cast<size_t>(from - s_.data());
      to = run;
      if (i_ >= s_.size()) break;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        out.assign(scratch_.data(), static_cast<size_t>(to - scratch_.data()));
        return high < 0x80 || text::IsValidUTF8(out);
      }
      if (c != '\\' || i_ + 1 >= s_.size()) return false;
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *to++ = e;
          break;
        case 'b':
          *to++ = '\b';
          break;
        case 'f':
          *to++ = '\f';
          break;
        case 'n':
          *to++ = '\n';
          break;
        case 'r':
          *to++ = '\r';
          break;
        case 't':
          *to++ = '\t';
          break;
        case 'u':
          if (!unicodeEscape(to)) return false;
          break;
        default:
          return false;  // malformed escapes: the parser decides
      }
    }
    return false;
  }
  // Four hexadecimal digits at i_, advancing past them.
  bool hex4(unsigned& value) {
    if (i_ + 4 > s_.size()) return false;
    value = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + d;
    }
    i_ += 4;
    return true;
  }
  // The code point of a \u escape (its "\u" read), a surrogate pair taken whole, written as
  // UTF-8 at to (at most four bytes, never more than the escape's six); false for half a pair.
  bool unicodeEscape(char*& to) {
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (s_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    auto put = [&](unsigned b) { *to++ = static_cast<char>(b); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
    return true;
  }
  bool object(CallArgs& out, bool exec) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string key;
    std::vector<std::string> seen;
    do {
      if (!string(key) || !take(':')) return false;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
      seen.push_back(key);
      if (null()) continue;
      if (key == "cwd" || key == (exec ? "command" : "script")) {
        std::string& target = key == "cwd" ? out.cwd : (exec ? out.command : out.script);
        if (!string(target)) return false;
      } else if (exec && key == "args") {
        if (!take('[')) return false;
        if (take(']')) continue;
        do {
          std::string item;
          if (!string(item)) return false;
          out.args.push_back(std::move(item));
        } while (take(','));
        if (!take(']')) return false;
      } else {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string& scratch_;
};

// The answer for one line of --batch input, appended to out; scratch is the line reader's
// buffer, kept from one line to the next.
void appendAnswerLine(std::string& out, std::string& scratch, const Guard& g,
                      std::string_view line) {
  if (std::optional<std::pair<std::string, CallArgs>> quick = QuickLine(line, scratch).Read()) {
    const CallArgs& a = quick->second;
    if (quick->first == "exec") {
      return appendAnswer(out, g.CheckExecCall(a.command, a.args, a.cwd), false);
    }
    return appendAnswer(out, g.CheckShellCall(a.script, a.cwd), true);
  }
  auto failed = [&out](const Error& e) {
    AppendJSON(out, json{{"allowed", false}, {"error", e.Message()}});
  };
  Result<json> parsed = ParseJSON(line);
  if (!parsed.ok()) return failed(parsed.error().Wrap("invalid input line"));
  const json& call = *parsed;
  if (!call.is_object()) return failed(Error::Msg("invalid input line: expected a JSON object"));
  for (const auto& [key, value] : call.items()) {
    if (key != "tool" && key != "args") {
      return failed(
          Error::Msg(fmt::format("invalid input line: unknown field {}", text::Quote(key))));
    }
  }
  auto tool = call.find("tool");
  if (tool == call.end() || !tool->is_string() ||
      (tool->get<std::string>() != "shell" && tool->get<std::string>() != "exec")) {
    return failed(Error::Msg("invalid input line: \"tool\" must be \"shell\" or \"exec\""));
  }
  bool exec = tool->get<std::string>() == "exec";
  auto args = call.find("args");
  if (args == call.end()) return failed(Error::Msg("invalid input line: \"args\" is missing"));
  Result<CallArgs> a = decodeArgs(*args, exec);
  if (!a.ok()) return failed(a.error());
  if (exec) return appendAnswer(out, g.CheckExecCall(a->command, a->args, a->cwd), false);
  return appendAnswer(out, g.CheckShellCall(a->script, a->cwd), true);
}

// Reads standard input in large blocks and hands over each line (without its line feed; the
// last one also without). beforeRead runs before every read, that is whenever the lines at hand
// are answered and the next read may block.
template <class F, class G>
bool forEachLine(F&& onLine, G&& beforeRead) {
  constexpr size_t kBlock = 1 << 16;
  // buf[0, used) holds the unfinished line and then what read gives, in place; the buffer only
  // grows when a line is longer than what it has room for (so the same memory serves every
  // block).
  std::string buf(kBlock, '\0');
  size_t used = 0;
  while (true) {
    if (buf.size() - used < kBlock / 2) buf.resize(buf.size() + kBlock);
    beforeRead();
    ssize_t n = read(STDIN_FILENO, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size_t start = used;
    used += static_cast<size_t>(n);
    std::string_view filled(buf.data(), used);
    size_t from = 0;
    for (size_t nl = filled.find('\n', start); nl != std::string_view::npos;
         nl = filled.find('\n', from)) {
      onLine(filled.substr(from, nl - from));
      from = nl + 1;
    }
    if (from > 0) {
      std::memmove(buf.data(), buf.data() + from, used - from);
      used -= from;
    }
  }
  if (used > 0) onLine(std::string_view(buf.data(), used));
  return true;
}

int runBatch(const Guard& g) {
  std::ios::sync_with_stdio(false);
  std::string out;
  std::string scratch;
  // Answers go out in large writes, and always before the next read: a caller that sends one
  // line and waits for its answer gets it, one that streams a file pays one write per block.
  auto flush = [&] {
    if (out.empty()) return;
    std::cout << out << std::flush;
    out.clear();
  };
  bool read = forEachLine(
      [&](std::string_view line) {
        appendAnswerLine(out, scratch, g, line);
        out += '\n';
        if (out.size() >= 1 << 16) flush();
      },
      flush);
  std::cout << out << std::flush;
  return std::cout && read ? kAllowed : kUsage;
}

int run(const std::vector<std::string>& args) {
  Result<Options> o = parseOptions(args);
  if (!o.ok()) {
    std::cerr << "tidewell-policy: " << o.error().Message() << "\n" << kUsageText;
    return kUsage;
  }
  if (o->action == Action::Help) {
    std::cout << kUsageText << kHelpText;
    return kAllowed;
  }
  if (o->action == Action::Version) {
    std::cout << "tidewell-policy " << TIDEWELL_VERSION << "\n";
    return kAllowed;
  }
  Result<Guard> g = loadGuard(o->root);
  if (!g.ok()) {
    std::cerr << "tidewell-policy: " << g.error().Message() << "\n";
    return kUsage;
  }
  if (o->action == Action::Batch) return runBatch(*g);
  ToolCheck check;
  if (o->action == Action::Script) {
    check = g->CheckShellCall(o->script, o->cwd);
  } else {
    std::vector<std::string> rest(o->argv.begin() + 1, o->argv.end());
    check = g->CheckExecCall(o->argv.front(), rest, o->cwd);
  }
  std::string answer;
  appendAnswer(answer, check, o->action == Action::Script);
  std::cout << answer << "\n";
  return exitStatusOf(check);
}

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tidewell::policy::run(args);
}
