/*
 * Turns chat messages, tool calls and tool declarations into JSON, and decodes messages and calls
 * back. Encoding has two parallel paths that have to agree: the ToJSON overloads build an
 * ordered_json value, while the Append functions write the same text straight into a string. The
 * decoders are templates over the JSON type, so json and ordered_json input follow one set of
 * rules. An error starts at the key that failed and gains context on its way out, from the list
 * item up to the label of the public function. No state is kept between calls.
 */
#include "llm/message.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text.h"

namespace tidewell::llm {
namespace {

// --- encoding --------------------------------------------------------------------------------

template <class T>
ordered_json listToJSON(const std::vector<T>& items) {
  // Made an array explicitly so that an empty vector encodes as []; a default-constructed value
  // would encode as null.
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

// --- decoding --------------------------------------------------------------------------------
// The decoders below return errors without saying what they decode; the public functions add
// that, so nested values are named once ("invalid message: tool call 2: ...").

template <class J>
Error typeError(std::string_view key, std::string_view want, const J& got) {
  // type_name() is the library's name for the JSON type, which is "number" for integers and floats
  // alike: {"role":1} gives "role" must be a string, got number.
  return Error::Msg(fmt::format("\"{}\" must be {}, got {}", key, want, got.type_name()));
}

// Has to run before any lookup by key: find() on a list or a scalar just returns end(), so
// ["role"] would otherwise decode as a value with empty fields instead of failing.
template <class J>
Result<void> requireObject(const J& value) {
  if (value.is_object()) return {};
  return Error::Msg(fmt::format("expected a JSON object, got {}", value.type_name()));
}

// Copies the string under key into out; an absent key or null leaves out unchanged.
template <class J>
Result<void> readString(const J& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a string", *it);
  // The template keyword is required because the type of the iterator depends on J.
  out = it->template get<std::string>();
  return {};
}

template <class J>
Result<FunctionCall> decodeFunctionCall(const J& value) {
  FunctionCall call;
  // decodeToolCall hands over whatever sits under "function", so a null there is turned into an
  // empty call here, before requireObject would refuse it.
  if (value.is_null()) return call;
  TIDEWELL_TRY(requireObject(value));
  TIDEWELL_TRY(readString(value, "name", call.name));
  // Not read through readString, which would refuse a value that is not a string.
  auto it = value.find("arguments");
  if (it == value.end() || it->is_null()) return call;
  // Some servers send the argument object itself instead of its text; keep its encoding so the
  // call still reaches the tool, which reports arguments it cannot use.
  call.arguments = it->is_string() ? it->template get<std::string>() : EncodeJSON(*it);
  return call;
}

template <class J>
Result<ToolCall> decodeToolCall(const J& value) {
  ToolCall call;
  TIDEWELL_TRY(requireObject(value));
  TIDEWELL_TRY(readString(value, "id", call.id));
  TIDEWELL_TRY(readString(value, "type", call.type));
  // Needed for "type":"" only; for a missing or null type readString has left the default of
  // ToolCall in place.
  if (call.type.empty()) call.type = "function";
  auto it = value.find("function");
  // A call without "function" is accepted, with an empty name and empty arguments.
  if (it == value.end()) return call;
  Result<FunctionCall> function = decodeFunctionCall(*it);
  // Adds the middle part of the path, as in: tool call 1: "function": "name" must be a string, got
  // boolean.
  if (!function.ok()) return function.error().Wrap("\"function\"");
  call.function = std::move(function).value();
  return call;
}

// Decodes a list with one decoder per item; the error names the item, numbered from 1.
template <class T, class J, class Decode>
Result<std::vector<T>> decodeList(const J& value, std::string_view item, Decode decode) {
  std::vector<T> out;
  // Null has to be handled before the list check, which would report it as a wrong type.
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return Error::Msg(fmt::format("expected a JSON list, got {}", value.type_name()));
  }
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    Result<T> decoded = decode(value[i]);
    // The first bad item ends the decoding and the items already decoded are dropped. Index 1 is
    // reported as "tool call 2".
    if (!decoded.ok()) return decoded.error().Wrap(fmt::format("{} {}", item, i + 1));
    out.push_back(std::move(decoded).value());
  }
  return out;
}

template <class J>
Result<std::vector<ToolCall>> decodeToolCalls(const J& value) {
  // The lambda fixes J; the bare name of a function template could not be deduced as Decode.
  return decodeList<ToolCall>(value, "tool call", [](const J& v) { return decodeToolCall(v); });
}

template <class J>
Result<Message> decodeMessage(const J& value) {
  Message m;
  TIDEWELL_TRY(requireObject(value));
  // Fields are checked in this order, so a message with several wrong types reports the first of
  // them.
  TIDEWELL_TRY(readString(value, "role", m.role));
  TIDEWELL_TRY(readString(value, "content", m.content));
  TIDEWELL_TRY(readString(value, "name", m.name));
  TIDEWELL_TRY(readString(value, "tool_call_id", m.toolCallID));
  auto it = value.find("tool_calls");
  if (it == value.end()) return m;
  // decodeList would refuse a value that is not a list too, but without naming the key. Null is
  // let through and becomes an empty list there.
  if (!it->is_null() && !it->is_array()) return typeError("tool_calls", "a list", *it);
  TIDEWELL_ASSIGN_OR_RETURN(m.toolCalls, decodeToolCalls(*it));
  return m;
}

template <class J>
Result<std::vector<Message>> decodeMessages(const J& value) {
  return decodeList<Message>(value, "message", [](const J& v) { return decodeMessage(v); });
}

// Puts the outermost label on a failure and passes a success through unchanged.
template <class T>
Result<T> named(Result<T> result, std::string_view what) {
  if (result.ok()) return result;
  return result.error().Wrap(what);
}

}  // namespace

