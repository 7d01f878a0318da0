#include "audit/replacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tidewell::audit {
namespace {

// The rule spelled out directly: at each position, from the left, the first registered secret
// that matches there is replaced and the scan continues after it.
std::string referenceReplace(const std::vector<SecretPair>& pairs, const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const SecretPair* hit = nullptr;
    for (const SecretPair& p : pairs) {
      if (text.compare(pos, p.secret.size(), p.secret) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out += text[pos++];
      continue;
    }
    out += hit->masked;
    pos += hit->secret.size();
  }
  return out;
}

struct ReplaceCase {
  const char* name;
  std::vector<SecretPair> pairs;
  std::string text;
  std::string want;
};

TEST(ReplacerTest, ReplacesLeftToRightEarliestRegisteredFirst) {
  const ReplaceCase cases[] = {
      {"earliest registered wins over a longer one",
       {{"abcd", "1"}, {"abcdef", "2"}},
       "xabcdefx",
       "x1efx"},
      {"longer one registered first wins", {{"abcdef", "2"}, {"abcd", "1"}}, "xabcdefx", "x2x"},
      {"leftmost match wins over earlier registration",
       {{"bcde", "2"}, {"abcd", "1"}},
       "abcde",
       "1e"},
      {"matches do not overlap", {{"abab", "X"}}, "ababab", "Xab"},
      {"adjacent matches", {{"abcd", "X"}}, "abcdabcd", "XX"},
      {"match after a false start", {{"abcd", "X"}}, "abcabcd", "abcX"},
      {"prefix at the end is kept", {{"abcd", "X"}}, "zzabc", "zzabc"},
      {"secret registered twice keeps its first mask", {{"abcd", "1"}, {"abcd", "2"}}, "abcd", "1"},
      {"empty mask deletes", {{"abcd", ""}}, "xabcdx", "xx"},
      {"non-ASCII bytes",
       {{"p\xc3\xa4ss\xc3\xb6rd", "***"}},
       "pw=p\xc3\xa4ss\xc3\xb6rd!",
       "pw=***!"},
      {"one-byte text", {{"abcd", "X"}}, "a", "a"},
      {"empty text", {{"abcd", "X"}}, "", ""},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replacer(c.pairs).Replace(c.text), c.want);
  }
}

// Random secrets over a three-letter alphabet share prefixes and overlap all the time, which
// exercises every path of the prefix filter against the plain rule.
TEST(ReplacerTest, AgreesWithPlainRuleOnRandomTexts) {
  std::mt19937 rng(20240305);
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<SecretPair> pairs;
    for (unsigned i = 0, n = 1 + rng() % 5; i < n; ++i) {
      pairs.push_back({word(Replacer::minSecret + rng() % 4), "<" + std::to_string(i) + ">"});
    }
    std::string text = word(rng() % 60);
    SCOPED_TRACE("round " + std::to_string(round) + " text " + text);
    ASSERT_EQ(Replacer(pairs).Replace(text), referenceReplace(pairs, text));
  }
}

// Collects what a stream redactor passes on and checks every piece against the stream: plain
// pieces are the stream's bytes unchanged, masked pieces stand for a registered secret with that
// mask, and together they account for every byte of the stream exactly once.
class PieceChecker : public RedactSink {
 public:
  PieceChecker(const std::vector<SecretPair>& pairs, std::string_view stream)
      : pairs_(pairs), stream_(stream) {}

  void Plain(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(stream_.substr(at_, bytes.size()), bytes) << "at " << at_;
    at_ += bytes.size();
    out += bytes;
  }
  void Masked(std::string_view mask, size_t secretBytes) override {
    std::string_view secret = stream_.substr(at_, secretBytes);
    bool registered = false;
    for (const SecretPair& p : pairs_) registered |= p.secret == secret && p.masked == mask;
    EXPECT_TRUE(registered) << "mask " << mask << " for " << secret << " at " << at_;
    at_ += secretBytes;
    out += mask;
  }
  size_t consumed() const { return at_; }

  std::string out;

 private:
  const std::vector<SecretPair>& pairs_;
  std::string_view stream_;
  size_t at_ = 0;
};

