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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
  out += ",\"risks\":[";
  std::vector<Risk> risks = v.classification.AllRisks();
  for (size_t i = 0; i < risks.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, RiskName(risks[i]));
  }
  out += "]}";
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

// The call of a line as the quick reader takes it: views of the strings it decoded, which live
// in the reader's buffer until the next line is read.
struct QuickCall {
  bool exec = false;
  std::string_view script;
  std::string_view command;
  std::vector<std::string> args;
  std::string_view cwd;
};

// What the second character of a two-character escape stands for (n: a line feed); 0 for u and
// for every character that does not make an escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Copies from [from, end) to `to` the bytes that stand for themselves in a JSON string, up to
// the first quote, backslash or control character, and returns where it stopped; to advances
// past the copy, and high is set non-zero when a copied byte is not ASCII. Blocks of sixteen
// bytes are stored whole: to must have room for end - from bytes.
const char* copyPlainRun(const char* from, const char* end, char*& to, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  while (end - from >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops != 0) {
      auto n = static_cast<unsigned>(std::countr_zero(stops));
      high |= highs & ((1u << n) - 1);
      to += n;
      return from + n;
    }
    high |= highs;
    from += 16;
    to += 16;
  }
#endif
  for (; from < end; ++from) {
    auto b = static_cast<unsigned char>(*from);
    if (b < 0x20 || b == '"' || b == '\\') break;
    *to++ = static_cast<char>(b);
    high |= b & 0x80u;
  }
  return from;
}

class QuickLine {
 public:
  // scratch is where strings are decoded; one buffer serves every line.
  QuickLine(std::string_view line, std::string& scratch)
      : p_(line.data()), end_(line.data() + line.size()), scratch_(scratch) {
    // Decoding never makes a string longer, so the strings of the line, one after the other,
    // fit in as many bytes as the line has.
    if (scratch_.size() < line.size()) scratch_.resize(line.size());
    to_ = scratch_.data();
  }

  // The call of the line, or nullopt when the JSON parser must read it.
  std::optional<QuickCall> Read() {
    QuickCall call;
    std::string_view tool;
    bool sawTool = false;
    bool sawArgs = false;
    if (!take('{')) return std::nullopt;
    if (take('}')) return std::nullopt;
    std::string_view key;
    do {
      if (!string(key) || !take(':')) return std::nullopt;
      if (key == "tool" && !sawTool) {
        if (!string(tool)) return std::nullopt;
        sawTool = true;
      } else if (key == "args" && !sawArgs && sawTool) {
        call.exec = tool == "exec";
        if ((tool != "exec" && tool != "shell") || !object(call)) return std::nullopt;
        sawArgs = true;
      } else {
        return std::nullopt;
      }
    } while (take(','));
    if (!take('}') || !sawArgs) return std::nullopt;
    blanks();
    if (p_ != end_) return std::nullopt;
    return call;
  }

