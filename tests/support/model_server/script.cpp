/*
 * Turns JSON scripts and raw HTTP captures into the Script and ScriptReply values that a server
 * plays back, and builds the JSON bodies for completions and errors. LoadScript reads a file and
 * calls ParseScript, which sends each entry through ParseReply; that fills one ScriptReply in
 * stages, with a recorded response last so that it overrides earlier keys. Parsing stops at the
 * first error, and each level wraps it with its own position, so a message reads from the file
 * down to the key. The directory of the script travels along as a parameter because recorded files
 * are named relative to it. CompletionBody and ErrorBody work the other way, from parsed values to
 * response text.
 */
#include "tests/support/model_server/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tidewell::testing {
namespace {

// Keys a reply may have; anything else is a typing mistake worth reporting.
constexpr std::string_view kReplyKeys[] = {
    "content",    "reasoning_content",
    "tool_calls", "finish_reason",
    "role",       "usage",
    "status",     "error",
    "body",       "content_type",
    "delay_ms",   "drop",
    "truncate",   "repeat",
    "recorded",
};
constexpr std::string_view kRecordedKeys[] = {"status", "headers", "body", "body_base64", "file"};
// "type" is accepted but its value is not read: toolCallsJSON writes "function" for each call.
constexpr std::string_view kToolCallKeys[] = {"id", "name", "arguments", "type"};
constexpr std::string_view kEndpointKeys[] = {"status", "body", "delay_ms"};
constexpr std::string_view kScriptKeys[] = {"replies", "model",        "models",  "props",
                                            "usage",   "context_size", "standing"};
constexpr std::string_view kStandingKeys[] = {"match", "reply"};

// Checks names only, not types or required keys. N is deduced from the array, so a list can grow
// without a size to update. The first unknown key in document order is the one reported.
template <size_t N>
Result<void> checkKeys(const ordered_json& object, const std::string_view (&allowed)[N]) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(std::begin(allowed), std::end(allowed), it.key()) == std::end(allowed)) {
      return Error::Msg(fmt::format("unknown key \"{}\"", it.key()));
    }
  }
  return {};
}

Error typeError(std::string_view key, std::string_view want) {
  return Error::Msg(fmt::format("\"{}\" must be {}", key, want));
}

// The key must be present: callers test contains() first, because at() throws on a missing key
// instead of returning an Error.
Result<std::string> stringAt(const ordered_json& object, std::string_view key) {
  const ordered_json& v = object.at(std::string(key));
  if (!v.is_string()) return typeError(key, "a string");
  return v.get<std::string>();
}

// Both bounds are inclusive, and 200.0 is refused because it is not stored as an integer. An
// unsigned value above INT64_MAX turns negative in get<int64_t>() and then fails the lower bound,
// which is 0 or more in each call here. Keep that in mind before passing a negative lo.
Result<int64_t> intAt(const ordered_json& object, std::string_view key, int64_t lo, int64_t hi) {
  const ordered_json& v = object.at(std::string(key));
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
    return typeError(key, fmt::format("an integer from {} to {}", lo, hi));
  }
  return v.get<int64_t>();
}

// A JSON value given for a body or arguments: strings are taken verbatim, anything else is
// encoded.
std::string textOf(const ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : EncodeJSON(v);
}

// Errors carry no position; parseToolCalls adds "tool call N" and parseReplies adds "reply N".
Result<ScriptToolCall> parseToolCall(const ordered_json& v) {
  if (!v.is_object()) return Error::Msg("must be an object");
  TIDEWELL_TRY(checkKeys(v, kToolCallKeys));
  ScriptToolCall call;
  if (!v.contains("name")) return Error::Msg("\"name\" is missing");
  TIDEWELL_ASSIGN_OR_RETURN(call.name, stringAt(v, "name"));
  if (v.contains("id")) {
    TIDEWELL_ASSIGN_OR_RETURN(call.id, stringAt(v, "id"));
  }
  // The arguments are kept as text, so an object such as {"a": 1} is encoded here, while a string
  // passes unchanged and need not be valid JSON. That allows a script to send malformed arguments.
  call.arguments = v.contains("arguments") ? textOf(v.at("arguments")) : "{}";
  return call;
}

