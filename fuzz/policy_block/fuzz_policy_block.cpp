// Feeds arbitrary agent.md texts to the policy block parser and checks what its callers rely
// on: no crash, failures that name agent.md, limits within their ranges, and a summary that
// reads back, as a policy block, to the same effective policy.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy/policy.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

constexpr std::string_view kNoBlockLine = "# no policy block found in agent.md: defaults applied\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view markdown(reinterpret_cast<const char*>(data), size);
  tidewell::Result<tidewell::policy::Policy> parsed = tidewell::policy::Parse(markdown);
  if (!parsed.ok()) {
    require(parsed.error().Message().rfind("agent.md", 0) == 0);
    return 0;
  }
  const tidewell::policy::Policy& p = *parsed;
  require(p.maxSteps >= 1 && p.maxSteps <= 1000);
  require(p.maxDownloadSize >= 1);
  require(p.defaultCommandTimeout >= std::chrono::seconds(1));
  require(std::is_sorted(p.unknown.begin(), p.unknown.end()));
  std::string summary = p.Summary();
  require(!summary.empty() && summary.back() == '\n');
  bool endsWithNoBlock =
      summary.size() >= kNoBlockLine.size() &&
      summary.compare(summary.size() - kNoBlockLine.size(), kNoBlockLine.size(), kNoBlockLine) == 0;
  require(endsWithNoBlock == !p.declared);
  if (!p.declared) return 0;
  tidewell::Result<tidewell::policy::Policy> again =
      tidewell::policy::Parse("```policy\n" + summary + "```\n");
  require(again.ok());
  require(again->Summary() == summary);
  return 0;
}
