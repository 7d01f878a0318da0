// Feeds arbitrary text to the patch reader, and applies what it reads to arbitrary content:
// no crash, no exception, and results that keep the reader's promises.
//
// Input: the patch text, then optionally a NUL byte and the content the patch is applied to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "patch/patch.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view diff = input.substr(0, nul);
  std::string_view old = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  tidewell::Result<std::vector<tidewell::patch::FilePatch>> fps = tidewell::patch::Parse(diff);
  if (!fps.ok()) {
    require(!fps.error().Message().empty());
    return 0;
  }
  require(!fps->empty());
  for (const tidewell::patch::FilePatch& fp : *fps) {
    require(!fp.hunks.empty());
    for (const tidewell::patch::Hunk& h : fp.hunks) {
      for (const std::string& line : h.lines) {
        require(!line.empty() && (line[0] == ' ' || line[0] == '-' || line[0] == '+'));
      }
    }
    for (int strip = -1; strip < 4; ++strip) (void)fp.Target(strip);
    tidewell::Result<std::string> applied = fp.Apply(old);
    if (applied.ok() && fp.isDelete) require(applied->empty());
  }
  return 0;
}
