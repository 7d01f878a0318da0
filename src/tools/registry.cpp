#include "tools/registry.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "audit/logger.h"
#include "base/check.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "tools/append_file.h"
#include "tools/apply_patch.h"
#include "tools/ask_secret.h"
#include "tools/cve.h"
#include "tools/diff_files.h"
#include "tools/download.h"
#include "tools/edit_file.h"
#include "tools/exec.h"
#include "tools/file_mgmt.h"
#include "tools/knowledge.h"
#include "tools/shell.h"
#include "tools/system_info.h"
#include "tools/tool_internal.h"
#include "tools/web.h"
#include "tools/write_file.h"

namespace tidewell::tools {
namespace {

// Makes one tool. Each tool lives in its own file of this folder and is listed in kTools.
using ToolFactory = std::unique_ptr<Tool> (*)();

// Every tool of the agent, in registration order. No tool registers itself: a tool exists for
// the model exactly when it is listed here.
constexpr std::array<ToolFactory, 26> kTools = {
    newExecTool,       newShellTool,      newReadFileTool,  newWriteFileTool,    newEditFileTool,
    newAppendFileTool, newCopyFileTool,   newMoveFileTool,  newRemoveFileTool,   newMkdirTool,
    newListDirTool,    newStatTool,       newChmodTool,     newChownTool,        newSystemInfoTool,
    newRememberTool,   newForgetTool,     newWebSearchTool, newWebFetchTool,     newCveLookupTool,
    newDownloadTool,   newApplyPatchTool, newDiffFilesTool, newRegisterToolTool, newFindProgramTool,
    newAskSecretTool,
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The exception being handled, as "<type>: <what()>" or "exception of type <type>". Call only
// inside a catch handler.
std::string currentExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string typeName = type != nullptr ? demangle(type->name()) : "unknown";
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", typeName, e.what());
  } catch (...) {
    return "exception of type " + typeName;
  }
}

// The call stack of the handler that caught the exception: the C++ runtime keeps no record of
// the thrower's stack, but this still shows which call of the agent ran the tool.
std::string stackText() {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), n),
                                                       &std::free);
  if (!symbols) return "";
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("  {}\n", symbols.get()[i]);
  return out;
}

ToolResult refused(std::string output, std::string summary) {
  ToolResult r;
  r.output = std::move(output);
  r.summary = std::move(summary);
  r.exitCode = -1;
  return r;
}

// The refusal of an argument text that is too large or is not a JSON object, else nullopt. The
// size is checked first, so an oversized text is never parsed.
std::optional<ToolResult> checkArgs(std::string_view name, std::string_view args) {
  if (args.size() > maxArgsBytes) {
    return refused(fmt::format("error: arguments for {} are too large ({} bytes, max {})", name,
                               args.size(), maxArgsBytes),
                   "arguments too large");
  }
  if (args.front() != '{' || !json::accept(args.begin(), args.end())) {
    return refused(fmt::format("error: arguments for {} must be a JSON object, got: {}", name,
                               clip(args, 200)),
                   "invalid arguments");
  }
  return std::nullopt;
}

// The argument text for the debug line. A call that carried a credential (remember with
// sensitive set, or refused for a fact that looks like one) marks itself with the audit key
// "sensitive"; its arguments stay out of agent.log.
std::string loggedArgs(std::string_view args, const ToolResult& r) {
  for (const audit::Field& f : r.audit) {
    if (f.key == "sensitive") return "(withheld: may hold a credential)";
  }
  return clip(args, 500);
}

// What the call returned, for its audit record: whole up to 2 KiB, else its first and last KiB
// around a note of how much was left out, so that a record stays bounded whatever a tool
// printed. A call marked "sensitive" keeps its output out, as its arguments.
std::string auditOutput(const ToolResult& r) {
  for (const audit::Field& f : r.audit) {
    if (f.key == "sensitive") return "(withheld: may hold a credential)";
  }
  constexpr size_t keep = 1024;
  std::string_view out = r.output;
  if (out.size() <= 2 * keep) return r.output;
  std::string_view head = text::HeadBytes(out, keep);
  std::string_view tail = out.substr(text::SuffixAtRuneBoundary(out, keep));
  return fmt::format("{}\n[... {} bytes omitted ...]\n{}", head,
                     out.size() - head.size() - tail.size(), tail);
}

