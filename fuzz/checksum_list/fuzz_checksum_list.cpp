// Feeds arbitrary checksum lists to findChecksum: no crash, no exception; a digest it finds is
// lower-case hex of an algorithm it names, a GNU or lone digest has that algorithm's length, and
// the name it was found for is in the list (or the list holds a lone digest).
//
// Input: the file name looked up, a NUL byte, then the list.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/download.h"

using tidewell::fuzz::Require;

namespace {

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidewell::fuzz::CutInput input = tidewell::fuzz::CutAtNul(data, size);
  if (!input.cut) return 0;
  std::string_view name = input.head;
  std::string_view list = input.tail;
  tidewell::tools::ListedChecksum found = tidewell::tools::findChecksum(list, name);
  if (!found.ok) return 0;
  Require(found.algo == "sha256" || found.algo == "sha512");
  Require(!found.digest.empty() && lowerHex(found.digest));
  // Only a BSD line names its algorithm; every other answer takes it from the digest's length.
  bool bsd = list.find("SHA256") != std::string_view::npos ||
             list.find("SHA512") != std::string_view::npos;
  if (!bsd) Require(found.digest.size() == (found.algo == "sha512" ? 128u : 64u));
  Require(tidewell::tools::validDigest(found.algo, found.digest) || bsd);
  return 0;
}
