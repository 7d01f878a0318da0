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

#include <cstdio>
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
  if (a.size() > name.size() && a[name.size()] == '=') return std::string(a.substr(name.size() + 1));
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
      return a == name || (text::HasPrefix(a, name) && a.size() > name.size() && a[name.size()] == '=');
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

// The answer for one checked call.
json answerOf(const ToolCheck& check, bool isScript) {
  const Verdict& v = check.verdict;
  json out = json::object();
  out["allowed"] = v.allowed();
  if (!v.allowed()) {
    const DeniedError* denied = v.status.error().Find<DeniedError>();
    if (denied != nullptr) {
      out["reason"] = denied->reason;
    } else {
      out["error"] = v.status.error().Message();
    }
  }
  out["program"] = v.classification.program;
  out["risks"] = RiskNames(v.classification.AllRisks());
  out["read_only"] = v.classification.ReadOnly();
  if (isScript) {
    out["opaque"] = v.classification.script != nullptr ? v.classification.script->opaque
                                                       : std::vector<std::string>{};
  }
  return out;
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

// The answer for one line of --batch input.
json answerLine(const Guard& g, std::string_view line) {
  auto failed = [](const Error& e) {
    return json{{"allowed", false}, {"error", e.Message()}};
  };
  Result<json> parsed = ParseJSON(line);
  if (!parsed.ok()) return failed(parsed.error().Wrap("invalid input line"));
  const json& call = *parsed;
  if (!call.is_object()) return failed(Error::Msg("invalid input line: expected a JSON object"));
  for (const auto& [key, value] : call.items()) {
    if (key != "tool" && key != "args") {
      return failed(Error::Msg(fmt::format("invalid input line: unknown field {}", text::Quote(key))));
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
  if (exec) return answerOf(g.CheckExecCall(a->command, a->args, a->cwd), false);
  return answerOf(g.CheckShellCall(a->script, a->cwd), true);
}

int runBatch(const Guard& g) {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out += EncodeJSON(answerLine(g, line));
    out += '\n';
    if (out.size() >= 1 << 16) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  return std::cout ? kAllowed : kUsage;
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
  std::cout << EncodeJSON(answerOf(check, o->action == Action::Script)) << "\n";
  return exitStatusOf(check);
}

}  // namespace
}  // namespace tidewell::policy

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tidewell::policy::run(args);
}
