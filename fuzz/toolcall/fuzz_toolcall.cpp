// Feeds arbitrary replies to the tool-call reader and checks what it promises its caller:
// no crash, no exception, and a result whose calls are usable as they stand.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "toolcall/parser.h"

using tidewell::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  tidewell::toolcall::Parsed parsed = tidewell::toolcall::Parse(content);
  if (!parsed.found) {
    Require(parsed.calls.empty() && !parsed.error.has_value());
    return 0;
  }
  Require(parsed.calls.empty() == parsed.error.has_value());
  for (size_t i = 0; i < parsed.calls.size(); ++i) {
    const tidewell::toolcall::Call& call = parsed.calls[i];
    Require(call.id == "text-" + std::to_string(i + 1));
    Require(!call.name.empty());
    // Every argument text is one JSON object the tools can decode.
    Require(!call.arguments.empty() && call.arguments.front() == '{');
    Require(tidewell::json::accept(call.arguments));
  }
  return 0;
}
