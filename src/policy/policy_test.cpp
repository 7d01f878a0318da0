/*
 * Checks Parse, Summary and the name lookups from the outside, by feeding small agent.md texts
 * through them. Faulty texts are compared with the complete error message, line number included,
 * and good ones with the fields or the Summary of the resulting Policy. withBlock puts directives
 * at a fixed place in the text, and parsed unwraps the result for tests that expect success. Most
 * cases sit in tables whose loops trace the input, so that a failure shows which one it was.
 */
#include "policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tidewell::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// agent.md text with the given policy block body (each line gets its line feed).
std::string withBlock(const std::string& body) {
  return "# Agent\n\n```policy\n" + body + "```\n\nMore text.\n";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with the default policy instead of reading a value that is not there.
Policy parsed(const std::string& markdown) {
  Result<Policy> p = Parse(markdown);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Default();
}

struct MessageCase {
  std::string markdown;
  std::string message;
};

// Covers each stage that can fail: finding the block, splitting a line, refusing duplicates and
// reading a value. A closing fence must carry no text and use the opening character, so "``` not a
// close" and "```" after "~~~policy" leave the block open. The FOO case shows that unknown keys
// are checked for duplicates regardless of case, and that the blank line between them is counted:
// 4, 5, 6.
TEST(PolicyParseTest, FaultyBlocksNameTheLineOfAgentMd) {
  // The block body starts on line 4 of withBlock's text.
  const MessageCase kCases[] = {
      {"```policy\nA=1\n```\n\n~~~ policy\nB=2\n~~~\n",
       "agent.md: multiple policy blocks (lines 1 and 5); keep only one"},
      {"intro\n```policy\nA=1\n", "agent.md line 2: unterminated policy block"},
      {"```policy\nA=1\n``` not a close\n", "agent.md line 1: unterminated policy block"},
      {"~~~policy\nA=1\n```\n", "agent.md line 1: unterminated policy block"},
      {withBlock("# comment\nnot a directive\n"),
       "agent.md line 5: expected KEY=VALUE in policy block"},
      {withBlock("FOO=1\n\nfoo=2\n"), "agent.md line 6: duplicate directive FOO (first on line 4)"},
      {withBlock("allow_delete=true\nALLOW_DELETE=false\n"),
       "agent.md line 5: duplicate directive ALLOW_DELETE (first on line 4)"},
      {withBlock("EXECUTION_MODE=Bogus\n"),
       "agent.md line 4: invalid EXECUTION_MODE \"Bogus\" (want guarded, privileged or "
       "unrestricted)"},
      {withBlock("BACKUP_BEFORE_SYSTEM_EDIT=y\n"),
       "agent.md line 4: BACKUP_BEFORE_SYSTEM_EDIT: invalid boolean \"y\""},
      {withBlock("allow_network=\n"), "agent.md line 4: ALLOW_NETWORK: invalid boolean \"\""},
      {withBlock("DEFAULT_COMMAND_TIMEOUT=0\n"),
       "agent.md line 4: DEFAULT_COMMAND_TIMEOUT must be a positive number of seconds, got \"0\""},
      {withBlock("DEFAULT_COMMAND_TIMEOUT=1.5\n"),
       "agent.md line 4: DEFAULT_COMMAND_TIMEOUT must be a positive number of seconds, got "
       "\"1.5\""},
      {withBlock("DEFAULT_COMMAND_TIMEOUT=9999999999\n"),  // would overflow the duration
       "agent.md line 4: DEFAULT_COMMAND_TIMEOUT must be a positive number of seconds, got "
       "\"9999999999\""},
      {withBlock("MAX_STEPS=0\n"),
       "agent.md line 4: MAX_STEPS must be between 1 and 1000, got \"0\""},
      {withBlock("MAX_STEPS=1001\n"),
       "agent.md line 4: MAX_STEPS must be between 1 and 1000, got \"1001\""},
      {withBlock("MAX_DOWNLOAD_SIZE=0\n"),
       "agent.md line 4: MAX_DOWNLOAD_SIZE must be a positive size in bytes (suffixes K, M, G "
       "allowed), got \"0\""},
      {withBlock("MAX_DOWNLOAD_SIZE=-5K\n"),
       "agent.md line 4: MAX_DOWNLOAD_SIZE must be a positive size in bytes (suffixes K, M, G "
       "allowed), got \"-5K\""},
  };
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.markdown);
    Result<Policy> p = Parse(c.markdown);
    // Stops the whole test, since the checks below need an error to read.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.message);
    // A faulty agent.md must stay distinguishable from an action that the policy denies.
    EXPECT_FALSE(p.error().Is(ErrorKind::PolicyDenied));
  }
}