Result<void> parseToolCalls(const ordered_json& v, ScriptReply& reply) {
  if (!v.is_array()) return typeError("tool_calls", "a list");
  for (size_t i = 0; i < v.size(); ++i) {
    Result<ScriptToolCall> call = parseToolCall(v[i]);
    if (!call.ok()) return call.error().Wrap(fmt::format("tool call {}", i + 1));
    reply.toolCalls.push_back(std::move(call).value());
  }
  return {};
}

Result<void> parseCompletionKeys(const ordered_json& v, ScriptReply& reply) {
  if (v.contains("content")) {
    // Set for null as well, which leaves reply.content empty. CompletionBody needs the difference:
    // an explicit null is sent as null, but a missing key may become "".
    reply.hasContent = true;
    if (!v.at("content").is_null()) {
      TIDEWELL_ASSIGN_OR_RETURN(reply.content, stringAt(v, "content"));
    }
  }
  if (v.contains("reasoning_content")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.reasoning, stringAt(v, "reasoning_content"));
  }
  if (v.contains("tool_calls")) TIDEWELL_TRY(parseToolCalls(v.at("tool_calls"), reply));
  if (v.contains("role")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.role, stringAt(v, "role"));
  }
  if (v.contains("finish_reason")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.finishReason, stringAt(v, "finish_reason"));
  }
  if (v.contains("usage")) {
    if (!v.at("usage").is_object()) return typeError("usage", "an object");
    reply.usage = v.at("usage");
  }
  return {};
}

Result<void> parseDeliveryKeys(const ordered_json& v, ScriptReply& reply) {
  if (v.contains("status")) {
    TIDEWELL_ASSIGN_OR_RETURN(int64_t status, intAt(v, "status", 100, 599));
    reply.status = static_cast<int>(status);
  }
  if (v.contains("body")) reply.body = textOf(v.at("body"));
  if (v.contains("content_type")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.contentType, stringAt(v, "content_type"));
  }
  if (v.contains("error")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.error, stringAt(v, "error"));
  }
  if (v.contains("delay_ms")) {
    // The upper limit is one day, 86,400,000 ms.
    TIDEWELL_ASSIGN_OR_RETURN(int64_t ms, intAt(v, "delay_ms", 0, 24LL * 3600 * 1000));
    reply.delay = std::chrono::milliseconds(ms);
  }
  if (v.contains("drop")) {
    if (!v.at("drop").is_boolean()) return typeError("drop", "true or false");
    reply.drop = v.at("drop").get<bool>();
  }
  if (v.contains("repeat")) {
    // Zero is refused, since parseReplies queues the reply at least once. The upper limit bounds
    // memory, because each repetition is stored as a copy of its own.
    TIDEWELL_ASSIGN_OR_RETURN(int64_t n, intAt(v, "repeat", 1, 1000000));
    reply.repeat = static_cast<size_t>(n);
  }
  if (v.contains("truncate")) {
    // 0 is a real value, distinct from an absent key: kindOf tests whether truncate is set, not
    // whether it is positive.
    TIDEWELL_ASSIGN_OR_RETURN(int64_t n, intAt(v, "truncate", 0, INT64_MAX));
    reply.truncate = static_cast<size_t>(n);
  }
  return {};
}