ordered_json ToJSON(const FunctionCall& call) {
  // ordered_json keeps keys in the order they are inserted, so the order of the assignments here
  // and in the overloads below is the order in the output.
  ordered_json out = ordered_json::object();
  out["name"] = call.name;
  // A string value, so the argument object appears in the output as quoted and escaped text, not
  // as a nested object.
  out["arguments"] = call.arguments;
  return out;
}

ordered_json ToJSON(const ToolCall& call) {
  ordered_json out = ordered_json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = ToJSON(call.function);
  return out;
}

ordered_json ToJSON(const Message& message) {
  ordered_json out = ordered_json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  // Leaving out an empty field loses nothing: decoding a missing key gives the empty field again.
  if (!message.name.empty()) out["name"] = message.name;
  if (!message.toolCalls.empty()) out["tool_calls"] = ToJSON(message.toolCalls);
  if (!message.toolCallID.empty()) out["tool_call_id"] = message.toolCallID;
  return out;
}

ordered_json ToJSON(const ToolFunction& function) {
  ordered_json out = ordered_json::object();
  out["name"] = function.name;
  if (!function.description.empty()) out["description"] = function.description;
  // Only null counts as absent; an empty schema {} is still written.
  if (!function.parameters.is_null()) out["parameters"] = ordered_json(function.parameters);
  return out;
}

ordered_json ToJSON(const Tool& tool) {
  ordered_json out = ordered_json::object();
  out["type"] = tool.type;
  out["function"] = ToJSON(tool.function);
  return out;
}

ordered_json ToJSON(const std::vector<Message>& messages) { return listToJSON(messages); }
ordered_json ToJSON(const std::vector<ToolCall>& calls) { return listToJSON(calls); }
ordered_json ToJSON(const std::vector<Tool>& tools) { return listToJSON(tools); }

namespace {

// `,"key":` followed by the string.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma means that the object must already hold a field. The key is written without
  // escaping, so it has to be a plain name; only the value goes through AppendJSONString.
  out += ",\"";
  out += key;
  out += "\":";
  AppendJSONString(out, value);
}

// Mirrors ToJSON(const ToolCall&) together with the FunctionCall it holds. A key added, moved or
// left out in one has to change in the other, or the two encodings differ.
void appendToolCall(std::string& out, const ToolCall& call) {
  out += "{\"id\":";
  AppendJSONString(out, call.id);
  appendField(out, "type", call.type);
  out += ",\"function\":{\"name\":";
  AppendJSONString(out, call.function.name);
  appendField(out, "arguments", call.function.arguments);
  // Closes the "function" object, then the call.
  out += "}}";
}

}  // namespace

