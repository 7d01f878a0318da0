#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/result.h"
#include "policy/policy.h"

namespace tidewell::testing {

// The policy of an agent.md whose policy block holds `body` (directive lines); it must parse.
inline policy::Policy PolicyOf(std::string_view body) {
  Result<policy::Policy> p = policy::Parse("# Agent\n\n```policy\n" + std::string(body) + "```\n");
  TIDEWELL_CHECK(p.ok(), "test policy must parse");
  return std::move(p).value();
}

}  // namespace tidewell::testing
