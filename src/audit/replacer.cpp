/*
 * Finds registered secrets in text and emits the text with their masks in place, for one whole
 * string or for a stream that arrives in chunks. The constructor builds the lookup tables once;
 * after that scan walks the start positions, matchAt settles which secret a position holds, and a
 * sink receives the pieces in order. Replace gathers them in a string. StreamRedactor forwards
 * them and keeps back the tail that a later chunk could still turn into a secret, so Finish has to
 * follow the last Write.
 */
#include "audit/replacer.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace tidewell::audit {

Replacer::Replacer(std::vector<SecretPair> pairs) : pairs_(std::move(pairs)) {
  for (uint32_t i = 0; i < pairs_.size(); ++i) {
    const std::string& secret = pairs_[i].secret;
    // Checked before prefixOf and keyOf, which read the first two and four bytes.
    TIDEWELL_CHECK(secret.size() >= minSecret, "secret shorter than the replacer's prefix");
    uint16_t prefix = prefixOf(secret.data());
    // The upper ten bits pick the word, the lower six the bit: "ab" is 0x6162, so word 389, bit
    // 34.
    prefixBits_[prefix >> 6] |= uint64_t{1} << (prefix & 63);
    // Indices go in ascending, so the first hit in a list is the earliest registered.
    candidates_[keyOf(secret.data())].push_back(i);
    longest_ = std::max(longest_, secret.size());
  }
  if (pairs_.empty()) return;
  // The unsigned cast keeps bytes from 0x80 up non-negative, which leaves -1 free to mean "not
  // shared".
  onlyFirst_ = static_cast<unsigned char>(pairs_[0].secret[0]);
  for (const SecretPair& pair : pairs_) {
    if (static_cast<unsigned char>(pair.secret[0]) != onlyFirst_) onlyFirst_ = -1;
  }
}

