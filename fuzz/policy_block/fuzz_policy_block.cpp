// Feeds arbitrary agent.md texts to the policy block parser and checks what its callers rely
// on: no crash, failures that name agent.md, limits within their ranges, and a summary that
// reads back, as a policy block, to the same effective policy.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "policy/policy.h"

using tidewell::fuzz::Require;

namespace {

constexpr std::string_view kNoBlockLine = "# no policy block found in agent.md: defaults applied\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view markdown(reinterpret_cast<const char*>(data), size);
  tidewell::Result<tidewell::policy::Policy> parsed = tidewell::policy::Parse(markdown);
  if (!parsed.ok()) {
    Require(parsed.error().Message().rfind("agent.md", 0) == 0);
    return 0;
  }
  const tidewell::policy::Policy& p = *parsed;
  Require(p.maxSteps >= 1 && p.maxSteps <= 1000);
  Require(p.maxDownloadSize >= 1);
  Require(p.defaultCommandTimeout >= std::chrono::seconds(1));
  Require(std::is_sorted(p.unknown.begin(), p.unknown.end()));
  std::string summary = p.Summary();
  Require(!summary.empty() && summary.back() == '\n');
  bool endsWithNoBlock =
      summary.size() >= kNoBlockLine.size() &&
      summary.compare(summary.size() - kNoBlockLine.size(), kNoBlockLine.size(), kNoBlockLine) == 0;
  Require(endsWithNoBlock == !p.declared);
  if (!p.declared) return 0;
  tidewell::Result<tidewell::policy::Policy> again =
      tidewell::policy::Parse("```policy\n" + summary + "```\n");
  Require(again.ok());
  Require(again->Summary() == summary);
  return 0;
}
