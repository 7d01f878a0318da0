#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "llm/message.h"
#include "tools/tool.h"

namespace tidewell::tools {

// Largest argument text a call may carry (40 MiB).
inline constexpr size_t maxArgsBytes = 41943040;

// What the conversation needs of the tools: their native declarations and the execution of one
// named call.
class Executor {
 public:
  virtual ~Executor() = default;
  // One native function-tool declaration per tool.
  virtual const std::vector<llm::Tool>& Specs() const = 0;
  // Runs one call (args exactly as the model sent it) and returns its result; never fails by
  // exception; blocks while the tool runs.
  virtual ToolResult Execute(const Context& ctx, std::string_view label, std::string_view name,
                             std::string_view args) const = 0;
};

// The single door through which the model acts on the machine: describes the tools to the model
// and executes one named call at a time. Immutable after construction; takes no lock.
class Registry : public Executor {
 public:
  // A registry bound to env (which must outlive it) holding the given tools, each under the
  // name its Name() returns. Two tools with one name are a programming error (aborts).
  Registry(const Env& env, std::vector<std::unique_ptr<Tool>> tools);
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // The tool names in ascending byte order; every listing follows this order.
  std::vector<std::string> Names() const;
  // One native function-tool declaration per tool: name, description, schema as parameters.
  // Built once with the registry (every model request carries them).
  const std::vector<llm::Tool>& Specs() const override { return specs_; }
  // The text-protocol listing: per tool "- <name>: <description>\n  arguments schema: <compact
  // JSON>\n". Built once with the registry.
  const std::string& Describe() const { return describe_; }

  // Runs one call: checks the name and the argument text (args exactly as the model sent it),
  // runs the tool catching any exception it throws, writes the debug line and the audit record
  // (task = label), and returns the result with secrets masked in output and summary. Never
  // fails by exception; blocks while the tool runs.
  ToolResult Execute(const Context& ctx, std::string_view label, std::string_view name,
                     std::string_view args) const override;

 private:
  ToolResult run(const Context& ctx, std::string_view name, const Tool& tool,
                 std::string_view args) const;
  void audit(std::string_view label, std::string_view name, const ToolResult& r,
             std::string_view elapsed) const;

  const Env* env_;
  std::map<std::string, std::unique_ptr<Tool>, std::less<>> tools_;
  std::vector<llm::Tool> specs_;
  std::string describe_;
};

// The registry of all the agent's tools, in the order of the table in registry.cpp.
Registry NewRegistry(const Env& env);

}  // namespace tidewell::tools
