/*
 * Checks the prompt text, the section check, the chunking and the request chain without a model
 * server. Replies are pushed into a fake client before Compress runs, and the requests it received
 * are read back from client.requests afterwards. summaryWithout builds the replies from
 * RequiredSections, so the sections left out decide whether a reply is accepted.
 */
#include "ctxmgr/compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "llm/testing/fake_client.h"

namespace tidewell::ctxmgr {
namespace {

using llm::testing::FakeClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A summary with every section but the named ones, as headings.
std::string summaryWithout(std::vector<std::string_view> left, std::string_view note = "x") {
  // With nothing left out this is a complete summary; a distinct note makes one reply tellable
  // from another.
  std::string s;
  for (std::string_view name : RequiredSections) {
    if (std::find(left.begin(), left.end(), name) != left.end()) continue;
    s += fmt::format("## {}\n- {}\n", name, note);
  }
  return s;
}

TEST(CompressorTest, PromptEndsWithTheSectionHeadingsInOrder) {
  const std::string& p = CompressionPrompt();
  EXPECT_THAT(p, ::testing::StartsWith("You compress the historical execution context of a system "
                                       "administration agent.\n\nMerge the PREVIOUS SUMMARY, "));
  EXPECT_THAT(p, HasSubstr("bullet points (use \"- none\" when empty):\n## OBJECTIVE\n"
                           "## CURRENT_STATE\n"));
  // Fails if a line break follows the last heading.
  EXPECT_THAT(p, ::testing::EndsWith("## SERVICES\n## LESSONS_LEARNED"));
}

TEST(CompressorTest, MissingSectionsAcceptsHeadingsAndLabelsInAnyCase) {
  EXPECT_TRUE(MissingSections(summaryWithout({})).empty());
  std::string s = summaryWithout({"HOSTS", "ERRORS", "SERVICES"});
  s += "errors: none\n# hosts\n";  // a plain label and a first-level heading count too
  // HOSTS and ERRORS count again through the two lower-case lines just added, which leaves only
  // SERVICES.
  EXPECT_THAT(MissingSections(s), ElementsAre("SERVICES"));
  EXPECT_EQ(MissingSections("").size(), RequiredSections.size());
}

TEST(CompressorTest, ChunkTextPacksLinesAndCutsOverlongOnes) {
  struct Case {
    std::string text;
    int tokens;  // limit: tokens * 3 bytes
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 2, {}},
      {" \n\t\n", 2, {}},
      {"ab\ncd\n", 2, {"ab\ncd\n"}},          // 6 bytes fit in 6
      {"ab\ncd\nef", 2, {"ab\ncd\n", "ef"}},  // the third line does not fit
      {"a\n0123456789abc\nb", 2, {"a\n", "012345", "6789ab", "c\nb"}},  // remainder is a line
      {"012345", 2, {"012345"}},
  };
  for (const Case& c : cases) EXPECT_EQ(chunkText(c.text, c.tokens), c.want) << c.text;
}

TEST(CompressorTest, LongTranscriptGoesInBoundedRequestsEachCarryingTheSummarySoFar) {
  FakeClient client;
  std::string transcript;
  // An entry is 7 + 41 = 48 bytes, so 420 of them make 20160 bytes, which at 3000 bytes per chunk
  // needs 7 chunks.
  for (int i = 0; i < 420; ++i)
    transcript += fmt::format("[user]\nline {:04} {}\n", i, std::string(30, 'x'));
  ASSERT_GE(transcript.size(), 20000u);
  // Cut with 1000 although the compressor below is given 10: Compress raises the smaller value to
  // 1000, and the number of replies pushed must match the number of requests.
  size_t n = chunkText(transcript, 1000).size();
  ASSERT_GE(n, 7u);
  // Reply i carries the note "s" and i, so the request after it shows which summary it was given.
  for (size_t i = 0; i < n; ++i)
    client.Push(FakeClient::Answer(summaryWithout({}, fmt::format("s{}", i))));
  Compressor c{.client = client, .chunkTokens = 10, .maxOutputTokens = 1500};  // 1000 at least
  Result<std::string> got =
      c.Compress(Context::Background(), "  old summary \n", "J1\n", transcript);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Only the last reply is the result; the earlier ones live on just through the requests that
  // carried them.
  EXPECT_EQ(*got, text::TrimSpace(summaryWithout({}, fmt::format("s{}", n - 1))));
  ASSERT_EQ(client.requests.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const llm::ChatRequest& r = client.requests[i];
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, "system");
    EXPECT_EQ(r.messages[0].content, CompressionPrompt());
    EXPECT_TRUE(r.tools.empty());
    EXPECT_EQ(r.maxTokens, 1500);
    EXPECT_EQ(r.temperature, 0.2);
    const std::string& user = r.messages[1].content;
    // The first request shows the caller's summary with its outer white space trimmed; the later
    // ones show the reply just before them.
    std::string previous =
        i == 0 ? "old summary"
               : std::string(text::TrimSpace(summaryWithout({}, fmt::format("s{}", i - 1))));
    EXPECT_THAT(user, ::testing::StartsWith("PREVIOUS SUMMARY:\n" + previous + "\n\n"));
    EXPECT_THAT(user, HasSubstr(fmt::format("TRANSCRIPT (part {} of {}):\n", i + 1, n)));
    // The chunk itself stays within 1000 tokens of 3 bytes.
    size_t at = user.find(fmt::format("TRANSCRIPT (part {} of {}):\n", i + 1, n));
    // The 40 bytes leave room for what surrounds the chunk: the "TRANSCRIPT (part 1 of 7):" line
    // and the closing line break take 27.
    EXPECT_LE(user.size() - at, 3000u + 40u);
    if (i + 1 < n) {
      EXPECT_THAT(user, Not(HasSubstr("JOURNAL:")));
    } else {
      // "J1\n" keeps its own line break and the format adds two, hence three in a row.
      EXPECT_THAT(user, HasSubstr("\n\nJOURNAL:\nJ1\n\n\nTRANSCRIPT"));
    }
  }
}