// Writes after whatever out already holds and never clears it, so a caller can build a list around
// it. "role" is written unconditionally and first, which lets each later field begin with a comma.
void AppendMessageJSON(std::string& out, const Message& message) {
  out += "{\"role\":";
  AppendJSONString(out, message.role);
  appendField(out, "content", message.content);
  if (!message.name.empty()) appendField(out, "name", message.name);
  if (!message.toolCalls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < message.toolCalls.size(); ++i) {
      if (i > 0) out += ',';
      appendToolCall(out, message.toolCalls[i]);
    }
    out += ']';
  }
  if (!message.toolCallID.empty()) appendField(out, "tool_call_id", message.toolCallID);
  out += '}';
}

// Does not look for numbers JSON cannot carry; EncodeTools checks each schema before it calls
// this.
void AppendToolJSON(std::string& out, const Tool& tool) {
  out += "{\"type\":";
  AppendJSONString(out, tool.type);
  out += ",\"function\":{\"name\":";
  AppendJSONString(out, tool.function.name);
  if (!tool.function.description.empty()) {
    appendField(out, "description", tool.function.description);
  }
  if (!tool.function.parameters.is_null()) {
    // The schema's keys come out in ascending order, as in its ordered_json copy of ToJSON.
    out += ",\"parameters\":";
    AppendJSON(out, tool.function.parameters);
  }
  out += "}}";
}

namespace {

// Walks the value recursively and stops at the first NaN or infinity. Integers, strings, booleans
// and null count as finite, so a tool without parameters passes.
bool isFinite(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    // Iterating over an object visits its values, so lists and objects share this loop.
    for (const json& item : value) {
      if (!isFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> EncodeTools(std::span<const Tool> tools) {
  std::string text = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    // Checked before anything of this tool is written; on failure the partial text is discarded
    // with the function. No tools at all gives "[]".
    if (!isFinite(tools[i].function.parameters)) {
      return Error::Msg(fmt::format("unsupported number in the parameters of tool {}",
                                    text::Quote(tools[i].function.name)));
    }
    if (i > 0) text += ',';
    AppendToolJSON(text, tools[i]);
  }
  text += ']';
  return text;
}

std::string EncodeMessage(const Message& message) {
  std::string out;
  AppendMessageJSON(out, message);
  return out;
}

// The decoder templates are local to this source file, so callers reach them through these
// overloads, one set for json and one for ordered_json. A change of the decoding rules belongs in
// the template, where it serves both.
Result<FunctionCall> FunctionCallFromJSON(const json& value) {
  return named(decodeFunctionCall(value), "invalid function call");
}
Result<ToolCall> ToolCallFromJSON(const json& value) {
  return named(decodeToolCall(value), "invalid tool call");
}
Result<std::vector<ToolCall>> ToolCallsFromJSON(const json& value) {
  return named(decodeToolCalls(value), "invalid tool calls");
}
Result<Message> MessageFromJSON(const json& value) {
  return named(decodeMessage(value), "invalid message");
}
Result<std::vector<Message>> MessagesFromJSON(const json& value) {
  return named(decodeMessages(value), "invalid messages");
}
Result<FunctionCall> FunctionCallFromJSON(const ordered_json& value) {
  return named(decodeFunctionCall(value), "invalid function call");
}
Result<ToolCall> ToolCallFromJSON(const ordered_json& value) {
  return named(decodeToolCall(value), "invalid tool call");
}
Result<std::vector<ToolCall>> ToolCallsFromJSON(const ordered_json& value) {
  return named(decodeToolCalls(value), "invalid tool calls");
}
Result<Message> MessageFromJSON(const ordered_json& value) {
  return named(decodeMessage(value), "invalid message");
}
Result<std::vector<Message>> MessagesFromJSON(const ordered_json& value) {
  return named(decodeMessages(value), "invalid messages");
}

Result<Message> DecodeMessage(std::string_view text) {
  Result<json> value = ParseJSON(text);
  // Labelled here because parsing fails before MessageFromJSON runs. That function labels its own
  // errors, so its result is returned without wrapping it again.
  if (!value.ok()) return value.error().Wrap("invalid message");
  return MessageFromJSON(*value);
}

}  // namespace tidewell::llm