std::string resultWord(const ToolResult& r) {
  if (r.denied) return "denied";
  return r.ok ? "ok" : "error";
}

}  // namespace

Registry::Registry(const Env& env, std::vector<std::unique_ptr<Tool>> tools) : env_(&env) {
  TIDEWELL_CHECK(env.log != nullptr, "the tool environment needs its logger");
  for (std::unique_ptr<Tool>& tool : tools) {
    std::string name = tool->Name();
    bool added = tools_.emplace(std::move(name), std::move(tool)).second;
    TIDEWELL_CHECK(added, "two tools with the same name");
  }
  for (const auto& [name, tool] : tools_) {
    json schema = tool->Schema();
    describe_ += fmt::format("- {}: {}\n  arguments schema: {}\n", name, tool->Description(),
                             EncodeJSON(schema));
    specs_.push_back(llm::Tool{
        .type = "function",
        .function = {
            .name = name, .description = tool->Description(), .parameters = std::move(schema)}});
  }
}

Registry NewRegistry(const Env& env) {
  std::vector<std::unique_ptr<Tool>> tools;
  for (ToolFactory make : kTools) tools.push_back(make());
  return Registry(env, std::move(tools));
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) names.push_back(name);  // the map keeps byte order
  return names;
}

ToolResult Registry::Execute(const Context& ctx, std::string_view label, std::string_view name,
                             std::string_view args) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    return refused(fmt::format("error: unknown tool {}; available tools: {}", text::Quote(name),
                               fmt::join(Names(), ", ")),
                   fmt::format("unknown tool {}", name));
  }
  std::string_view trimmed = text::TrimSpace(args);
  if (trimmed.empty()) trimmed = "{}";
  if (std::optional<ToolResult> bad = checkArgs(name, trimmed)) return *bad;

  Clock::time_point start = Clock::now();
  ToolResult r = run(ctx, it->first, *it->second, trimmed);
  std::string elapsed = timeutil::DurationText(Clock::now() - start);
  env_->log->Debugf("tool {} args={} -> ok={} denied={} exit={} ({})", name, loggedArgs(trimmed, r),
                    r.ok, r.denied, r.exitCode, elapsed);
  r.output = env_->log->Redact(r.output);
  r.summary = env_->log->Redact(r.summary);
  audit(label, name, r, elapsed);
  return r;
}

ToolResult Registry::run(const Context& ctx, std::string_view name, const Tool& tool,
                         std::string_view args) const {
  try {
    return tool.Run(ctx, *env_, args);
  } catch (...) {
    // A tool that throws is a bug in that tool; the agent and the conversation go on.
    std::string value = currentExceptionText();
    env_->log->Errorf("internal error in tool {}: {}\n{}", name, value, stackText());
    ToolResult r;
    r.output = fmt::format("internal error in tool {}: {} (reported in agent.log)", name, value);
    r.summary = fmt::format("internal error: {}", value);
    r.exitCode = -1;
    return r;
  }
}

void Registry::audit(std::string_view label, std::string_view name, const ToolResult& r,
                     std::string_view elapsed) const {
  std::vector<tidewell::audit::Field> fields = {
      {"task", std::string(label)},
      {"action", fmt::format("tool:{}", name)},
      {"detail", clip(r.summary, 500)},
      {"result", resultWord(r)},
      {"exit_code", std::to_string(r.exitCode)},
      {"elapsed", std::string(elapsed)},
  };
  if (!r.filesChanged.empty()) {
    fields.push_back({"files_changed", fmt::format("{}", fmt::join(r.filesChanged, ","))});
  }
  if (!r.backups.empty()) {
    fields.push_back({"backups", fmt::format("{}", fmt::join(r.backups, ","))});
  }
  if (env_->dryRun) fields.push_back({"dry_run", "true"});
  fields.insert(fields.end(), r.audit.begin(), r.audit.end());
  fields.push_back({"output", auditOutput(r)});
  env_->log->Action(fields);
}

}  // namespace tidewell::tools