// The stream cut at the given offsets (ascending), fed chunk by chunk, then finished.
std::string streamed(const std::vector<SecretPair>& pairs, std::string_view text,
                     const std::vector<size_t>& cuts) {
  auto replacer = std::make_shared<const Replacer>(pairs);
  StreamRedactor redactor(replacer);
  PieceChecker sink(pairs, text);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(text.size());
  for (size_t to : ends) {
    redactor.Write(text.substr(from, to - from), sink);
    from = to;
    EXPECT_LT(redactor.Pending(), std::max<size_t>(replacer->Longest(), 1));
    EXPECT_EQ(sink.consumed() + redactor.Pending(), from);
  }
  redactor.Finish(sink);
  EXPECT_EQ(redactor.Pending(), 0u);
  EXPECT_EQ(sink.consumed(), text.size());
  return sink.out;
}

TEST(ReplacerTest, LongestIsTheLongestSecret) {
  EXPECT_EQ(Replacer({}).Longest(), 0u);
  EXPECT_EQ(Replacer({{"abcd", "1"}, {"abcdefgh", "2"}, {"xyzzy", "3"}}).Longest(), 8u);
}

TEST(ReplacerTest, StraddlingFindsTheSecretsACutWouldSplit) {
  const Replacer r({{"abcdef", "1"}, {"cdefgh", "2"}, {"wxyz", "3"}});
  const std::string text = "..abcdefgh..wxyz";
  using Span = std::pair<size_t, size_t>;
  EXPECT_EQ(r.Straddling(text, 2), Span(2, 2));   // at a secret's start: nothing split
  EXPECT_EQ(r.Straddling(text, 3), Span(2, 8));   // inside abcdef only
  EXPECT_EQ(r.Straddling(text, 5), Span(2, 10));  // inside both overlapping secrets
  EXPECT_EQ(r.Straddling(text, 8), Span(4, 10));  // after abcdef, inside cdefgh
  EXPECT_EQ(r.Straddling(text, 10), Span(10, 10));
  EXPECT_EQ(r.Straddling(text, 13), Span(12, 16));
  EXPECT_EQ(r.Straddling("..wxy", 4), Span(4, 4));  // the text ends before the secret does
  EXPECT_EQ(Replacer({}).Straddling(text, 5), Span(5, 5));
}

// Every cut of a text into two or three chunks, around secrets that overlap, share prefixes and
// touch each other, gives what one Replace of the whole text gives.
TEST(StreamRedactorTest, SecretsSplitAtAnyCutAreStillReplaced) {
  const std::vector<SecretPair> pairs = {
      {"abcdefgh", "<long>"}, {"abcd", "<short>"}, {"cdefghij", "<late>"}, {"hhhh", ""}};
  const std::string text = "xabcdefghabcdabcabcdefhhhhhabcdefghijcdefghij.abcdefg";
  const std::string want = Replacer(pairs).Replace(text);
  for (size_t a = 0; a <= text.size(); ++a) {
    SCOPED_TRACE("cut at " + std::to_string(a));
    ASSERT_EQ(streamed(pairs, text, {a}), want);
    for (size_t b = a; b <= std::min(text.size(), a + 10); ++b) {
      ASSERT_EQ(streamed(pairs, text, {a, b}), want) << "and at " << b;
    }
  }
}

TEST(StreamRedactorTest, AgreesWithReplaceOnRandomStreamsAndChunkings) {
  std::mt19937 rng(20240611);
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<SecretPair> pairs;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i) {
      pairs.push_back({word(Replacer::minSecret + rng() % 9), "<" + std::to_string(i) + ">"});
    }
    std::string text = word(rng() % 300);
    std::vector<size_t> cuts;
    for (size_t at = rng() % 12; at <= text.size(); at += rng() % 12) cuts.push_back(at);
    SCOPED_TRACE("round " + std::to_string(round) + " text " + text);
    ASSERT_EQ(streamed(pairs, text, cuts), Replacer(pairs).Replace(text));
  }
}

TEST(StreamRedactorTest, WithoutSecretsPassesTheStreamOn) {
  for (const std::shared_ptr<const Replacer>& none :
       {std::shared_ptr<const Replacer>(),
        std::make_shared<const Replacer>(std::vector<SecretPair>{})}) {
    StreamRedactor redactor(none);
    PieceChecker sink({}, "abc def");
    redactor.Write("abc", sink);
    redactor.Write("", sink);
    redactor.Write(" def", sink);
    EXPECT_EQ(redactor.Pending(), 0u);
    redactor.Finish(sink);
    EXPECT_EQ(sink.out, "abc def");
  }
}

}  // namespace
}  // namespace tidewell::audit
