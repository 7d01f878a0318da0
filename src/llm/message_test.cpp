/*
 * Pins down the exact text written for messages and tool declarations, and which JSON is decoded
 * or refused with which error. Tables of cases drive the message tests: the encoding table is used
 * once for the bytes and once for the round trip, so a row added there has to satisfy both.
 * SCOPED_TRACE names the row in a failure. In the loops that decode, an ASSERT ends the test at
 * the first row with the wrong outcome, so later rows are not run.
 */
#include "llm/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tidewell::llm {
namespace {

using ::testing::HasSubstr;

// The type is left at its default, "function". The arguments are spelled in compact form, without
// spaces, so that the lenient case that sends them as an object can compare equal to this call.
ToolCall statCall() {
  return ToolCall{.id = "call_1", .function = {.name = "stat", .arguments = R"({"path":"/etc"})"}};
}

// wire is the complete expected text, not a fragment of it. Fields not named in message keep their
// defaults.
struct EncodeCase {
  const char* what;
  Message message;
  const char* wire;
};

// The bytes matter twice: the model server reads them and contexto.mem keeps them.
const EncodeCase kEncodeCases[] = {
    {"user", {.role = "user", .content = "hi"}, R"({"role":"user","content":"hi"})"},
    {"empty content is written", {.role = "assistant"}, R"({"role":"assistant","content":""})"},
    {"assistant with a call",
     {.role = "assistant", .toolCalls = {statCall()}},
     R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
     R"("function":{"name":"stat","arguments":"{\"path\":\"/etc\"}"}}]})"},
    {"tool result",
     {.role = "tool", .content = "ok", .name = "stat", .toolCallID = "call_1"},
     R"({"role":"tool","content":"ok","name":"stat","tool_call_id":"call_1"})"},
    {"escapes",
     {.role = "user", .content = "<a> & \"b\"\n\u2028"},
     R"({"role":"user","content":"\u003ca\u003e \u0026 \"b\"\n\u2028"})"},
};

TEST(MessageTest, EncodesWireForm) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.what);
    // In the escapes row the message holds the character U+2028 itself, while the raw string holds
    // the six characters of its escape, which is what the encoder has to write.
    EXPECT_EQ(EncodeMessage(c.message), c.wire);
    // Both encoding paths are held against the same literal, so neither can drift from the other
    // unnoticed.
    EXPECT_EQ(EncodeJSON(ToJSON(c.message)), c.wire);
    // Starts from a non-empty string to show that the function appends and leaves the earlier
    // bytes alone.
    std::string appended = "[";
    AppendMessageJSON(appended, c.message);
    EXPECT_EQ(appended, std::string("[") + c.wire);
  }
}

TEST(MessageTest, DecodesItsOwnEncoding) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.what);
    Result<Message> decoded = DecodeMessage(EncodeMessage(c.message));
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(MessageTest, ListsKeepOrder) {
  std::vector<Message> list = {{.role = "system", .content = "s"},
                               {.role = "user", .content = "u"}};
  EXPECT_EQ(EncodeJSON(ToJSON(list)),
            R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])");
  // ToJSON returns ordered_json, so this runs the ordered_json overload; DecodeMessage in the
  // other tests goes through json.
  Result<std::vector<Message>> back = MessagesFromJSON(ToJSON(list));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, list);
}