// The bytes of a base64 text (standard alphabet, padding optional).
Result<std::string> base64Decode(std::string_view in) {
  std::string out;
  // The low count bits are the ones not yet written. Higher bits are leftovers that the mask
  // removes, and they may shift out because the type is unsigned. For "QQ==" both letters have
  // index 16, so bits becomes 16 * 64 + 16 = 1040 with count 12; shifting right by 4 gives 65, the
  // letter A, and the last 4 bits are dropped.
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    // Padding and line breaks are skipped wherever they occur, so wrapped base64 text can be
    // pasted in.
    if (c == '=' || c == '\n' || c == '\r') continue;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input needs
    // its own test or it would count as index 64.
    if (c == '\0' || at == nullptr) return Error::Msg("\"body_base64\" is not base64");
    bits = (bits << 6) | static_cast<unsigned>(at - alphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Binary mode keeps line endings and zero bytes as they are on disk, which a byte-for-byte replay
// depends on.
Result<std::string> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::Msg(fmt::format("failed to read {}: cannot open", file.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Headers are appended in the order given. The list form can hold the same name twice, which an
// object cannot express.
Result<void> parseHeaders(const ordered_json& v, ScriptReply& reply) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->is_string()) return typeError("headers", "an object of texts");
      reply.headers.emplace_back(it.key(), it->get<std::string>());
    }
    return {};
  }
  if (!v.is_array()) return typeError("headers", "an object or a list of [name, value] pairs");
  for (const ordered_json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return typeError("headers", "an object or a list of [name, value] pairs");
    }
    reply.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return {};
}

// "recorded": {"status", "headers", "body" or "body_base64"}, or {"file": raw HTTP response}.
Result<void> parseRecorded(const ordered_json& v, ScriptReply& reply,
                           const std::filesystem::path& dir) {
  if (!v.is_object()) return typeError("recorded", "an object");
  TIDEWELL_TRY(checkKeys(v, kRecordedKeys));
  // "file" takes precedence: the other recorded keys are then checked for their names but not
  // read.
  if (v.contains("file")) {
    TIDEWELL_ASSIGN_OR_RETURN(std::string name, stringAt(v, "file"));
    // An empty dir leaves the name relative to the working directory. An absolute name replaces
    // dir, as the / operator of path defines.
    std::filesystem::path file = dir.empty() ? std::filesystem::path(name) : dir / name;
    TIDEWELL_ASSIGN_OR_RETURN(std::string raw, readFile(file));
    Result<ScriptReply> parsed = ParseRecordedResponse(raw);
    if (!parsed.ok()) return parsed.error().Wrap(file.string());
    // Only these parts are copied, not the whole parsed reply, so that delay, drop, truncate and
    // repeat from the surrounding object survive.
    reply.status = parsed->status;
    reply.headers = std::move(parsed->headers);
    reply.body = std::move(parsed->body);
    reply.recorded = true;
    return {};
  }
  reply.recorded = true;
  if (v.contains("status")) {
    TIDEWELL_ASSIGN_OR_RETURN(int64_t status, intAt(v, "status", 100, 599));
    reply.status = static_cast<int>(status);
  }
  if (v.contains("headers")) TIDEWELL_TRY(parseHeaders(v.at("headers"), reply));
  // Unlike the reply's own "body", this one must be a string; objects are not encoded. When both
  // forms are given, "body_base64" is read second and wins.
  if (v.contains("body")) {
    TIDEWELL_ASSIGN_OR_RETURN(reply.body, stringAt(v, "body"));
  }
  if (v.contains("body_base64")) {
    TIDEWELL_ASSIGN_OR_RETURN(std::string text, stringAt(v, "body_base64"));
    TIDEWELL_ASSIGN_OR_RETURN(reply.body, base64Decode(text));
  }
  // A recorded reply leaves here with a body in all cases. One set by the outer "body" key is kept
  // if the recorded object gave none.
  if (!reply.body) reply.body = "";
  return {};
}

// Builds a short label for the reply. The first matching test wins, and "recorded" has to precede
// "body" because recorded replies have a body too. A plain reply with status 503 and a delay of
// 200 gives "content (HTTP 503) after 200 ms".
std::string kindOf(const ScriptReply& r) {
  std::string kind = r.drop                 ? "drop"
                     : r.recorded           ? "recorded"
                     : r.body               ? "body"
                     : r.error              ? "error"
                     : !r.toolCalls.empty() ? "tool_calls"
                                            : "content";
  if (r.status != 200) kind += fmt::format(" (HTTP {})", r.status);
  if (r.truncate) kind += fmt::format(" truncated at {} bytes", *r.truncate);
  if (r.delay.count() > 0) kind += fmt::format(" after {} ms", r.delay.count());
  return kind;
}

