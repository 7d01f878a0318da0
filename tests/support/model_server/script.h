#pragma once

// The script of the local model server: a queue of replies to chat requests, plus the answers
// to GET /models and GET /props. README.md beside this file describes the JSON form.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tidewell::testing {

struct ScriptToolCall {
  std::string id;  // "" gives "call_<n>"
  std::string name;
  std::string arguments;  // the JSON text sent as "arguments"
};

// One reply to a chat request.
struct ScriptReply {
  int status = 200;
  std::optional<std::string> body;  // sent verbatim instead of a built reply
  // A recorded reply: status, these headers and body, byte for byte (set: recorded is true).
  bool recorded = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  std::optional<std::string> error;  // an OpenAI-style {"error": {...}} body with this message
  // The completion: content (nullopt = JSON null), reasoning, calls, finish reason, usage.
  std::optional<std::string> content;
  bool hasContent = false;  // "content" was given (possibly as null)
  std::optional<std::string> reasoning;
  std::vector<ScriptToolCall> toolCalls;
  std::string role = "assistant";
  std::string finishReason;  // "" gives "tool_calls" or "stop"
  std::optional<ordered_json> usage;
  // How the reply is delivered.
  std::chrono::milliseconds delay{0};
  bool drop = false;               // close the connection without any reply
  std::optional<size_t> truncate;  // send only this many bytes of the body, then close
  size_t repeat = 1;               // served this many times in a row
  std::string kind;                // short description for logs: "content", "tool_calls", ...
};

// The answer to GET /models or GET /props.
struct ScriptEndpoint {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// A reply served, without touching the queue, to every chat request whose body contains
// `match` (e.g. the summarizing requests of a long run).
struct ScriptStanding {
  std::string match;
  ScriptReply reply;
};

struct Script {
  std::deque<ScriptReply> replies;
  std::vector<ScriptStanding> standing;  // tried in order before the queue
  std::string model;                     // "" answers with the model the request named
  std::optional<ScriptEndpoint> models;  // default: a list with the one model
  std::optional<ScriptEndpoint> props;   // default: 404, or n_ctx when contextSize is set
  std::optional<ordered_json> usage;     // usage for replies that give none
  int contextSize = 0;
};

// Reads a script from its JSON form: a list of replies, or an object with "replies" and the
// optional keys. Errors name the reply (numbered from 1) and the key at fault. Relative
// "recorded" file names are taken from dir. Never throws.
Result<Script> ParseScript(const ordered_json& value, const std::filesystem::path& dir = {});
// Reads and parses a script file; errors name the file.
Result<Script> LoadScript(const std::filesystem::path& file);
// One reply in its JSON form (an object, or a string as shorthand for {"content": string}).
// A relative "recorded" file name is taken from dir.
Result<ScriptReply> ParseReply(const ordered_json& value, const std::filesystem::path& dir = {});
// A recorded reply from the raw text of an HTTP response: the status line, the header lines,
// an empty line, then the body byte for byte.
Result<ScriptReply> ParseRecordedResponse(std::string_view raw);
// The headers the server sets itself when it writes a reply; recorded ones are not replayed.
bool IsFramingHeader(std::string_view name);

// The body of a completion answering with this reply: the chat.completion object.
std::string CompletionBody(const ScriptReply& reply, const Script& script,
                           const std::string& requestModel, size_t seq);
// An OpenAI-style error body: {"error":{"message":...,"type":...,"code":status}}.
std::string ErrorBody(int status, const std::string& message);

}  // namespace tidewell::testing
