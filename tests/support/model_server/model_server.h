#pragma once

// A scriptable chat-completions server on 127.0.0.1 for tests, benchmarks and the demo. It
// answers chat requests from a queue of scripted replies (script.h), answers GET /models and
// GET /props, and records every request it receives.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tests/support/model_server/script.h"

namespace tidewell::testing {

struct ModelServerOptions {
  int port = 0;                        // 0: any free port
  std::filesystem::path recordPath{};  // JSON lines, one per request; empty: none
  bool keepRequests = true;            // keep requests in memory for Requests()
  // Reject chat requests that declare tools, as a llama-server started without tool support
  // does, with this status.
  bool toolsUnsupported = false;
  int toolsUnsupportedStatus = 500;
  std::string apiKey{};  // when set, other bearer tokens get HTTP 401
  bool verbose = false;  // one line per request on standard error
};

struct RecordedRequest {
  size_t seq = 0;  // 1 for the first request
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // the raw bytes
  std::chrono::steady_clock::time_point received;            // when it arrived
  // When the server had written its reply (the epoch while it is being served, or when it sent
  // none): replied - received is the server's own time for the request, handler and writing.
  std::chrono::steady_clock::time_point replied{};

  // The value of a header (name in any case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed with its key order kept (null when it is not JSON).
  ordered_json Json() const;
};

class ModelServer {
 public:
  // Binds 127.0.0.1 and starts serving on a thread of its own. Errors: the port cannot be bound,
  // the record file cannot be created.
  static Result<std::unique_ptr<ModelServer>> Start(Script script, ModelServerOptions options = {});
  ~ModelServer();  // stops
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" and "http://127.0.0.1:PORT/v1".
  std::string Origin() const;
  std::string BaseURL() const;

  // Appends a reply to the queue (same forms as in a script file).
  Result<void> Add(const ordered_json& reply);
  void Add(ScriptReply reply);
  // Replies not yet used.
  size_t Remaining() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Blocks until n requests have arrived (true) or the timeout passes (false).
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // The same for the chat requests (POST) alone, leaving out the questions the agent asks at
  // start-up (GET /models, /props).
  std::vector<RecordedRequest> ChatRequests() const;
  size_t ChatRequestCount() const;
  bool WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving; wakes replies that are being delayed. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit ModelServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidewell::testing