// Absent keys keep the defaults of ScriptEndpoint. The caller adds the name of the endpoint to any
// error.
Result<ScriptEndpoint> parseEndpoint(const ordered_json& v) {
  if (!v.is_object())
    return Error::Msg("must be an object with \"body\" (and \"status\", \"delay_ms\")");
  TIDEWELL_TRY(checkKeys(v, kEndpointKeys));
  ScriptEndpoint e;
  if (v.contains("status")) {
    TIDEWELL_ASSIGN_OR_RETURN(int64_t status, intAt(v, "status", 100, 599));
    e.status = static_cast<int>(status);
  }
  if (v.contains("body")) e.body = textOf(v.at("body"));
  if (v.contains("delay_ms")) {
    TIDEWELL_ASSIGN_OR_RETURN(int64_t ms, intAt(v, "delay_ms", 0, 24LL * 3600 * 1000));
    e.delay = std::chrono::milliseconds(ms);
  }
  return e;
}

Result<void> parseReplies(const ordered_json& list, Script& script,
                          const std::filesystem::path& dir) {
  if (!list.is_array()) return typeError("replies", "a list");
  for (size_t i = 0; i < list.size(); ++i) {
    Result<ScriptReply> reply = ParseReply(list[i], dir);
    // The number is the position in the script as written, not in the expanded queue, where
    // earlier repeats would have shifted it.
    if (!reply.ok()) return reply.error().Wrap(fmt::format("reply {}", i + 1));
    // Starts at 1 because the line after the loop moves the original in: repeat 3 makes two copies
    // and one move. The copies must come first, as the reply is empty after the move.
    for (size_t n = 1; n < reply->repeat; ++n) script.replies.push_back(*reply);
    script.replies.push_back(std::move(reply).value());
  }
  return {};
}

Result<void> parseScriptObject(const ordered_json& v, Script& script,
                               const std::filesystem::path& dir) {
  TIDEWELL_TRY(checkKeys(v, kScriptKeys));
  if (v.contains("replies")) TIDEWELL_TRY(parseReplies(v.at("replies"), script, dir));
  if (v.contains("model")) {
    TIDEWELL_ASSIGN_OR_RETURN(script.model, stringAt(v, "model"));
  }
  for (const char* key : {"models", "props"}) {
    if (!v.contains(key)) continue;
    Result<ScriptEndpoint> e = parseEndpoint(v.at(key));
    // parseEndpoint's "must be an object..." becomes "\"props\": must be an object..." here.
    if (!e.ok()) return e.error().Wrap(fmt::format("\"{}\"", key));
    (std::string_view(key) == "models" ? script.models : script.props) = std::move(e).value();
  }
  if (v.contains("usage")) {
    if (!v.at("usage").is_object()) return typeError("usage", "an object");
    script.usage = v.at("usage");
  }
  if (v.contains("context_size")) {
    TIDEWELL_ASSIGN_OR_RETURN(int64_t n, intAt(v, "context_size", 0, INT32_MAX));
    script.contextSize = static_cast<int>(n);
  }
  if (v.contains("standing")) {
    const ordered_json& list = v.at("standing");
    if (!list.is_array()) return typeError("standing", "a list");
    for (size_t i = 0; i < list.size(); ++i) {
      const ordered_json& e = list[i];
      // Wrap() adds the colon itself, while the messages built by hand from this text have to
      // include it.
      std::string where = fmt::format("\"standing\" {}", i + 1);
      if (!e.is_object()) return Error::Msg(where + ": must be an object");
      Result<void> keys = checkKeys(e, kStandingKeys);
      if (!keys.ok()) return keys.error().Wrap(where);
      ScriptStanding st;
      // A missing "match" is turned into an empty string, so that missing, wrongly typed and empty
      // values all end in the one message below.
      Result<std::string> match =
          e.contains("match") ? stringAt(e, "match") : Result<std::string>(std::string());
      if (!match.ok() || match->empty())
        return Error::Msg(where + ": \"match\" must be a non-empty string");
      st.match = std::move(match).value();
      if (!e.contains("reply")) return Error::Msg(where + ": \"reply\" is missing");
      // Each entry stores exactly one reply; "repeat" is accepted here but is not expanded as it
      // is in the queue.
      Result<ScriptReply> reply = ParseReply(e.at("reply"), dir);
      if (!reply.ok()) return reply.error().Wrap(where);
      st.reply = std::move(reply).value();
      script.standing.push_back(std::move(st));
    }
  }
  return {};
}

