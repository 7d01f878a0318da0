#pragma once

// A tool executor that answers every call from a function and records the calls, for tests of
// the conversation loop.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/registry.h"

namespace tidewell::tools::testing {

class FakeExecutor : public Executor {
 public:
  struct Call {
    std::string label;
    std::string name;
    std::string args;
  };

  // answer(name, args) gives each call's result; without one every call succeeds with "ok".
  explicit FakeExecutor(
      std::function<ToolResult(const std::string&, const std::string&)> answer = {})
      : answer_(std::move(answer)) {
    specs_.push_back({.type = "function", .function = {.name = "exec", .description = "run"}});
  }

  const std::vector<llm::Tool>& Specs() const override { return specs_; }

  ToolResult Execute(const Context& ctx, std::string_view label, std::string_view name,
                     std::string_view args) const override {
    std::ignore = ctx;  // the fake never blocks
    calls.push_back({std::string(label), std::string(name), std::string(args)});
    if (answer_) return answer_(std::string(name), std::string(args));
    ToolResult r;
    r.output = "ok";
    r.ok = true;
    r.summary = "ok";
    return r;
  }

  mutable std::vector<Call> calls;  // every call, in order

 private:
  std::function<ToolResult(const std::string&, const std::string&)> answer_;
  std::vector<llm::Tool> specs_;
};

}  // namespace tidewell::tools::testing
