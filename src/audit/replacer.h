#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
// times the few candidates per hit, never one pass over the text per secret. When every secret
// begins with the same byte (a single key, the common case), memchr skips to the candidates.
class Replacer {
 public:
  // Secrets shorter than minSecret bytes must be filtered out by the caller.
  static constexpr size_t minSecret = 4;

  explicit Replacer(std::vector<SecretPair> pairs);

  // The text with every occurrence of a secret replaced.
  std::string Replace(std::string_view text) const;

  // The length in bytes of the longest secret (0 without secrets). A stream redactor holds back
  // one byte less than this between chunks.
  size_t Longest() const { return longest_; }

  // The span [first, last) covered by the occurrences of secrets in text that begin before cut
  // and end after it (a cut that would show part of a secret), or {cut, cut} when there is none.
  // Only the longest secret's length around cut is examined.
  std::pair<size_t, size_t> Straddling(std::string_view text, size_t cut) const;

 private:
  friend class StreamRedactor;

  // Emits text[pos, end) with secrets replaced and returns end: the first position at or after
  // min(stop, text.size()) that no replaced secret covers (a secret that starts before stop is
  // replaced whole). Only positions before stop are tested, each against the whole of every
  // secret that fits before the end of text; the caller makes sure every secret fits at every
  // tested position unless text is the end of the stream. Sink has Plain(std::string_view) and
  // Masked(const SecretPair&).
  template <class Sink>
  size_t scan(std::string_view text, size_t pos, size_t stop, Sink& sink) const;

  static uint16_t prefixOf(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                 static_cast<unsigned char>(p[1]));
  }
  static uint32_t keyOf(const char* p) {
    return static_cast<uint32_t>(prefixOf(p)) << 16 | prefixOf(p + 2);
  }
  bool mayStart(uint16_t prefix) const { return (prefixBits_[prefix >> 6] >> (prefix & 63)) & 1u; }
  // scan, with memchr skipping to the shared first byte of the secrets when skipToFirst.
  template <bool skipToFirst, class Sink>
  size_t scanWith(std::string_view text, size_t pos, size_t stop, Sink& sink) const;
  // The index of the earliest registered secret found at text[pos], or -1. Needs minSecret
  // bytes from pos on.
  int matchAt(std::string_view text, size_t pos) const;

  std::vector<SecretPair> pairs_;
  std::array<uint64_t, 65536 / 64> prefixBits_{};
  // The secrets by their first four bytes: indices in pairs_, in registration order.
  std::unordered_map<uint32_t, std::vector<uint32_t>> candidates_;
  size_t longest_ = 0;
  int onlyFirst_ = -1;  // the first byte of every secret when they all share it, else -1
};

// Receives a redacted stream piece by piece, in stream order.
class RedactSink {
 public:
  virtual ~RedactSink() = default;
  // Bytes of the stream that are not part of a secret, unchanged.
  virtual void Plain(std::string_view bytes) = 0;
  // The replacement of one secret that took secretBytes bytes of the stream.
  virtual void Masked(std::string_view mask, size_t secretBytes) = 0;
};

// Redacts a stream that arrives in chunks of any size exactly as Replace redacts the whole
// stream at once, so a secret split across chunks is still replaced. Between chunks it holds
// back at most Longest() - 1 bytes (a possible start of a secret), so its memory is bounded by
// the longest secret whatever the stream's length; Finish releases them at the end. One writer
// at a time; the replacer is shared and immutable.
class StreamRedactor {
 public:
  explicit StreamRedactor(std::shared_ptr<const Replacer> replacer);

  // Redacts the next chunk: passes to sink every piece of the stream that is decided, keeps the
  // rest. Never fails.
  void Write(std::string_view chunk, RedactSink& sink);
  // Ends the stream: passes the held-back bytes, redacted, to sink. Write may not follow.
  void Finish(RedactSink& sink);
  // Bytes received but not yet passed on.
  size_t Pending() const { return pending_.size(); }

 private:
  // Redacts text as far as it is decided, from pos on, and keeps the undecided rest.
  void decide(std::string_view text, size_t pos, RedactSink& sink);

  std::shared_ptr<const Replacer> replacer_;
  std::string pending_;  // the undecided end of the stream so far
  std::string seam_;     // pending_ and the start of the next chunk
};

}  // namespace tidewell::audit