ordered_json toolCallsJSON(const std::vector<ScriptToolCall>& calls, size_t seq) {
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    const ScriptToolCall& c = calls[i];
    // A call without an id gets one from seq and its position, so the first call for seq 3 is
    // "call_3_1". Ids made this way do not collide within a reply or between replies with
    // different seq values.
    out.push_back(ordered_json{
        {"id", c.id.empty() ? fmt::format("call_{}_{}", seq, i + 1) : c.id},
        {"type", "function"},
        {"function", {{"name", c.name}, {"arguments", c.arguments}}},
    });
  }
  return out;
}

}  // namespace

bool IsFramingHeader(std::string_view name) {
  for (std::string_view h : {"content-length", "transfer-encoding", "connection", "keep-alive"}) {
    // The sizes are compared first because std::equal reads as many characters from h as name has.
    // Only the name is lowered, so entries in the list must be in lower case. The cast is needed
    // because tolower is undefined for negative char values.
    if (name.size() == h.size() &&
        std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// Splits a raw response at the first empty line and then reads the head line by line. The body is
// whatever follows, untouched: neither Content-Length nor a transfer encoding is applied to it.
// Framing headers stay in reply.headers.
Result<ScriptReply> ParseRecordedResponse(std::string_view raw) {
  ScriptReply reply;
  reply.recorded = true;
  size_t headEnd = raw.find("\r\n\r\n");
  size_t bodyAt = headEnd + 4;
  // Captures saved with bare newlines are accepted as a second choice. When neither separator is
  // found bodyAt is meaningless, so the check below has to come before its use.
  if (headEnd == std::string_view::npos) {
    headEnd = raw.find("\n\n");
    bodyAt = headEnd + 2;
  }
  if (headEnd == std::string_view::npos) return Error::Msg("no empty line after the headers");
  std::string_view head = raw.substr(0, headEnd);
  reply.body = std::string(raw.substr(bodyAt));
  bool first = true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    // The last line has no newline after it, because the head was cut before the separator.
    // Emptying head is what ends the loop.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 400 Bad Request"
      size_t sp = line.find(' ');
      if (line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) {
        return Error::Msg(fmt::format("not a status line: {}", line));
      }
      // In "HTTP/1.1 422 Unprocessable Entity" the space is at index 8, so the three characters
      // from index 9 are "422". Text that is not a number makes atoi return 0, which the range
      // check refuses.
      int status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      if (status < 100 || status > 599) return Error::Msg(fmt::format("bad status: {}", line));
      reply.status = status;
      continue;
    }
    // The first colon separates name and value, so a value may contain colons of its own, as a
    // time or a host with a port does.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error::Msg(fmt::format("bad header: {}", line));
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks are removed; trailing ones remain part of the value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  reply.kind = kindOf(reply);
  return reply;
}

Result<ScriptReply> ParseReply(const ordered_json& value, const std::filesystem::path& dir) {
  ScriptReply reply;
  // A bare string is short for an object with only "content".
  if (value.is_string()) {
    reply.hasContent = true;
    reply.content = value.get<std::string>();
    reply.kind = "content";
    return reply;
  }
  if (!value.is_object()) return Error::Msg("must be an object or a string");
  TIDEWELL_TRY(checkKeys(value, kReplyKeys));
  TIDEWELL_TRY(parseCompletionKeys(value, reply));
  TIDEWELL_TRY(parseDeliveryKeys(value, reply));
  // Runs after the delivery keys, so a recorded status or body replaces one given beside it.
  if (value.contains("recorded")) TIDEWELL_TRY(parseRecorded(value.at("recorded"), reply, dir));
  // Computed last, since the label depends on fields that all three steps above may set.
  reply.kind = kindOf(reply);
  return reply;
}

// A list is taken as the replies alone; model, endpoints, usage and standing replies need the
// object form. dir is the base for recorded file names.
Result<Script> ParseScript(const ordered_json& value, const std::filesystem::path& dir) {
  Script script;
  if (value.is_array()) {
    TIDEWELL_TRY(parseReplies(value, script, dir));
    return script;
  }
  if (!value.is_object()) return Error::Msg("a script must be a list of replies or an object");
  TIDEWELL_TRY(parseScriptObject(value, script, dir));
  return script;
}

Result<Script> LoadScript(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::Msg(fmt::format("failed to read script {}: cannot open", file.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Result<ordered_json> value = ParseOrderedJSON(text);
  if (!value.ok()) return value.error().Wrap(fmt::format("script {}", file.string()));
  // Passing the parent directory lets a script and its recordings move together, whatever
  // directory the process was started in.
  Result<Script> script = ParseScript(*value, file.parent_path());
  if (!script.ok()) return script.error().Wrap(fmt::format("script {}", file.string()));
  return script;
}

// "code" repeats the HTTP status in the body. The type depends on the 500 boundary: 422 gives
// "invalid_request_error" and 503 gives "server_error".
std::string ErrorBody(int status, const std::string& message) {
  ordered_json body = {{"error",
                        {{"code", status},
                         {"message", message},
                         {"type", status >= 500 ? "server_error" : "invalid_request_error"}}}};
  return EncodeJSON(body);
}

std::string CompletionBody(const ScriptReply& reply, const Script& script,
                           const std::string& requestModel, size_t seq) {
  ordered_json message = {{"role", reply.role}};
  // Three outcomes: text is sent as it is; an explicit null, or tool calls without text, gives
  // null; a reply with neither gives "". An empty string in the script counts as text.
  if (reply.content) {
    message["content"] = *reply.content;
  } else if (reply.hasContent || !reply.toolCalls.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = "";
  }
  if (reply.reasoning) message["reasoning_content"] = *reply.reasoning;
  if (!reply.toolCalls.empty()) message["tool_calls"] = toolCallsJSON(reply.toolCalls, seq);
  // An explicit finish reason wins even when it contradicts the message, so a script can pair tool
  // calls with "stop" or "length".
  std::string finish = !reply.finishReason.empty() ? reply.finishReason
                       : !reply.toolCalls.empty()  ? "tool_calls"
                                                   : "stop";
  // The model name comes from the script if set, then from the request, and only then falls back
  // to "test-model". seq makes the id, so seq 2 gives "chatcmpl-2".
  ordered_json body = {
      {"id", fmt::format("chatcmpl-{}", seq)},
      {"object", "chat.completion"},
      {"created", static_cast<int64_t>(std::time(nullptr))},
      {"model", !script.model.empty()  ? script.model
                : requestModel.empty() ? "test-model"
                                       : requestModel},
      {"choices",
       ordered_json::array(
           {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
  };
  // The reply's own usage replaces the script's as a whole; the two are not merged. With neither,
  // the key is left out instead of being sent as null.
  if (reply.usage) {
    body["usage"] = *reply.usage;
  } else if (script.usage) {
    body["usage"] = *script.usage;
  }
  return EncodeJSON(body);
}

}  // namespace tidewell::testing