 private:
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool take(char c) {
    blanks();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool null() {
    blanks();
    if (std::string_view(p_, static_cast<size_t>(end_ - p_)).substr(0, 4) != "null") return false;
    p_ += 4;
    return true;
  }
  // A string of valid UTF-8, decoded into the scratch buffer after the line's earlier strings;
  // false for what the JSON parser must judge (malformed escapes, a \u escape of half a
  // surrogate pair, control characters, bytes that are not UTF-8).
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    char* const begin = to_;
    char* to = to_;  // a local: writes through a char pointer could change any member
    unsigned high = 0;
    const char* from = p_;
    while (true) {
      from = copyPlainRun(from, end_, to, high);
      if (from == end_) return false;
      if (*from == '"') {
        p_ = from + 1;
        to_ = to;
        out = std::string_view(begin, static_cast<size_t>(to - begin));
        return high == 0 || text::IsValidUTF8(out);
      }
      if (*from != '\\' || end_ - from < 2) return false;
      char e = from[1];
      from += 2;
      if (char d = kEscapes[static_cast<unsigned char>(e)]; d != 0) {
        *to++ = d;
      } else if (e != 'u' || !unicodeEscape(from, to)) {
        return false;  // malformed escapes: the parser decides
      }
    }
  }
  // Four hexadecimal digits at from, advancing past them.
  bool hex4(const char*& from, unsigned& value) const {
    if (end_ - from < 4) return false;
    value = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = from[k];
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
    from += 4;
    return true;
  }
  // The code point of a \u escape (its "\u" read, from at its digits), a surrogate pair taken
  // whole, written as UTF-8 at to (at most four bytes, never more than the escape's six); false
  // for half a pair.
  bool unicodeEscape(const char*& from, char*& to) const {
    unsigned cp = 0;
    if (!hex4(from, cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - from < 2 || from[0] != '\\' || from[1] != 'u') return false;
      from += 2;
      if (!hex4(from, low) || low < 0xDC00 || low > 0xDFFF) return false;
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
  bool object(QuickCall& out) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string_view key;
    // The keys taken: a repeated one goes to the parser, and only three keys are taken at all.
    std::array<std::string_view, 3> seen{};
    size_t seenCount = 0;
    do {
      if (!string(key) || !take(':')) return false;
      if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seenCount), key) !=
          seen.begin() + static_cast<std::ptrdiff_t>(seenCount)) {
        return false;
      }
      if (key != "cwd" && key != (out.exec ? "command" : "script") &&
          !(out.exec && key == "args")) {
        return false;
      }
      seen[seenCount++] = key;
      if (null()) continue;
      if (key == "cwd" || key == (out.exec ? "command" : "script")) {
        std::string_view& target = key == "cwd" ? out.cwd : (out.exec ? out.command : out.script);
        if (!string(target)) return false;
      } else {
        if (!take('[')) return false;
        if (take(']')) continue;
        do {
          std::string_view item;
          if (!string(item)) return false;
          out.args.emplace_back(item);
        } while (take(','));
        if (!take(']')) return false;
      }
    } while (take(','));
    return take('}');
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
  char* to_;  // where the next decoded string goes
};

// The answer for one line of --batch input, appended to out; scratch is the line reader's
// buffer, kept from one line to the next.
void appendAnswerLine(std::string& out, std::string& scratch, const Guard& g,
                      std::string_view line) {
  if (std::optional<QuickCall> quick = QuickLine(line, scratch).Read()) {
    if (quick->exec) {
      return appendAnswer(out, g.CheckExecCall(quick->command, quick->args, quick->cwd), false);
    }
    return appendAnswer(out, g.CheckShellCall(quick->script, quick->cwd), true);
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

// Writes all of text to fd; false when a write fails. The program writes with write(2) alone:
// without iostreams, start-up does not build their locale.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int runBatch(const Guard& g) {
  std::string out;
  std::string scratch;
  // Answers go out in large writes, and always before the next read: a caller that sends one
  // line and waits for its answer gets it, one that streams a file pays one write per block.
  // After a failed write nothing more is written, and the exit status says so.
  bool written = true;
  auto flush = [&] {
    if (out.empty()) return;
    if (written) written = writeAll(STDOUT_FILENO, out);
    out.clear();
  };
  bool read = forEachLine(
      [&](std::string_view line) {
        appendAnswerLine(out, scratch, g, line);
        out += '\n';
        if (out.size() >= 1 << 16) flush();
      },
      flush);
  flush();
  return written && read ? kAllowed : kUsage;
}

int run(const std::vector<std::string>& args) {
  Result<Options> o = parseOptions(args);
  if (!o.ok()) {
    writeAll(STDERR_FILENO,
             fmt::format("tidewell-policy: {}\n{}", o.error().Message(), kUsageText));
    return kUsage;
  }
  if (o->action == Action::Help) {
    writeAll(STDOUT_FILENO, std::string(kUsageText) + kHelpText);
    return kAllowed;
  }
  if (o->action == Action::Version) {
    writeAll(STDOUT_FILENO, "tidewell-policy " TIDEWELL_VERSION "\n");
    return kAllowed;
  }
  Result<Guard> g = loadGuard(o->root);
  if (!g.ok()) {
    writeAll(STDERR_FILENO, fmt::format("tidewell-policy: {}\n", g.error().Message()));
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
  answer += '\n';
  writeAll(STDOUT_FILENO, answer);
  return exitStatusOf(check);
}

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tidewell::policy::run(args);
}