TEST(ToolTest, EncodesDeclaration) {
  Tool full{.function = {.name = "stat",
                         .description = "Show a file's metadata.",
                         .parameters = json::parse(R"({"type":"object","required":["path"],
                             "properties":{"path":{"type":"string"}}})")}};
  // The schema is parsed with "type" first, but json keeps its keys sorted, so the expected text
  // has "properties", "required", "type". The outer keys keep their insertion order.
  EXPECT_EQ(EncodeJSON(ToJSON(full)),
            R"({"type":"function","function":{"name":"stat","description":"Show a file's )"
            R"(metadata.","parameters":{"properties":{"path":{"type":"string"}},)"
            R"("required":["path"],"type":"object"}}})");
  // Without a description and parameters, both keys have to be missing from the output, not empty
  // or null.
  Tool bare{.function = {.name = "x"}};
  EXPECT_EQ(EncodeJSON(ToJSON(std::vector<Tool>{bare})),
            R"([{"type":"function","function":{"name":"x"}}])");
  for (const Tool& tool : {full, bare}) {
    std::string appended;
    AppendToolJSON(appended, tool);
    // Compared with the other path instead of a literal, as the literals above already fix what
    // ToJSON gives.
    EXPECT_EQ(appended, EncodeJSON(ToJSON(tool)));
  }
}

// want names only the fields that differ from a default Message, so the comparison also proves
// that ignored keys and nulls left nothing behind. For the call without "function" it expects the
// default type as well.
struct LenientCase {
  const char* what;
  const char* text;
  Message want;
};

// What servers and older files send that must still decode.
const LenientCase kLenientCases[] = {
    {"null content with calls",
     R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
     R"("function":{"name":"stat","arguments":"{\"path\":\"/etc\"}"}}]})",
     {.role = "assistant", .toolCalls = {statCall()}}},
    {"missing keys", R"({"role":"assistant"})", {.role = "assistant"}},
    {"unknown keys and nulls",
     R"({"role":"user","content":"x","reasoning_content":"r","name":null,"tool_calls":null})",
     {.role = "user", .content = "x"}},
    {"missing call type",
     R"({"role":"assistant","tool_calls":[{"id":"call_1",)"
     R"("function":{"name":"stat","arguments":"{\"path\":\"/etc\"}"}}]})",
     {.role = "assistant", .toolCalls = {statCall()}}},
    {"arguments as an object",
     R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
     R"("function":{"name":"stat","arguments":{"path":"/etc"}}}]})",
     {.role = "assistant", .toolCalls = {statCall()}}},
    {"call without function",
     R"({"role":"assistant","tool_calls":[{"id":"c"}]})",
     {.role = "assistant", .toolCalls = {{.id = "c"}}}},
};

TEST(MessageTest, DecodesLeniently) {
  for (const LenientCase& c : kLenientCases) {
    SCOPED_TRACE(c.what);
    Result<Message> decoded = DecodeMessage(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.want);
  }
}

// error is compared as a whole, so the order of the path and the quoting count too.
struct BadCase {
  const char* text;
  const char* error;
};

// The row with the ids "a" and 2 shows the numbering from 1: the second call fails and is named
// "tool call 2". The row with "name":false passes through every level, gaining "function", then
// "tool call 1", then "invalid message" in front.
const BadCase kBadCases[] = {
    {R"({"role":1})", R"(invalid message: "role" must be a string, got number)"},
    {R"({"role":"user","content":{"a":1}})",
     R"(invalid message: "content" must be a string, got object)"},
    {R"({"role":"user","tool_calls":"x"})",
     R"(invalid message: "tool_calls" must be a list, got string)"},
    {R"({"role":"assistant","tool_calls":[{"id":"a"},{"id":2}]})",
     R"(invalid message: tool call 2: "id" must be a string, got number)"},
    {R"({"role":"assistant","tool_calls":[{"function":{"name":false}}]})",
     R"(invalid message: tool call 1: "function": "name" must be a string, got boolean)"},
    {R"(["role"])", "invalid message: expected a JSON object, got array"},
};

TEST(MessageTest, RejectsWrongTypesNamingTheKey) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.text);
    Result<Message> decoded = DecodeMessage(c.text);
    // The error is read only after this check, since a successful result has none to compare.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

TEST(MessageTest, RejectsTextThatIsNotJSON) {
  // The text breaks off where the value of "role" should begin, so it fails in the parser before
  // any field is decoded.
  Result<Message> decoded = DecodeMessage("{\"role\":");
  ASSERT_FALSE(decoded.ok());
  // Only the beginning of the parser's complaint is fixed; the detail after it is left open.
  EXPECT_THAT(decoded.error().Message(), HasSubstr("invalid message: invalid JSON"));
  // The list itself is valid JSON and its first item decodes; the number in second place fails.
  // The label is the plural one of the list function, followed by the item.
  Result<std::vector<Message>> list = MessagesFromJSON(json::parse(R"([{"role":"u"},3])"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            "invalid messages: message 2: expected a JSON object, got number");
}

}  // namespace
}  // namespace tidewell::llm