[[gnu::always_inline]] inline int Replacer::matchAt(std::string_view text, size_t pos) const {
  size_t left = text.size() - pos;
  auto it = candidates_.find(keyOf(text.data() + pos));
  if (it == candidates_.end()) return -1;
  for (uint32_t index : it->second) {
    const std::string& secret = pairs_[index].secret;
    // The length test comes first, or memcmp could read past the end of text.
    if (secret.size() <= left &&
        std::memcmp(text.data() + pos, secret.data(), secret.size()) == 0) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

std::pair<size_t, size_t> Replacer::Straddling(std::string_view text, size_t cut) const {
  std::pair<size_t, size_t> span{cut, cut};
  // The earliest start from which the longest secret still ends after cut: with longest_ 6 and cut
  // 8 that is 3, since a start at 2 ends at 8. Without secrets it is cut + 1 and the loop does not
  // run.
  size_t from = cut >= longest_ ? cut - longest_ + 1 : 0;
  for (size_t pos = from; pos < cut && pos + minSecret <= text.size(); ++pos) {
    auto it = candidates_.find(keyOf(text.data() + pos));
    if (it == candidates_.end()) continue;
    // Goes through all candidates, as a later one may be longer and widen the span.
    for (uint32_t index : it->second) {
      const std::string& secret = pairs_[index].secret;
      size_t end = pos + secret.size();
      if (end <= cut || end > text.size()) continue;
      if (std::memcmp(text.data() + pos, secret.data(), secret.size()) != 0) continue;
      span.first = std::min(span.first, pos);
      span.second = std::max(span.second, end);
    }
  }
  return span;
}

template <bool skipToFirst, class Sink>
size_t Replacer::scanWith(std::string_view text, size_t pos, size_t stop, Sink& sink) const {
  size_t copied = pos;  // text before this offset has been emitted
  // One past the last position with minSecret bytes left, so keyOf stays inside text: 5 bytes give
  // at most 2.
  size_t last = text.size() >= minSecret ? std::min(stop, text.size() - minSecret + 1) : 0;
  while (pos < last) {
    if constexpr (skipToFirst) {
      const void* next = std::memchr(text.data() + pos, onlyFirst_, last - pos);
      if (next == nullptr) {
        pos = last;
        break;
      }
      pos = static_cast<size_t>(static_cast<const char*>(next) - text.data());
    }
    const char* at = text.data() + pos;
    const char* end = text.data() + last;
    while (at < end && !mayStart(prefixOf(at))) ++at;  // the hot loop: one bit test per byte
    pos = static_cast<size_t>(at - text.data());
    if (pos == last) break;
    int index = matchAt(text, pos);
    if (index < 0) {
      ++pos;
      continue;
    }
    if (pos > copied) sink.Plain(text.substr(copied, pos - copied));
    const SecretPair& hit = pairs_[static_cast<size_t>(index)];
    sink.Masked(hit);
    // May jump beyond stop, which ends the loop.
    pos += hit.secret.size();
    copied = pos;
  }
  size_t end = std::max(pos, std::min(stop, text.size()));
  if (end > copied) sink.Plain(text.substr(copied, end - copied));
  return end;
}

template <class Sink>
size_t Replacer::scan(std::string_view text, size_t pos, size_t stop, Sink& sink) const {
  if (onlyFirst_ >= 0) return scanWith<true>(text, pos, stop, sink);
  return scanWith<false>(text, pos, stop, sink);
}

namespace {

struct AppendSink {
  void Plain(std::string_view bytes) { out.append(bytes); }
  void Masked(const SecretPair& pair) { out.append(pair.masked); }
  std::string& out;
};

struct ForwardSink {
  void Plain(std::string_view bytes) { to.Plain(bytes); }
  void Masked(const SecretPair& pair) { to.Masked(pair.masked, pair.secret.size()); }
  RedactSink& to;
};

}  // namespace

std::string Replacer::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  AppendSink sink{out};
  scan(text, 0, text.size(), sink);
  return out;
}

StreamRedactor::StreamRedactor(std::shared_ptr<const Replacer> replacer)
    : replacer_(std::move(replacer)) {
  if (replacer_ && replacer_->Longest() == 0) replacer_.reset();  // nothing to find
}

// A position is decided once every secret fits between it and the end of what has arrived: the
// replacer then tests it exactly as it would in the whole stream.
void StreamRedactor::decide(std::string_view text, size_t pos, RedactSink& sink) {
  size_t longest = replacer_->Longest();
  // With longest 8 and 10 bytes of text, stop is 3: position 2 is the last with 8 bytes ahead, and
  // at most 7 are kept.
  size_t stop = text.size() >= longest ? text.size() - longest + 1 : 0;
  if (pos < stop) {
    ForwardSink forward{sink};
    pos = replacer_->scan(text, pos, stop, forward);
  }
  pending_.assign(text.substr(pos));  // fewer than longest bytes
}

void StreamRedactor::Write(std::string_view chunk, RedactSink& sink) {
  if (!replacer_) {
    if (!chunk.empty()) sink.Plain(chunk);
    return;
  }
  if (pending_.empty()) {
    decide(chunk, 0, sink);
    return;
  }
  size_t lookahead = replacer_->Longest() - 1;
  // Too short to give the last held-back byte its full lookahead, so both parts are joined and
  // decided again.
  if (chunk.size() < lookahead) {
    seam_.assign(pending_).append(chunk);
    decide(seam_, 0, sink);
    return;
  }
  // Decide the held-back bytes with just enough of the chunk after them, then go on in the
  // chunk itself, from where the last replaced secret ended: the chunk is never copied.
  seam_.assign(pending_).append(chunk.substr(0, lookahead));
  ForwardSink forward{sink};
  size_t end = replacer_->scan(seam_, 0, pending_.size(), forward);
  // Cannot underflow, as scan returns at least its stop. With "abc" pending and "defghxyz"
  // arriving, the secret "abcdefgh" gives end 8, so the chunk resumes at 5.
  size_t into = end - pending_.size();
  pending_.clear();
  decide(chunk, into, sink);
}

void StreamRedactor::Finish(RedactSink& sink) {
  // Also covers a null replacer_, with which nothing is ever held back.
  if (pending_.empty()) return;
  ForwardSink forward{sink};
  replacer_->scan(pending_, 0, pending_.size(), forward);
  pending_.clear();
}

}  // namespace tidewell::audit
