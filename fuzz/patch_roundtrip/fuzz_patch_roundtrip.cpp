// Diffs two arbitrary texts and applies the diff to the first: the result must be the second,
// byte for byte, whatever the line ends, blank lines or lines that look like diff syntax.
//
// Input: one byte choosing the context (0 to 4), then the old text, a NUL byte and the new text
// (without a NUL the input is cut in half).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "patch/patch.h"

using tidewell::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int context = data[0] % 5;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = rest.find('\0');
  std::string_view a = rest.substr(0, cut == std::string_view::npos ? rest.size() / 2 : cut);
  std::string_view b = rest.substr(cut == std::string_view::npos ? rest.size() / 2 : cut + 1);
  tidewell::Result<std::string> diff = tidewell::patch::Unified("a", "b", a, b, context);
  if (!diff.ok()) {
    Require(diff.error().Is(tidewell::patch::ErrTooDifferent));
    return 0;
  }
  if (diff->empty()) {
    Require(a == b);
    return 0;
  }
  tidewell::Result<std::vector<tidewell::patch::FilePatch>> fps = tidewell::patch::Parse(*diff);
  Require(fps.ok() && fps->size() == 1);
  tidewell::Result<std::string> applied = fps->front().Apply(a);
  Require(applied.ok() && *applied == b);
  return 0;
}
