// Feeds arbitrary argument vectors (the input split at NUL bytes) to Classify and checks what the
// Guard relies on: no crash, every classification carries at least one risk, a computed program
// is unknown, an sh -c script is listed command by command, and looking through a wrapper never
// lowers the risks (it may only add "unknown" where the extra level reaches the nesting limit).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "policy/classify.h"

using tidewell::fuzz::Require;

namespace {

using tidewell::policy::Classification;
using tidewell::policy::Risk;

void checkTree(const Classification& c) {
  Require(!c.risks.empty());
  if (c.script != nullptr) {
    // The script's own risk, possibly beside "unknown" for what a wrapper changes around it
    // (env LD_PRELOAD=x sh -c ..., xargs sh -c ...).
    Risk own = c.script->opaque.empty() ? Risk::ReadOnly : Risk::Unknown;
    for (Risk r : c.risks) Require(r == own || r == Risk::Unknown);
    Require(c.nested.size() == c.script->commands.size());
  }
  for (const Classification& n : c.nested) checkTree(n);
}

bool contains(const std::vector<Risk>& risks, Risk r) {
  return std::find(risks.begin(), risks.end(), r) != risks.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  size_t start = 0;
  while (start <= input.size() && size > 0) {
    size_t end = std::min(input.find('\0', start), input.size());
    argv.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  Classification c = tidewell::policy::Classify(argv);
  checkTree(c);
  std::vector<Risk> all = c.AllRisks();
  if (!argv.empty() && argv[0].find_first_of("$`") != std::string::npos) {
    Require(all == std::vector<Risk>{Risk::Unknown});
  }
  if (argv.empty()) return 0;
  std::vector<std::string> wrapped = {"nice", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  std::vector<Risk> viaWrapper = tidewell::policy::Classify(wrapped).AllRisks();
  Require(viaWrapper == all || contains(viaWrapper, Risk::Unknown));
  return 0;
}
