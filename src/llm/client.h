#pragma once

// The chat-completions client: one OpenAI-compatible model server reached over HTTP.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "http/url.h"
#include "llm/chat.h"

namespace tidewell::llm {

// Settings of a new client, filled from init.conf.
struct Options {
  std::string baseURL{};  // server root and version segment, e.g. "http://127.0.0.1:8080/v1"
  std::string apiKey{};   // may be empty: then no Authorization header is sent
  std::string model{};
  std::string userAgent{};               // may be empty: then no User-Agent header is sent
  std::chrono::milliseconds timeout{0};  // limit of one HTTP exchange, body included; 0: none
};

// The detail of a reply whose status is not 200. Find it through any wrapping with
// err.Find<HTTPError>(). It never holds the API key or any request header.
// An error object inside a 200 reply (hosted routers, LM Studio's error event) is carried the
// same way, with status 200 and inReply set.
struct HTTPError {
  std::string url{};  // the full request URL
  int status = 0;
  std::string body{};  // the body snippet: trimmed, at most 300 bytes followed by "..."
  // What the server's error object said, when the body held one in any of the usual shapes
  // ("error"."message", "error" as a text, "message", "detail"); at most 4096 bytes each.
  std::string message{};
  std::string code{};              // "error"."code" or "code"; a number as its decimal text
  std::string failedGeneration{};  // "error"."failed_generation": the call the model wrote
  bool inReply = false;            // the error object came inside a 200 reply
};

// What an error of Chat means for the conversation loop.
enum class ErrorClass {
  None,              // nothing the loop can recover from
  ContextOverflow,   // the request is larger than the server's context: compact and retry
  ToolsUnsupported,  // the server refuses tool declarations: switch to the text protocol
  BadToolCall,       // the server supports tools but could not read the call the model wrote
  ServerLoad,        // the server is busy: retry after a wait, as after a 503
};

// The name of a class for logs and tests: "none", "context overflow", ...
std::string_view ErrorClassName(ErrorClass c);

// What GET /models said.
struct ModelList {
  bool listed = false;             // the server answered with a list; false: it lists none (404)
  std::vector<std::string> ids{};  // the models' ids, in the server's order
};

// What DiscoverModel found.
struct ModelInfo {
  std::string id{};      // the configured model name
  int contextSize = 0;   // tokens; 0 when not found
  std::string source{};  // where the size came from, e.g. "server /props n_ctx"; "" when not found
  std::optional<ModelList> models{};  // what /models said; none when it could not be asked
};

// Told before each wait between attempts: the wait, the number of the attempt that follows it
// (2 for the first retry) and the number of attempts in all.
using RetryNotice = std::function<void(std::chrono::milliseconds wait, int attempt, int attempts)>;

// Responses are read up to this many bytes; the rest is ignored.
inline constexpr size_t kMaxResponseBytes = 64 * 1024 * 1024;

class OpenAIClient final : public Client {
 public:
  // Strips every trailing "/" from the base URL and prepares the HTTP client (connect limit 30s,
  // TLS handshake 10s, keep-alive 30s, idle connections closed after 90s, HTTP/2 attempted,
  // proxies from the environment). Does not contact the server. The first client also fixes
  // glibc's mmap threshold, so that the large buffers of an exchange go back to the kernel.
  explicit OpenAIClient(Options options);
  ~OpenAIClient() override;
  OpenAIClient(OpenAIClient&&) noexcept;
  OpenAIClient& operator=(OpenAIClient&&) noexcept;

  // One completion: POST base URL + "/chat/completions". Retries up to maxRetries times after
  // network failures, 429 and 5xx replies that Classify leaves unexplained, and server-load
  // replies of any status, waiting backoff, 2x backoff, 4x backoff before them.
  // Returns the context's error (Cancelled, DeadlineExceeded) when ctx ends during a wait, and
  // the attempt's error when it ends during an exchange; a reply with a status other than 200
  // is an ErrorKind::Http error carrying HTTPError. Blocks. Thread-safe.
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& request) override;

