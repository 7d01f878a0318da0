// Feeds arbitrary replies to the tool-call reader and checks what it promises its caller:
// no crash, no exception, and a result whose calls are usable as they stand.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "toolcall/parser.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  tidewell::toolcall::Parsed parsed = tidewell::toolcall::Parse(content);
  if (!parsed.found) {
    require(parsed.calls.empty() && !parsed.error.has_value());
    return 0;
  }
  require(parsed.calls.empty() == parsed.error.has_value());
  for (size_t i = 0; i < parsed.calls.size(); ++i) {
    const tidewell::toolcall::Call& call = parsed.calls[i];
    require(call.id == "text-" + std::to_string(i + 1));
    require(!call.name.empty());
    // Every argument text is one JSON object the tools can decode.
    require(!call.arguments.empty() && call.arguments.front() == '{');
    require(tidewell::json::accept(call.arguments));
  }
  return 0;
}
