#pragma once

// The one HTTP client of the program, a thin wrapper on libcurl shared by the model client and
// the web tools, so that time limits, size limits, TLS trust and cancellation are written once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tidewell::http {

// The User-Agent of every request the program makes, unless a caller sets another.
inline constexpr std::string_view DefaultUserAgent = "tidewell/" TIDEWELL_VERSION;

struct Header {
  std::string name{};
  std::string value{};
};

// A request body written piece by piece while it is sent, for bodies that are too large to be
// held in one text next to what they are made from. Piece i is appended to out by piece(i, out);
// the pieces are asked for in order, from 0 again when the body has to be sent once more.
struct BodyPieces {
  size_t size = 0;   // the total number of bytes of all pieces (sent as Content-Length)
  size_t count = 0;  // the number of pieces
  std::function<void(size_t i, std::string& out)> piece{};
};

struct Response;

// One exchange to make. The body is sent as it is and is not copied: it must stay alive until
// Do returns.
struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string_view body{};
  // Used instead of body when set (count > 0 or size > 0).
  BodyPieces pieces{};
  // The response body is read up to this many bytes; the rest is not read (0: no limit).
  size_t maxResponseBytes = 0;
  // Redirects followed before the reply is returned as it is (0: none are followed).
  int maxRedirects = 0;
  // Asked before each redirect is followed with the absolute target URL; an error stops the
  // exchange with that error.
  std::function<Result<void>(const std::string& url)> checkRedirect{};
  // When set, the body of every reply (redirects included) is handed here piece by piece as it
  // arrives instead of being collected in Response::body, with the reply's status and headers
  // in head; maxResponseBytes does not apply. An error stops the transfer and Do returns it.
  std::function<Result<void>(const Response& head, std::string_view data)> bodySink{};
};

// A response body as it arrived, in blocks of at most BlockBytes (the first sized from the
// announced length when that is the length delivered), so that a large body is never copied
// while it grows and can be given back block by block while it is read.
class Body {
 public:
  static constexpr size_t BlockBytes = 1 << 20;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string>& blocks() const { return blocks_; }
  // The whole body as one text (a copy).
  std::string Text() const;
  // The whole body as one text; the body is empty afterwards.
  std::string TakeText();
  // The blocks; the body is empty afterwards.
  std::vector<std::string> TakeBlocks();

  // Appends data; the first block is sized from expected (the announced length) when known.
  void Append(std::string_view data, size_t expected = 0);
  // Replaces the body with one text (one block, whatever its size).
  void Assign(std::string text);

 private:
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

struct Response {
  int status = 0;
  std::string url{};              // the URL that gave this reply (after redirects)
  std::vector<Header> headers{};  // of this reply, names as the server sent them
  Body body{};
  bool truncated = false;  // the body was cut at maxResponseBytes

  // The first value of a header, its name compared without regard to case ("" when absent).
  std::string HeaderValue(std::string_view name) const;
};

// Carried by every error of Client::Do about the exchange itself, so that callers can decide on
// retries.
struct TransportDetail {
  int curlCode = 0;
  // A network failure, a time-out or a connection that ended early; never a cancellation.
  bool transient = false;
  // The failure happened while the body was read (the status line had arrived).
  bool afterHeaders = false;
};

// Carried by the error of a request that was never sent because its URL is unusable.
struct InvalidURLDetail {};

struct Options {
  // Limit for one exchange, reading the body included (zero: none).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // Limit from the request's last byte sent to the first byte of the reply (zero: none).
  std::chrono::milliseconds responseHeaderTimeout{0};
  std::chrono::seconds keepAlive{30};    // TCP keep-alive probe interval
  std::chrono::seconds idleTimeout{90};  // idle connections older than this are closed
  size_t maxIdleConnections = 100;
  size_t maxIdlePerHost = 4;
  std::string userAgent = std::string(DefaultUserAgent);  // empty: no User-Agent header
  // The CA bundle that verifies servers when neither SSL_CERT_FILE nor SSL_CERT_DIR is set;
  // empty: libcurl's own (/etc/ssl/certs/ca-certificates.crt on Debian). Tests point it
  // elsewhere.
  std::string caBundle{};
};

// An HTTP client on libcurl: TLS 1.2 or later with the platform's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), proxies from the standard environment variables, HTTP/2 where the
// server offers it, keep-alive and connection reuse between exchanges. Compressed replies are
// asked for only from servers on other machines. Thread-safe.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Makes one exchange (and the redirects the request allows) and returns the reply, whatever
  // its status. Blocks until the reply is read, a limit is hit or ctx ends; ending ctx aborts
  // the transfer at once and returns ctx's error (Cancelled or DeadlineExceeded). An unusable URL
  // fails as ValidateURL says, with an InvalidURLDetail, before anything is sent. Other failures
  // carry a TransportDetail; their message is libcurl's account of the cause, or "missing CA
  // certificate bundle <path>: install the ca-certificates package" for an https URL on a machine
  // without one.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidewell::http
