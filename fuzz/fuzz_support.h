#pragma once

// What the fuzz targets share: the check of a promise, and the input cut in two at a NUL byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tidewell::fuzz {

// A broken promise ends the run as a crash, which libFuzzer reports with the input.
inline void Require(bool holds) {
  if (!holds) std::abort();
}

// The input as text cut at its first NUL byte.
struct CutInput {
  std::string_view head;  // before the NUL byte (all of the input when there is none)
  std::string_view tail;  // after it (empty when there is none)
  bool cut = false;       // there is a NUL byte
};

inline CutInput CutAtNul(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {.head = input, .tail = {}, .cut = false};
  return {.head = input.substr(0, nul), .tail = input.substr(nul + 1), .cut = true};
}

}  // namespace tidewell::fuzz
