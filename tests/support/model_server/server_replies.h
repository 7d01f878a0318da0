/*
 * Builds one constant table that pairs a complete HTTP answer with the verdict expected for it.
 * The rows share a header list that is defined first and copied into them when the table is built,
 * on the first call. After that, callers read the same rows through a const reference, so no test
 * can alter what another sees. Nothing here sends or classifies anything; the rows are plain data.
 */
#pragma once

// Error and reply shapes that real model servers send, written out as recorded replies (status,
// headers, body), for the tests of the client's classification and of what the loop does.

#include <string>
#include <utility>
#include <vector>

namespace tidewell::testing {

// Rows fill this aggregate by position, so the field order is part of the table's format. Several
// fields accept a string literal, so swapping name and verdict, for example, would still compile
// and quietly mislabel every row.
struct ServerReply {
  const char* name;  // the server and the shape
  // Not enough to settle the verdict: 400 occurs with four different verdicts, 422 with two, and
  // one overflow arrives as an error object under 200.
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  // The message sits in different places: "error" may be a string, "error" may be an object
  // holding "message", or "message" may stand at the top level beside "object":"error". One body
  // is an event stream and one is HTML, so not every body parses as JSON.
  std::string body;
  // A pointer to a literal, so compare it as a string; == between two const char* compares
  // addresses.
  const char* verdict;  // the class the client gives it: "context overflow", "tools unsupported",
                        // "bad tool call", "server load" or "none"
};

// Defined above the table because the rows copy it; an initializer further down an including file
// can then call the function and find this list already built.
inline const std::vector<std::pair<std::string, std::string>> kJSONHeaders = {
    {"Content-Type", "application/json"}};

// The local static is initialized once, even with concurrent first calls, and the reference stays
// valid until static destruction.
inline const std::vector<ServerReply>& ServerErrorReplies() {
  // Most bodies are raw literals, so \" reaches the body as a JSON escape, and the sequence )"
  // inside a body would end the literal early. The event-stream body is an ordinary literal
  // instead, because its closing \n\n must be real newlines to end the event. Figures in the
  // overflow rows agree with their verdict: 4000 + 512 = 4512 exceeds 4096, and 39000 + 1512 =
  // 40512 exceeds 32768. "Too many tokens in batch" also speaks of tokens, yet its verdict is
  // "server load", so a match on that word alone would misfile it.
  static const std::vector<ServerReply> replies = {
      {"text-generation-inference: inputs plus max_new_tokens", 422, kJSONHeaders,
       R"({"error":"Input validation error: `inputs` tokens + `max_new_tokens` must be <= 4096. Given: 4000 `inputs` tokens and 512 `max_new_tokens`","error_type":"validation"})",
       "context overflow"},
      {"hosted API on text-generation-inference: inputs too long", 422, kJSONHeaders,
       R"({"error":"Input validation error: `inputs` must have less than 4096 tokens. Given: 5120","error_type":"validation"})",
       "context overflow"},
      {"vLLM: decoder prompt longer than the model length", 400, kJSONHeaders,
       R"({"object":"error","message":"The decoder prompt (length 40017) is longer than the maximum model length of 32768. Make sure that `max_model_len` is no smaller than the number of text tokens.","type":"BadRequestError","param":null,"code":400})",
       "context overflow"},
      {"vLLM: maximum context length, requested", 400, kJSONHeaders,
       R"({"object":"error","message":"This model's maximum context length is 32768 tokens. However, you requested 40512 tokens (39000 in the messages, 1512 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})",
       "context overflow"},
      {"Anthropic-style: prompt is too long", 400, kJSONHeaders,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 203456 tokens > 200000 maximum"}})",
       "context overflow"},
      {"hosted router: error object inside a 200", 200, kJSONHeaders,
       R"({"error":{"code":400,"message":"This endpoint's maximum context length is 65536 tokens. However, you requested about 70211 tokens (68211 of text input, 2000 in the output). Please reduce the length of either one, or use the \"middle-out\" transform to compress your prompt automatically.","metadata":{"provider_name":null}},"user_id":"user_2x"})",
       "context overflow"},
      {"LM Studio: error event in a 200",
       200,
       {{"Content-Type", "text/event-stream"}},
       "data: {\"error\":{\"message\":\"Trying to keep the first 5210 tokens when context the "
       "overflows. However, the model is loaded with context length of only 4096 tokens, which is "
       "not enough. Try to load the model with a larger context length, or provide a shorter "
       "input\"}}\n\n",
       "context overflow"},
      {"llama.cpp: exceeds the available context size", 400, kJSONHeaders,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
       "context overflow"},
      {"OpenAI: context_length_exceeded", 400, kJSONHeaders,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       "context overflow"},
      {"text-generation-inference: grammar is not supported", 422, kJSONHeaders,
       R"({"error":"Input validation error: grammar is not supported","error_type":"validation"})",
       "tools unsupported"},
      {"llama.cpp without --jinja", 500, kJSONHeaders,
       R"({"error":{"code":500,"message":"tools param requires --jinja flag","type":"server_error"}})",
       "tools unsupported"},
      {"Ollama: model does not support tools", 400, kJSONHeaders,
       R"({"error":{"message":"registry.ollama.ai/library/llama2:latest does not support tools","type":"api_error","param":null,"code":null}})",
       "tools unsupported"},
      {"vLLM without --enable-auto-tool-choice", 400, kJSONHeaders,
       R"({"object":"error","message":"\"auto\" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set","type":"BadRequestError","param":null,"code":400})",
       "tools unsupported"},
      {"Groq: tool_use_failed", 400, kJSONHeaders,
       R"({"error":{"message":"Failed to call a function. Please adjust your prompt. See 'failed_generation' for more details.","type":"invalid_request_error","code":"tool_use_failed","failed_generation":"<function=exec>{\"command\": \"ls\", \"args\": [\"-la\"}</function>"}})",
       "bad tool call"},
      {"Mistral: too many tokens in batch", 400, kJSONHeaders,
       R"({"object":"error","message":"Too many tokens in batch","type":"invalid_request_error","param":null,"code":null})",
       "server load"},
      {"an unexplained server failure",
       502,
       {{"Content-Type", "text/html"}},
       "<html><body>502 Bad Gateway</body></html>",
       "none"},
  };
  return replies;
}

}  // namespace tidewell::testing
