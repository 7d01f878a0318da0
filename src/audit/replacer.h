#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidewell::audit {

// A registered secret and the text that replaces it.
struct SecretPair {
  std::string secret;
  std::string masked;
};

// Replaces secrets in texts. The text is scanned from left to right and non-overlapping
// occurrences are replaced; where several secrets match at one position, the earliest
// registered wins. Immutable once built, so one instance may serve many threads.
//
// Each position is first tested against a bit set of the secrets' first two bytes, which
// rejects almost every position with one load; only positions that pass look up the secrets
// that begin with the text's next four bytes and compare those. The cost is linear in the text
// times the few candidates per hit, never one pass over the text per secret.
class Replacer {
 public:
  // Secrets shorter than minSecret bytes must be filtered out by the caller.
  static constexpr size_t minSecret = 4;

  explicit Replacer(std::vector<SecretPair> pairs);

  // The text with every occurrence of a secret replaced.
  std::string Replace(std::string_view text) const;

 private:
  static uint16_t prefixOf(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                 static_cast<unsigned char>(p[1]));
  }
  static uint32_t keyOf(const char* p) {
    return static_cast<uint32_t>(prefixOf(p)) << 16 | prefixOf(p + 2);
  }
  bool mayStart(uint16_t prefix) const { return (prefixBits_[prefix >> 6] >> (prefix & 63)) & 1u; }
  // The index of the earliest registered secret found at text[pos], or -1. Needs minSecret
  // bytes from pos on.
  int matchAt(std::string_view text, size_t pos) const;

  std::vector<SecretPair> pairs_;
  std::array<uint64_t, 65536 / 64> prefixBits_{};
  // The secrets by their first four bytes: indices in pairs_, in registration order.
  std::unordered_map<uint32_t, std::vector<uint32_t>> candidates_;
};

}  // namespace tidewell::audit
