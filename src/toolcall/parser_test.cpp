/*
 * Runs Parse on whole replies and compares the calls, their numbering and the error text. Most
 * inputs sit in one table, where an entry expects either a list of calls or a message, and a
 * single loop checks them. Replies that must count as final answers have a loop of their own, and
 * the last test pins how neighbouring fences are split.
 */
#include "toolcall/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell::toolcall {
namespace {

using ::testing::StartsWith;

// One reply and its expected outcome. A non-empty error takes precedence: the loop then requires
// an empty call list and does not look at calls.
struct ParseCase {
  const char* what;
  std::string content;
  std::vector<Call> calls;  // expected when error is empty
  const char* error = "";   // the expected message (prefix when it ends in "...")
};

// Used both as a valid call in several wrappings and, among the final answers, as text that must
// not be taken for a call.
const std::string kStat = R"({"tool": "stat", "arguments": {"path": "/etc/hosts"}})";
// The space after the colon is part of the expectation: arguments are cut out of the reply, not
// printed again from a parsed tree.
const Call kStatCall{.id = "text-1", .name = "stat", .arguments = R"({"path": "/etc/hosts"})"};

// Builds an expected call whose id follows the numbering of Parse, so call(3, "c", "{}") has the
// id "text-3".
Call call(int n, const char* name, const char* args) {
  return {.id = "text-" + std::to_string(n), .name = name, .arguments = args};
}

// The table copies kStat and kStatCall, so both must stay defined above it: objects in one file
// are initialized in order of definition. Call ids count calls, while the number in an error
// counts candidates. A list of two calls followed by a block with one therefore yields text-1 to
// text-3, yet a fault in that second block would be reported as tool call 2.
const ParseCase kFoundCases[] = {
    {"fenced tool block", "I will look.\n```tool\n" + kStat + "\n```\nthen decide", {kStatCall}},
    {"fence without a word", "```\n" + kStat + "\n```", {kStatCall}},
    {"json fence holding a call", "```json\n" + kStat + "\n```", {kStatCall}},
    {"tool_call fence, spaces after the word, CRLF before the closing fence",
     "```tool_call  \n" + kStat + "\r\n```",
     {kStatCall}},
    {"tagged call", "<tool_call>\n  " + kStat + "\n</tool_call>", {kStatCall}},
    {"blocks in other languages before the call are passed over whole",
     "Check:\n```bash\ncat /etc/hosts\n```\nand\n```yaml\na: 1\n```\n```tool\n" + kStat + "\n```",
     {kStatCall}},
    {"bare object is the whole reply", "\n  " + kStat + "\n", {kStatCall}},
    {"list, then a second block continues numbering",
     R"(```tool
[{"tool": "a", "arguments": {}}, {"tool": "b", "arguments": {"x": [1, 2]}}]
```
and
```tool
{"tool": "c"}
```)",
     {call(1, "a", "{}"), call(2, "b", R"({"x": [1, 2]})"), call(3, "c", "{}")}},
    {"tagged calls come first",
     "```tool\n{\"tool\": \"late\"}\n```\n<tool_call>{\"tool\": \"early\"}</tool_call>",
     {call(1, "early", "{}"), call(2, "late", "{}")}},
    {"arguments as a string holding an object",
     R"(```tool
{"tool": "x", "arguments": " {\"a\": 1} "}
```)",
     {call(1, "x", R"({"a": 1})")}},
    {"null arguments",
     R"(<tool_call>{"tool":"x","arguments":null}</tool_call>)",
     {call(1, "x", "{}")}},
    {"name instead of tool",
     R"(<tool_call>{"name":"x","arguments":{}}</tool_call>)",
     {call(1, "x", "{}")}},
    {"tool wins over name, empty tool falls back",
     R"(<tool_call>[{"tool":"t","name":"n"},{"tool":"","name":"n"}]</tool_call>)",
     {call(1, "t", "{}"), call(2, "n", "{}")}},
    {"escaped keys and other keys",
     R"(<tool_call>{"\u0074ool":"x","id":7,"arguments":{"k":"}\"]"}}</tool_call>)",
     {call(1, "x", R"({"k":"}\"]"})")}},
    {"arguments kept byte for byte",
     "<tool_call>{\"tool\":\"x\",\"arguments\":{ \"b\" : 1.50,\n\"a\":\"\\u00e9\" }}</tool_call>",
     {call(1, "x", "{ \"b\" : 1.50,\n\"a\":\"\\u00e9\" }")}},
    {"malformed tagged candidate",
     "<tool_call>hello</tool_call>",
     {},
     "tool call 1 is malformed: invalid JSON: ..."},
    {"invalid JSON in a tool fence",
     "```tool\n{\"tool\": \"x\",}\n```",
     {},
     "tool call 1 is malformed: invalid JSON: ..."},
    {"empty list", "```tool\n[]\n```", {}, "tool call 1 is malformed: empty list"},
    {"neither tool nor name",
     R"(<tool_call>{"arguments":{}}</tool_call>)",
     {},
     R"(tool call 1 is malformed: missing "tool" name)"},
    {"null call",
     "<tool_call>null</tool_call>",
     {},
     R"(tool call 1 is malformed: missing "tool" name)"},
    {"number arguments",
     R"(<tool_call>{"tool":"x","arguments":5}</tool_call>)",
     {},
     "tool call 1 is malformed: tool x: arguments must be a JSON object"},
    {"list arguments",
     R"(<tool_call>{"tool":"x","arguments":[1]}</tool_call>)",
     {},
     "tool call 1 is malformed: tool x: arguments must be a JSON object"},
    {"string arguments without an object",
     R"(<tool_call>{"tool":"x","arguments":"path=/etc"}</tool_call>)",
     {},
     "tool call 1 is malformed: tool x: arguments must be a JSON object"},
    {"string arguments holding broken JSON",
     R"(<tool_call>{"tool":"x","arguments":"{\"a\":"}</tool_call>)",
     {},
     "tool call 1 is malformed: tool x: arguments must be a JSON object"},
    {"tool name of the wrong type",
     R"(<tool_call>{"tool":5}</tool_call>)",
     {},
     R"(tool call 1 is malformed: invalid JSON: "tool" must be a string, got number)"},
    {"list element of the wrong type",
     R"(<tool_call>[{"tool":"a"}, 3]</tool_call>)",
     {},
     "tool call 1 is malformed: invalid JSON: expected a call object, got number"},
    {"one bad block voids the good ones",
     "<tool_call>{\"tool\":\"a\"}</tool_call>\n```tool\n{\"tool\":\"b\",\"arguments\":1}\n```",
     {},
     "tool call 2 is malformed: tool b: arguments must be a JSON object"},
};

TEST(ParseTest, FindsCallsAndReportsMalformedOnes) {
  for (const ParseCase& c : kFoundCases) {
    SCOPED_TRACE(c.what);
    Parsed parsed = Parse(c.content);
    EXPECT_TRUE(parsed.found);
    std::string want = c.error;
    if (want.empty()) {
      // The message is streamed only when the expectation fails, which is when error holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(parsed.error.has_value()) << parsed.error->Message();
      EXPECT_EQ(parsed.calls, c.calls);
      continue;
    }
    // ASSERT and not EXPECT, because the lines below dereference error. A failure here ends the
    // whole test, and later table entries do not run.
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_TRUE(parsed.calls.empty());
    if (want.ends_with("...")) {
      // Cuts the three dots, so "invalid JSON: ..." is compared up to and including the space
      // after the colon. The rest of the message comes from the JSON parser and is left open.
      EXPECT_THAT(parsed.error->Message(), StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(parsed.error->Message(), want);
    }
  }
}

TEST(ParseTest, FinalAnswersHoldNoCall) {
  // Each entry misses one condition for a candidate. The bare call after prose ends in "}" but
  // does not start with "{", and the python block is skipped for its language word although its
  // body looks like a call.
  const std::string kAnswers[] = {
      "",
      "All done.\nTASK_STATUS: DONE",
      "```json\n{\"a\": 1, \"name\": \"x\"}\n```",  // ordinary JSON: no "arguments"
      "```bash\nls -la\n```",
      "Here is the call: " + kStat,  // prose around a bare object
      "```python\n" + kStat + "\n```",
      "```tool " + kStat + "```",  // no line break after the word
      "<tool_call>" + kStat,       // never closed
  };
  for (const std::string& answer : kAnswers) {
    SCOPED_TRACE(answer);
    Parsed parsed = Parse(answer);
    EXPECT_FALSE(parsed.found);
    EXPECT_TRUE(parsed.calls.empty());
    EXPECT_FALSE(parsed.error.has_value());
  }
}

TEST(ParseTest, ClosingFenceIsTheNearestOne) {
  // Two blocks back to back must not merge into one body.
  Parsed parsed = Parse("```tool\n{\"tool\":\"a\"}\n```\n```tool\n{\"tool\":\"b\"}\n```");
  ASSERT_FALSE(parsed.error.has_value()) << parsed.error->Message();
  // The body match is the shortest one and the search resumes after the closing fence, so the
  // second "```tool" opens a new block. A greedy match would give one body holding both objects
  // and the fences between them.
  EXPECT_EQ(parsed.calls, (std::vector<Call>{call(1, "a", "{}"), call(2, "b", "{}")}));
}

}  // namespace
}  // namespace tidewell::toolcall
