#pragma once

// The chat message types every component shares, and their JSON forms. The JSON form of a
// Message is both what goes over the wire to the model server and what contexto.mem stores in
// its "recent" list, so the keys, their order and which ones are left out are fixed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tidewell::llm {

// The name and arguments of one requested call.
struct FunctionCall {
  std::string name{};
  std::string arguments{};  // the JSON text of the argument object, carried as a string

  bool operator==(const FunctionCall&) const = default;
};

// One call requested by an assistant message (native tool calling).
struct ToolCall {
  std::string id{};
  std::string type = "function";
  FunctionCall function{};

  bool operator==(const ToolCall&) const = default;
};

// One chat message.
struct Message {
  std::string role{};                 // "system", "user", "assistant" or "tool"
  std::string content{};              // always written, also when empty
  std::string name{};                 // on "tool" messages: the tool that produced the result
  std::vector<ToolCall> toolCalls{};  // calls requested by an assistant message
  std::string toolCallID{};           // on "tool" messages: the id of the call answered

  bool operator==(const Message&) const = default;
};

// The declaration of one tool for native tool calling.
struct ToolFunction {
  std::string name{};
  std::string description{};  // left out when empty
  json parameters{};          // the JSON schema of the arguments; null means absent (left out)

  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type = "function";
  ToolFunction function{};

  bool operator==(const Tool&) const = default;
};

// --- JSON forms -----------------------------------------------------------------------------
// Encoding builds ordered_json with the keys in their fixed order: Message "role", "content",
// "name", "tool_calls", "tool_call_id" (the last three left out when empty); ToolCall "id",
// "type", "function"; FunctionCall "name", "arguments"; Tool "type", "function"; ToolFunction
// "name", "description" (left out when empty), "parameters" (left out when null). Turn the
// result into text only with EncodeJSON.

ordered_json ToJSON(const FunctionCall& call);
ordered_json ToJSON(const ToolCall& call);
ordered_json ToJSON(const Message& message);
ordered_json ToJSON(const Tool& tool);
ordered_json ToJSON(const ToolFunction& function);
// A JSON list of the messages (tool calls, tools), each in the form above.
ordered_json ToJSON(const std::vector<Message>& messages);
ordered_json ToJSON(const std::vector<ToolCall>& calls);
ordered_json ToJSON(const std::vector<Tool>& tools);

// The compact text of one message: EncodeJSON(ToJSON(message)).
std::string EncodeMessage(const Message& message);

// Append the compact text of one message (tool declaration) to out, byte for byte what
// EncodeJSON(ToJSON(...)) gives, without building the JSON value: every model request writes
// the whole conversation this way.
void AppendMessageJSON(std::string& out, const Message& message);
void AppendToolJSON(std::string& out, const Tool& tool);

// The compact JSON list of the declarations, each as AppendToolJSON writes it. Fails with
// "unsupported number in the parameters of tool \"<name>\"" when a schema holds a number JSON
// cannot carry (NaN or an infinity: sending null in its place would change the schema).
Result<std::string> EncodeTools(std::span<const Tool> tools);

// Decoding is lenient, as server replies and hand-edited files need: unknown keys are
// ignored, missing keys and null values give empty fields, a missing or empty tool-call "type"
// gives "function", and "arguments" given as a JSON value other than a string (an object, as
// some servers send) is taken as its compact encoding. A value of the wrong type (a number for
// "role", an object for "content") is an error naming the key and the item. Never throws;
// never blocks.
Result<FunctionCall> FunctionCallFromJSON(const json& value);
Result<ToolCall> ToolCallFromJSON(const json& value);
Result<std::vector<ToolCall>> ToolCallsFromJSON(const json& value);  // a list; null is empty
Result<Message> MessageFromJSON(const json& value);
Result<std::vector<Message>> MessagesFromJSON(const json& value);  // a list; null is empty
Result<FunctionCall> FunctionCallFromJSON(const ordered_json& value);
Result<ToolCall> ToolCallFromJSON(const ordered_json& value);
Result<std::vector<ToolCall>> ToolCallsFromJSON(const ordered_json& value);
Result<Message> MessageFromJSON(const ordered_json& value);
Result<std::vector<Message>> MessagesFromJSON(const ordered_json& value);

// Parses the JSON text of one message and decodes it as above.
Result<Message> DecodeMessage(std::string_view text);

}  // namespace tidewell::llm