  // Asks the server for its context size: GET base URL + "/models" (the entry's
  // "max_model_len", "context_length", "context_window", "max_context_length" or "meta"."n_ctx",
  // in that order), then GET origin + "/props" ("n_ctx", which wins), then, when neither gave a
  // size, GET origin + "/api/v0/models" (LM Studio's "loaded_context_length"); "meta".
  // "n_ctx_train" only when nothing else did. Each request is made once. Returns the error of
  // the model list only when it failed and no size was found. Blocks; the caller bounds it with
  // a deadline.
  // The answer of /models is kept in the result's models (a 404 as a server that lists none).
  Result<ModelInfo> DiscoverModel(const Context& ctx) const;

  // The models the server offers: GET base URL + "/models", retried as Chat retries (network
  // failures, 429 and 5xx, with the same waits). An answer without a list (a 4xx status other
  // than 401, 403, 407 and 429, 501, a body that is not JSON or holds no "data" list) means
  // that the server lists none (listed false), not an error. Returns the context's error when
  // ctx ends during a wait, else the last attempt's error (ErrorKind::Http with HTTPError for a
  // status). Blocks.
  Result<ModelList> ListModels(const Context& ctx) const;

  // The base URL without trailing "/" (as given otherwise, password included).
  const std::string& baseURL() const { return baseURL_; }

  // Retry settings. Set them, if at all, before the client is shared between threads; tests
  // shorten backoff.
  int maxRetries = 3;
  std::chrono::milliseconds backoff{1000};
  // Called before each wait of Chat and ListModels; may be empty. Runs on the calling thread.
  RetryNotice retryNotice{};

 private:
  class EncodedMessages;  // the last request's small messages and tool list, with their encodings

  struct RequestBody;  // the encoded request, in one text or in pieces

  Result<void> encodeRequest(const ChatRequest& request, RequestBody& out);
  Result<ChatResponse> exchange(const Context& ctx, const RequestBody& body, bool& retryable) const;
  Result<json> getJSON(const Context& ctx, const std::string& url) const;
  // Tells retryNotice, then waits before the attempt after `attempt` failed ones.
  Result<void> waitBeforeRetry(const Context& ctx, int attempt) const;
  std::vector<http::Header> headers(bool withBody) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  http::Client http_;
  std::unique_ptr<EncodedMessages> encoded_;
};

// NewOpenAIClient(options) for callers that hold the client through the Client interface.
std::unique_ptr<OpenAIClient> NewOpenAIClient(Options options);

// The class of err: the first rule of the server table in server_errors.cpp that the HTTPError it
// is or wraps satisfies (status range, then a pattern over the body snippet, the error object's
// message or its code); None for every other error. An error object inside a 200 reply is
// judged with its numeric "code" as the status when that is 400 to 599, else as a 400. The
// general rules come last: "context" with "exceed", "length", "too long" or "overflow", "too
// many tokens" or "maximum context" (400 to 500) is an overflow; status 501, or 400 to 501 with
// "tool" or "function", is tools-unsupported. Pure; time linear in the texts.
ErrorClass Classify(const Error& err);

// Classify(err) is ContextOverflow.
bool IsContextOverflow(const Error& err);
// Classify(err) is ToolsUnsupported.
bool IsToolsUnsupported(const Error& err);
// Classify(err) is BadToolCall.
bool IsBadToolCall(const Error& err);

// Reads the fields of HTTPError that come from the server's error object out of a body (JSON,
// or event-stream lines "data: {...}"); leaves them empty when the body holds none.
void ReadErrorObject(std::string_view body, HTTPError& out);

// The origin of a base URL: the text up to, not including, the first "/" after "://" (the
// whole text when it has no "://" or no "/" after it).
std::string Origin(std::string_view baseURL);

}  // namespace tidewell::llm
