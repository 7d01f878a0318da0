#include "audit/replacer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tidewell::audit
