// Feeds arbitrary text to the patch reader, and applies what it reads to arbitrary content:
// no crash, no exception, and results that keep the reader's promises.
//
// Input: the patch text, then optionally a NUL byte and the content the patch is applied to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "patch/patch.h"

using tidewell::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidewell::fuzz::CutInput input = tidewell::fuzz::CutAtNul(data, size);
  std::string_view diff = input.head;
  std::string_view old = input.tail;
  tidewell::Result<std::vector<tidewell::patch::FilePatch>> fps = tidewell::patch::Parse(diff);
  if (!fps.ok()) {
    Require(!fps.error().Message().empty());
    return 0;
  }
  Require(!fps->empty());
  for (const tidewell::patch::FilePatch& fp : *fps) {
    Require(!fp.hunks.empty());
    for (const tidewell::patch::Hunk& h : fp.hunks) {
      for (const std::string& line : h.lines) {
        Require(!line.empty() && (line[0] == ' ' || line[0] == '-' || line[0] == '+'));
      }
    }
    for (int strip = -1; strip < 4; ++strip) (void)fp.Target(strip);
    tidewell::Result<std::string> applied = fp.Apply(old);
    if (applied.ok() && fp.isDelete) Require(applied->empty());
  }
  return 0;
}
