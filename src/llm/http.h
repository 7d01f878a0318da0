#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tidewell::llm {

// The User-Agent every HTTP client of the program sends unless told otherwise.
inline constexpr std::string_view kDefaultUserAgent = "tidewell/" TIDEWELL_VERSION;

struct HttpHeader {
  std::string name{};
  std::string value{};
};

// One HTTP exchange to make. The body is sent as it is and is not copied: it must stay alive
// until Do returns.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string_view body{};
  // The response body is read up to this many bytes; the rest is not read (0: no limit).
  size_t maxResponseBytes = 0;
  // Redirects followed before the reply is returned as it is (0: none are followed).
  int maxRedirects = 0;
  // Asked before each redirect is followed with the absolute target URL; an error stops the
  // exchange with that error.
  std::function<Result<void>(const std::string& url)> checkRedirect{};
};

struct HttpResponse {
  int status = 0;
  std::string url{};                  // the URL that gave this reply (after redirects)
  std::vector<HttpHeader> headers{};  // of this reply, names as the server sent them
  std::string body{};
  bool truncated = false;  // the body was cut at maxResponseBytes

  // The first value of a header, its name compared without regard to case ("" when absent).
  std::string Header(std::string_view name) const;
};

// Carried by every error of HttpClient::Do, so that callers can decide on retries.
struct TransportDetail {
  int curlCode = 0;
  // A network failure, a time-out or a connection that ended early; never a cancellation.
  bool transient = false;
  // The failure happened while the body was read (the status line had arrived).
  bool afterHeaders = false;
};

struct HttpOptions {
  // Limit for one exchange, reading the body included (zero: none).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::seconds keepAlive{30};    // TCP keep-alive probe interval
  std::chrono::seconds idleTimeout{90};  // idle connections older than this are closed
  size_t maxIdleConnections = 100;
  size_t maxIdlePerHost = 4;
  std::string userAgent = std::string(kDefaultUserAgent);  // empty: no User-Agent header
};

// A thin, thread-safe HTTP client on libcurl shared by the model client and the web tools:
// TLS 1.2 or later with the platform's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured),
// proxies from the standard environment variables, HTTP/2 where the server offers it,
// keep-alive and connection reuse between exchanges.
// Checks that url is an absolute http or https URL that libcurl can send; the error names the
// fault. Never blocks.
Result<void> CheckURL(const std::string& url);

// The URL with the password of its user information replaced by "xxxxx", for messages and logs.
std::string RedactURL(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Makes one exchange (and the redirects the request allows) and returns the reply, whatever
  // its status. Blocks until the reply is read, a limit is hit or ctx ends; ending ctx aborts
  // the transfer at once and returns ctx's error (Cancelled or DeadlineExceeded). Other
  // failures carry a TransportDetail; their message is libcurl's account of the cause. An
  // unusable URL fails as CheckURL says, before anything is sent.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  const HttpOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidewell::llm