// Each value fails for its own reason: a space before the suffix, a fraction, a suffix not in the
// table, no number at all, trailing text, a product beyond 64 bits and a double sign. The message
// must quote the value as written, although parseSize works on an upper-cased copy.
TEST(PolicyParseTest, RejectsSizesThatAreNotWholeByteCounts) {
  for (const char* value : {"10 MB", "1.5G", "10T", "K", "12x", "9999999999G", "+-5"}) {
    SCOPED_TRACE(value);
    Result<Policy> p = Parse(withBlock(std::string("MAX_DOWNLOAD_SIZE=") + value + "\n"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(),
              std::string("agent.md line 4: MAX_DOWNLOAD_SIZE must be a positive size in bytes "
                          "(suffixes K, M, G allowed), got \"") +
                  value + "\"");
  }
}

// "+3kb" is 3 times 1024, or 3072, which covers the plus sign and lower case together. "2g" is
// 2147483648, one more than a 32-bit signed integer holds, so a narrower type on the way would
// show. The blanks around 7M are trimmed with the directive's value.
TEST(PolicyParseTest, SizesTakeBinarySuffixesInAnyCase) {
  struct SizeCase {
    const char* value;
    int64_t bytes;
  };
  const SizeCase kCases[] = {
      {"512K", 524288}, {"10MiB", 10 * 1048576}, {"2g", 2147483648},    {"100", 100},
      {"+3kb", 3072},   {"1GIB", 1073741824},    {" 7M ", 7 * 1048576},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parsed(withBlock(std::string("MAX_DOWNLOAD_SIZE=") + c.value + "\n")).maxDownloadSize,
              c.bytes);
  }
}

// None of these texts holds a policy block: the fence has another info word, is indented by four
// spaces or a tab, or lies inside a longer fence, where "```" is too short to close "````". In the
// tab case the last "```" opens a fence of its own that never closes, which is allowed because it
// is not a policy fence.
TEST(PolicyParseTest, NoBlockGivesTheDefaults) {
  for (const char* md :
       {"", "# Agent\nplain text\n", "```sh\nEXECUTION_MODE=privileged\n```\n",
        "    ```policy\n    EXECUTION_MODE=privileged\n    ```\n",
        "\t```policy\nMAX_STEPS=5\n```\n", "```policyfile\nMAX_STEPS=5\n```\n",
        "````\n```policy\nMAX_STEPS=5\n```\n````\n", "```sh\nunclosed non-policy fence\n"}) {
    SCOPED_TRACE(md);
    Policy p = parsed(md);
    // Tells a missing block from an empty one, which would give the same mode and step limit.
    EXPECT_FALSE(p.declared);
    EXPECT_EQ(p.maxSteps, 40);
    EXPECT_EQ(p.mode, Mode::Guarded);
  }
}

// Pins the whole text, so a changed default, a reordered line or a renamed directive fails here.
// There is no TASK_ORDER line because the order is empty, and the download size is 2^30 bytes.
TEST(PolicyParseTest, DefaultSummary) {
  EXPECT_EQ(Default().Summary(),
            "EXECUTION_MODE=guarded\n"
            "ALLOW_NETWORK=false\n"
            "ALLOW_WEB_RESEARCH=false\n"
            "ALLOW_DOWNLOADS=false\n"
            "ALLOW_PACKAGE_INSTALL=false\n"
            "ALLOW_SERVICE_RESTART=false\n"
            "ALLOW_OUTSIDE_PROJECT_READ=false\n"
            "ALLOW_OUTSIDE_PROJECT_WRITE=false\n"
            "ALLOW_DELETE=false\n"
            "ALLOW_REBOOT=false\n"
            "ALLOW_SELF_TOOL_CREATION=false\n"
            "BACKUP_BEFORE_SYSTEM_EDIT=true\n"
            "DEFAULT_COMMAND_TIMEOUT=60\n"
            "MAX_STEPS=40\n"
            "MAX_DOWNLOAD_SIZE=1073741824\n"
            "# no policy block found in agent.md: defaults applied\n");
}

// Also covers the loosest accepted fences: three spaces of indent, an info string in any case with
// further words, a longer closing fence, and Windows line ends with blanks before the carriage
// return.
TEST(PolicyParseTest, EmptyOrCommentOnlyBlockIsDeclaredWithDefaults) {
  for (const char* md : {"```policy\n```\n", "```policy\n# only a comment\n\n   \n```\n",
                         "   ```Policy strict\n```\n", "~~~~ POLICY\n~~~~~\n",
                         "```policy\r\n# windows line ends\r\n```  \t\r\n"}) {
    SCOPED_TRACE(md);
    Policy p = parsed(md);
    EXPECT_TRUE(p.declared);
    // The expected text is the default Summary cut off before its closing remark, which appears
    // only when no block was declared.
    EXPECT_EQ(p.Summary(),
              Default().Summary().substr(0, Default().Summary().find("# no policy block")));
  }
}