TEST(CompressorTest, EmptyInputsAreSentAsNone) {
  FakeClient client;
  // One reply is enough, because a blank transcript still makes exactly one request.
  client.Push(FakeClient::Answer(summaryWithout({})));
  Compressor c{.client = client, .chunkTokens = 1000, .maxOutputTokens = 1024};
  ASSERT_TRUE(c.Compress(Context::Background(), "", " ", "").ok());
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].messages[1].content,
            "PREVIOUS SUMMARY:\n(none)\n\nJOURNAL:\n(none)\n\nTRANSCRIPT (part 1 of 1):\n(none)\n");
}

TEST(CompressorTest, FailuresNameTheirCause) {
  struct Case {
    Result<llm::ChatResponse> reply;
    std::string want;
  };
  // All sections are present, so this reply gets through the section check and fails on the finish
  // reason alone.
  llm::ChatResponse truncated = FakeClient::Answer(summaryWithout({}));
  truncated.finishReason = "length";
  std::vector<Case> cases;
  // Three missing sections are just within maxMissingSections; an empty want means success.
  cases.push_back({FakeClient::Answer(summaryWithout({"HOSTS", "ERRORS", "SERVICES"})), ""});
  // The fourth missing section goes over the limit. The message names them in the order of
  // RequiredSections, not in the order given here.
  cases.push_back({FakeClient::Answer(summaryWithout({"HOSTS", "ERRORS", "SERVICES", "OBJECTIVE"})),
                   "compression output rejected: missing sections OBJECTIVE, ERRORS, HOSTS, "
                   "SERVICES"});
  cases.push_back({truncated, "compression output truncated by the server (finish_reason=length)"});
  cases.push_back(
      {FakeClient::HTTP(500, "boom"), "compression request 1/1 failed: server said 500"});
  for (Case& c : cases) {
    // A fresh client for each case, so no reply or request carries over from the one before.
    FakeClient client;
    client.Push(std::move(c.reply));
    Compressor comp{.client = client, .chunkTokens = 1000, .maxOutputTokens = 1024};
    Result<std::string> got = comp.Compress(Context::Background(), "", "", "some text");
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tidewell::ctxmgr
