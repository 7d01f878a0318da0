#include "audit/replacer.h"

#include <cstring>

#include "base/check.h"

namespace tidewell::audit {

Replacer::Replacer(std::vector<SecretPair> pairs) : pairs_(std::move(pairs)) {
  for (uint32_t i = 0; i < pairs_.size(); ++i) {
    const std::string& secret = pairs_[i].secret;
    TIDEWELL_CHECK(secret.size() >= minSecret, "secret shorter than the replacer's prefix");
    uint16_t prefix = prefixOf(secret.data());
    prefixBits_[prefix >> 6] |= uint64_t{1} << (prefix & 63);
    candidates_[keyOf(secret.data())].push_back(i);
  }
}

int Replacer::matchAt(std::string_view text, size_t pos) const {
  size_t left = text.size() - pos;
  auto it = candidates_.find(keyOf(text.data() + pos));
  if (it == candidates_.end()) return -1;
  for (uint32_t index : it->second) {
    const std::string& secret = pairs_[index].secret;
    if (secret.size() <= left &&
        std::memcmp(text.data() + pos, secret.data(), secret.size()) == 0) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

std::string Replacer::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this offset is already in out
  size_t pos = 0;
  while (pos + minSecret <= text.size()) {  // no secret starts later
    if (!mayStart(prefixOf(text.data() + pos))) {
      ++pos;
      continue;
    }
    int index = matchAt(text, pos);
    if (index < 0) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    out.append(pairs_[static_cast<size_t>(index)].masked);
    pos += pairs_[static_cast<size_t>(index)].secret.size();
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tidewell::audit