// Blanks around key and value are dropped and the mode name matches in any case. MAX_STEPS=1000 is
// the highest value allowed. ALLOW_REBOOT is not mentioned in the block and so must stay false,
// just like ALLOW_DELETE, which is switched off explicitly.
TEST(PolicyParseTest, DirectivesSetTheEffectiveValues) {
  Policy p =
      parsed(withBlock(" execution_mode = Privileged\n"
                       "ALLOW_NETWORK=yes\n"
                       "ALLOW_DOWNLOADS=ON\n"
                       "ALLOW_DELETE=off\n"
                       "BACKUP_BEFORE_SYSTEM_EDIT=0\n"
                       "DEFAULT_COMMAND_TIMEOUT=+30\n"
                       "MAX_STEPS=1000\n"
                       "MAX_DOWNLOAD_SIZE=512K\n"
                       "TASK_ORDER= a.md, ,b.md ,\n"
                       "FOO=1\n"
                       "=true\n"
                       "ZED=a=b\n"));
  EXPECT_TRUE(p.declared);
  EXPECT_EQ(p.mode, Mode::Privileged);
  EXPECT_TRUE(p.Allows(Capability::AllowNetwork));
  EXPECT_TRUE(p.Allows(Capability::AllowDownloads));
  EXPECT_FALSE(p.Allows(Capability::AllowDelete));
  EXPECT_FALSE(p.Allows(Capability::AllowReboot));
  EXPECT_FALSE(p.backupBeforeSystemEdit);
  EXPECT_EQ(p.defaultCommandTimeout, std::chrono::seconds(30));
  EXPECT_EQ(p.maxSteps, 1000);
  EXPECT_EQ(p.maxDownloadSize, 524288);
  EXPECT_THAT(p.taskOrder, ElementsAre("a.md", "b.md"));
  // "=true" has an empty key, which is recorded like any other unknown one and sorts first.
  // Unknown keys do not appear in the Summary below.
  EXPECT_THAT(p.unknown, ElementsAre("", "FOO", "ZED"));
  EXPECT_EQ(p.Summary(),
            "EXECUTION_MODE=privileged\n"
            "ALLOW_NETWORK=true\n"
            "ALLOW_WEB_RESEARCH=false\n"
            "ALLOW_DOWNLOADS=true\n"
            "ALLOW_PACKAGE_INSTALL=false\n"
            "ALLOW_SERVICE_RESTART=false\n"
            "ALLOW_OUTSIDE_PROJECT_READ=false\n"
            "ALLOW_OUTSIDE_PROJECT_WRITE=false\n"
            "ALLOW_DELETE=false\n"
            "ALLOW_REBOOT=false\n"
            "ALLOW_SELF_TOOL_CREATION=false\n"
            "BACKUP_BEFORE_SYSTEM_EDIT=false\n"
            "DEFAULT_COMMAND_TIMEOUT=30\n"
            "MAX_STEPS=1000\n"
            "MAX_DOWNLOAD_SIZE=524288\n"
            "TASK_ORDER=a.md,b.md\n");
}

TEST(PolicyParseTest, ValueKeepsEverythingAfterTheFirstEqualsSign) {
  EXPECT_THAT(parsed(withBlock("TASK_ORDER=a=b.md\n")).taskOrder, ElementsAre("a=b.md"));
}

// The directive after the closing fence must not be read; if it were, Parse would fail with a
// duplicate MAX_STEPS rather than return 9.
TEST(PolicyParseTest, OnlyTheBlockBodyIsRead) {
  // Indented body lines keep their place; a closing fence may be longer and indented by three.
  Policy p = parsed(
      "text\n"
      "~~~ policy\n"
      "    MAX_STEPS=7\n"
      "   ~~~~  \n"
      "MAX_STEPS=9\n");
  EXPECT_EQ(p.maxSteps, 7);
  EXPECT_THAT(p.unknown, IsEmpty());
}

// The round trip alone would still pass if two entries of the name table were swapped, because
// both lookups go through the same index. The written-out list below is what ties each name to its
// place.
TEST(PolicyParseTest, ModeNamesAndCapabilityNames) {
  EXPECT_EQ(ModeName(Mode::Guarded), "guarded");
  EXPECT_EQ(ModeName(Mode::Privileged), "privileged");
  EXPECT_EQ(ModeName(Mode::Unrestricted), "unrestricted");
  std::vector<std::string> names;
  for (Capability c : AllCapabilities) {
    names.emplace_back(CapabilityName(c));
    EXPECT_EQ(CapabilityFromName(CapabilityName(c)), c);
  }
  EXPECT_THAT(names, ElementsAre("ALLOW_NETWORK", "ALLOW_WEB_RESEARCH", "ALLOW_DOWNLOADS",
                                 "ALLOW_PACKAGE_INSTALL", "ALLOW_SERVICE_RESTART",
                                 "ALLOW_OUTSIDE_PROJECT_READ", "ALLOW_OUTSIDE_PROJECT_WRITE",
                                 "ALLOW_DELETE", "ALLOW_REBOOT", "ALLOW_SELF_TOOL_CREATION"));
  // The lookup itself is case-sensitive; lower-case directives work in a block only because Parse
  // upper-cases the key first.
  EXPECT_EQ(CapabilityFromName("allow_delete"), std::nullopt);
  EXPECT_EQ(CapabilityFromName("ALLOW_EVERYTHING"), std::nullopt);
}

}  // namespace
}  // namespace tidewell::policy
