#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/guarded.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "http/url.h"

namespace tidewell::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The receive buffer of transfers whose body goes to a receiver as it arrives (libcurl's default
// is 16 KiB; 0 asks for it).
constexpr long sinkBufferBytes = 256L << 10;

// One easy handle driven by its own multi handle, with the settings that every exchange shares
// set once. The multi handle holds the connection cache, so connections survive between
// exchanges made through the same pair; the multi interface lets a cancellation wake the
// transfer at once instead of at the next progress tick.
struct Connection {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  char errbuf[CURL_ERROR_SIZE] = {};
};

// When a transfer began, when its TCP connection was seen established, and when the request
// was seen sent in full.
struct ConnectClock {
  Clock::time_point start;
  std::optional<Clock::time_point> connected;
  std::optional<Clock::time_point> sent;
};

// What the callbacks of one transfer read and fill in.
struct Transfer {
  CURL* easy = nullptr;
  size_t limit = 0;
  bool sized = false;   // expected has been looked up
  size_t expected = 0;  // the body's length as announced, when it is not compressed
  Response response;
  // The request body given as pieces: the piece being sent and where in it.
  bool loopback = false;  // the server is on this machine
  const BodyPieces* pieces = nullptr;
  size_t nextPiece = 0;
  std::string piece;
  size_t pieceOffset = 0;
  // The caller's receiver of the body, and the error with which it stopped the transfer.
  const std::function<Result<void>(const Response&, std::string_view)>* sink = nullptr;
  std::optional<Error> sinkError;
};

// The announced length of the body, when it is the length of what will be delivered (a
// compressed body announces its compressed length).
size_t announcedLength(Transfer& t) {
  if (!t.response.HeaderValue("Content-Encoding").empty()) return 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced <= 0) return 0;
  size_t n = static_cast<size_t>(announced);
  return t.limit > 0 ? std::min(n, t.limit) : n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t.sized) {
    t.sized = true;
    t.expected = announcedLength(t);
  }
  if (t.sink != nullptr) {
    try {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
      Result<void> taken = (*t.sink)(t.response, std::string_view(data, len));
      if (taken.ok()) return len;
      t.sinkError = taken.error();
    } catch (const std::exception& e) {
      t.sinkError = Error::Msg(e.what());
    }
    return 0;
  }
  Body& body = t.response.body;
  // Nothing may be thrown through libcurl: running out of memory ends the transfer instead.
  try {
    if (t.limit > 0 && body.size() + len > t.limit) {
      body.Append(std::string_view(data, t.limit - body.size()), t.expected);
      t.response.truncated = true;
      return 0;  // stops the transfer; Do turns the write error back into success
    }
    body.Append(std::string_view(data, len), t.expected);
  } catch (const std::exception&) {
    t.response.truncated = false;
    return 0;
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (text::HasPrefix(line, "HTTP/")) {
    t.response.headers.clear();  // a new reply begins (after 100 Continue, for example)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.response.headers.push_back(Header{std::string(text::TrimSpace(line.substr(0, colon))),
                                      std::string(text::TrimSpace(line.substr(colon + 1)))});
  return len;
}

// Hands libcurl the next bytes of a body given as pieces, asking for each piece as it is needed.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t room = size * count;
  if (t.pieces == nullptr) return 0;
  while (t.pieceOffset == t.piece.size()) {
    if (t.nextPiece >= t.pieces->count) return 0;
    t.piece.clear();
    t.pieceOffset = 0;
    try {
      t.pieces->piece(t.nextPiece++, t.piece);
    } catch (const std::exception&) {
      return CURL_READFUNC_ABORT;  // nothing may be thrown through libcurl
    }
  }
  size_t n = std::min(room, t.piece.size() - t.pieceOffset);
  std::copy_n(t.piece.data() + t.pieceOffset, n, buffer);
  t.pieceOffset += n;
  return n;
}

// libcurl sends the body again from its start when a reused connection turned out closed.
int onSeek(void* user, curl_off_t offset, int origin) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t.nextPiece = 0;
  t.piece.clear();
  t.pieceOffset = 0;
  return CURL_SEEKFUNC_OK;
}

// Curl results that are network trouble worth another attempt.
bool isTransient(CURLcode code) {
  static constexpr CURLcode kTransient[] = {
      CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_CONNECT,
      CURLE_OPERATION_TIMEDOUT,    CURLE_SEND_ERROR,           CURLE_RECV_ERROR,
      CURLE_GOT_NOTHING,           CURLE_PARTIAL_FILE,         CURLE_HTTP2,
      CURLE_HTTP2_STREAM,
  };
  return std::find(std::begin(kTransient), std::end(kTransient), code) != std::end(kTransient);
}

// Kept out of line: inlined into transportError it trips a false maybe-uninitialized warning.
[[gnu::noinline]] std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

Error transportError(CURL* easy, CURLcode code, const char* errbuf) {
  std::string message = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  TransportDetail detail{static_cast<int>(code), isTransient(code), responseCode(easy) != 0};
  return Error::Make(ErrorKind::Unknown, lowerFirst(std::move(message))).With(detail);
}

Error limitError(std::string message) {
  return Error::Make(ErrorKind::Unknown, std::move(message))
      .With(TransportDetail{static_cast<int>(CURLE_OPERATION_TIMEDOUT), true, false});
}

Error cancelled(const Context& ctx, CURL* easy) {
  Result<void> err = ctx.Err();
  Error e = err.ok() ? Error::Cancelled() : err.error();
  return std::move(e).With(TransportDetail{0, false, responseCode(easy) != 0});
}

void setMethod(CURL* easy, const Request& request) {
  // The handle keeps what the last exchange set: every method setting is given anew.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  if (request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (request.pieces.count > 0 || request.pieces.size > 0) {
    // Without POSTFIELDS libcurl asks onRead for the body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.pieces.size));
    return;
  }
  // POSTFIELDS does not copy: the body is read from the caller's buffer as it is sent. A null
  // pointer would make libcurl ask onRead for the body instead.
  const char* data = request.body.empty() ? "" : request.body.data();
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasBody(const Request& request) {
  return !request.body.empty() || request.pieces.count > 0 || request.pieces.size > 0;
}

// The CA bundle libcurl verifies servers with when it is told none.
std::string builtInCABundle() {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  char* path = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
      path == nullptr) {
    return "";
  }
  return path;
}

}  // namespace

std::string Body::Text() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& b : blocks_) out += b;
  return out;
}

std::string Body::TakeText() {
  std::string out = blocks_.size() == 1 ? std::move(blocks_[0]) : Text();
  blocks_.clear();
  size_ = 0;
  return out;
}

std::vector<std::string> Body::TakeBlocks() {
  std::vector<std::string> out = std::move(blocks_);
  blocks_.clear();
  size_ = 0;
  return out;
}

void Body::Append(std::string_view data, size_t expected) {
  // A small first block unless the length is known: most bodies are short.
  constexpr size_t firstBlock = 16 * 1024;
  auto full = [](const std::string& b) { return b.size() >= std::min(b.capacity(), BlockBytes); };
  while (!data.empty()) {
    if (blocks_.empty() || full(blocks_.back())) {
      size_t want = expected > size_  ? std::min(BlockBytes, expected - size_)
                    : blocks_.empty() ? firstBlock
                                      : BlockBytes;
      blocks_.emplace_back().reserve(want);
    }
    std::string& block = blocks_.back();
    size_t n = std::min(data.size(), std::min(block.capacity(), BlockBytes) - block.size());
    block.append(data.substr(0, n));
    size_ += n;
    data.remove_prefix(n);
  }
}

void Body::Assign(std::string text) {
  blocks_.clear();
  size_ = text.size();
  if (!text.empty()) blocks_.push_back(std::move(text));
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

struct Client::Impl {
  Options options;
  std::string caFile;      // SSL_CERT_FILE at construction
  std::string caDir;       // SSL_CERT_DIR at construction
  std::string caFallback;  // the bundle used when neither is set
  Guarded<std::vector<std::unique_ptr<Connection>>> idle;
  // The last URL found valid and whether it names this machine: a client sends most of its
  // requests to one URL, and the answer depends on the text alone.
  struct CheckedURL {
    std::string url;
    bool loopback = false;
  };
  Guarded<CheckedURL> lastValid;

  Result<bool> validate(const std::string& url);
  std::unique_ptr<Connection> take();
  void setShared(CURL* easy, char* errbuf) const;
  void give(std::unique_ptr<Connection> conn);
  Result<void> checkTrust(const std::string& url) const;
  SlistPtr headerList(const Request& request) const;
  void configure(CURL* easy, const Request& request, curl_slist* headers, Transfer& t) const;
  Result<void> checkConnectLimits(CURLM* multi, CURL* easy, ConnectClock& clock, bool https) const;
  Result<void> checkHeaderLimit(CURL* easy, ConnectClock& clock, size_t bodySize,
                                int& waitMs) const;
  Result<void> run(const Context& ctx, Connection& conn, bool https, size_t bodySize) const;
  Result<Response> once(const Context& ctx, const Request& request, bool loopback,
                        std::string* redirectURL);
};

std::unique_ptr<Connection> Client::Impl::take() {
  {
    auto pool = idle.lock();
    if (!pool->empty()) {
      std::unique_ptr<Connection> conn = std::move(pool->back());
      pool->pop_back();
      return conn;
    }
  }
  auto conn = std::make_unique<Connection>();
  TIDEWELL_CHECK(conn->easy != nullptr && conn->multi != nullptr, "libcurl handle allocation");
  // Each pooled pair keeps at most one idle connection per host in practice, so the pool size
  // bounds the idle connections per host and the cache size bounds the total.
  long perPair = static_cast<long>(std::max<size_t>(
      1, options.maxIdleConnections / std::max<size_t>(1, options.maxIdlePerHost)));
  curl_multi_setopt(conn->multi.get(), CURLMOPT_MAXCONNECTS, perPair);
  setShared(conn->easy.get(), conn->errbuf);
  return conn;
}

// The settings every exchange shares, set once per handle: a handle keeps them between
// exchanges, so only what differs is set for each request.
void Client::Impl::setShared(CURL* easy, char* errbuf) const {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
  if (caFile.empty() && caDir.empty() && !options.caBundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.caBundle.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idleTimeout.count()));
  // libcurl counts the TLS handshake into its connect limit; the separate handshake limit is
  // enforced by checkConnectLimits.
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options.connectTimeout + options.tlsHandshakeTimeout).count()));
  if (options.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (!options.userAgent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
}

void Client::Impl::give(std::unique_ptr<Connection> conn) {
  // Drops the pointers into the finished exchange (header list, body, callbacks' data) and keeps
  // the shared settings, the live connections and the session caches.
  CURL* easy = conn->easy.get();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
  auto pool = idle.lock();
  if (pool->size() < std::max<size_t>(1, options.maxIdlePerHost)) pool->push_back(std::move(conn));
}

// Without a CA bundle libcurl fails every https exchange with "error setting certificate file";
// the fix is a package, so the message says which.
Result<void> Client::Impl::checkTrust(const std::string& url) const {
  if (!caFile.empty() || !caDir.empty() || caFallback.empty()) return {};
  if (!text::HasPrefix(text::ToLower(url.substr(0, 8)), "https://")) return {};
  std::error_code ec;
  if (std::filesystem::exists(caFallback, ec)) return {};
  return Error::Msg(
             fmt::format("missing CA certificate bundle {}: install the ca-certificates package",
                         caFallback))
      .With(TransportDetail{static_cast<int>(CURLE_SSL_CACERT_BADFILE), false, false});
}

SlistPtr Client::Impl::headerList(const Request& request) const {
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const Header& h : request.headers) {
    hasContentType = hasContentType || text::EqualFold(h.name, "Content-Type");
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would otherwise announce form data for every body and stall large bodies on an
  // "Expect: 100-continue" round trip that many servers never answer.
  if (hasBody(request) && !hasContentType) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  return SlistPtr(list);
}

void Client::Impl::configure(CURL* easy, const Request& request, curl_slist* headers,
                             Transfer& t) const {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Compression saves nothing on this machine's loopback and costs an inflate of every reply.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, t.loopback ? nullptr : "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  setMethod(easy, request);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  // A body handed on as it arrives (a download to disk) moves in larger pieces: fewer calls of
  // the receiver and of its writes.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.bodySink ? sinkBufferBytes : 0L);
}

namespace {

// True when one of the sockets the transfer waits on has completed its TCP connect. libcurl
// reports the connect time only once TLS is done too, so the sockets are asked directly; they
// are live while this thread is between libcurl calls.
bool tcpConnected(CURLM* multi) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  int maxfd = -1;
  if (curl_multi_fdset(multi, &readable, &writable, &failed, &maxfd) != CURLM_OK) return false;
  for (int fd = 0; fd <= maxfd; ++fd) {
    if (!FD_ISSET(fd, &readable) && !FD_ISSET(fd, &writable)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) continue;  // resolver pipes
    len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) return true;
  }
  return false;
}

}  // namespace

Result<void> Client::Impl::checkConnectLimits(CURLM* multi, CURL* easy, ConnectClock& clock,
                                              bool https) const {
  curl_off_t ready = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready > 0) return {};
  Clock::time_point now = Clock::now();
  if (!clock.connected && tcpConnected(multi)) clock.connected = now;
  if (!clock.connected && now - clock.start > options.connectTimeout) {
    return limitError(fmt::format("connection timed out after {} milliseconds",
                                  duration_cast<milliseconds>(now - clock.start).count()));
  }
  if (https && clock.connected && now - *clock.connected > options.tlsHandshakeTimeout) {
    return limitError("TLS handshake timeout");
  }
  return {};
}

// The wait for the reply's first byte once the request is out: the response-header limit. The
// poll between checks is shortened so that the limit is seen when it passes.
Result<void> Client::Impl::checkHeaderLimit(CURL* easy, ConnectClock& clock, size_t bodySize,
                                            int& waitMs) const {
  if (options.responseHeaderTimeout.count() <= 0) return {};
  curl_off_t firstByte = 0;
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
  if (firstByte > 0) return {};
  curl_off_t ready = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready == 0) return {};
  Clock::time_point now = Clock::now();
  if (!clock.sent) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (static_cast<size_t>(std::max<curl_off_t>(uploaded, 0)) < bodySize) return {};
    clock.sent = now;
  }
  auto waited = duration_cast<milliseconds>(now - *clock.sent);
  if (waited > options.responseHeaderTimeout) {
    return limitError(
        fmt::format("timed out awaiting response headers after {} milliseconds", waited.count()));
  }
  auto left = options.responseHeaderTimeout - waited;
  waitMs = static_cast<int>(std::clamp<milliseconds::rep>(left.count() + 1, 1, waitMs));
  return {};
}

Result<void> Client::Impl::run(const Context& ctx, Connection& conn, bool https,
                               size_t bodySize) const {
  CURL* easy = conn.easy.get();
  CURLM* multi = conn.multi.get();
  curl_multi_add_handle(multi, easy);
  // Removing the handle halts a transfer still in flight and drops its connection.
  ScopeExit remove([multi, easy] { curl_multi_remove_handle(multi, easy); });
  Context::Registration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  ConnectClock clock{Clock::now(), std::nullopt, std::nullopt};
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Error::Msg(curl_multi_strerror(mc));
    if (running == 0) break;
    if (ctx.Done()) return cancelled(ctx, easy);
    TIDEWELL_TRY(checkConnectLimits(multi, easy, clock, https));
    int waitMs = 1000;
    curl_off_t ready = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    if (ready == 0) waitMs = 50;  // the connect limits are checked between waits
    TIDEWELL_TRY(checkHeaderLimit(easy, clock, bodySize, waitMs));
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) return Error::Msg(curl_multi_strerror(mc));
  }
  int queued = 0;
  CURLMsg* msg = curl_multi_info_read(multi, &queued);
  CURLcode code = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
  if (code == CURLE_OK) return {};
  if (ctx.Done()) return cancelled(ctx, easy);
  return transportError(easy, code, conn.errbuf);
}

Result<Response> Client::Impl::once(const Context& ctx, const Request& request, bool loopback,
                                    std::string* redirectURL) {
  TIDEWELL_TRY(ctx.Err());
  TIDEWELL_TRY(checkTrust(request.url));
  std::unique_ptr<Connection> conn = take();
  CURL* easy = conn->easy.get();
  conn->errbuf[0] = '\0';
  Transfer t;
  t.easy = easy;
  t.limit = request.maxResponseBytes;
  t.pieces = &request.pieces;
  t.loopback = loopback;
  if (request.bodySink) {
    t.sink = &request.bodySink;
    t.limit = 0;
  }
  SlistPtr headers = headerList(request);
  configure(easy, request, headers.get(), t);
  bool https = text::HasPrefix(text::ToLower(request.url.substr(0, 8)), "https://");
  size_t bodySize = request.pieces.count > 0 || request.pieces.size > 0 ? request.pieces.size
                                                                        : request.body.size();
  Result<void> ran = run(ctx, *conn, https, bodySize);
  bool stoppedAtLimit = !ran.ok() && t.response.truncated &&
                        ran.error().Find<TransportDetail>() != nullptr &&
                        ran.error().Find<TransportDetail>()->curlCode == CURLE_WRITE_ERROR;
  if (t.sinkError) {
    give(std::move(conn));
    return *t.sinkError;
  }
  if (!ran.ok() && !stoppedAtLimit) {
    give(std::move(conn));
    return ran.error();
  }
  t.response.status = static_cast<int>(responseCode(easy));
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective != nullptr ? effective : request.url;
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  *redirectURL = location != nullptr ? location : "";
  give(std::move(conn));
  return std::move(t.response);
}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) impl_->caFile = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) impl_->caDir = dir;
  impl_->caFallback = impl_->options.caBundle.empty() ? builtInCABundle() : impl_->options.caBundle;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const Options& Client::options() const { return impl_->options; }

namespace {

// The request for the next hop of a redirect, following the rules browsers and Go's client use:
// 301, 302 and 303 become a GET without body, 307 and 308 repeat the request; credentials are
// not sent on to another host.
Request nextHop(const Request& prev, int status, const std::string& target) {
  Request next = prev;
  next.url = target;
  bool keepsMethod = status == 307 || status == 308;
  if (!keepsMethod && prev.method != "HEAD") {
    next.method = "GET";
    next.body = {};
    next.pieces = {};
    std::erase_if(next.headers, [](const Header& h) {
      return text::EqualFold(h.name, "Content-Type") || text::EqualFold(h.name, "Content-Length");
    });
  }
  if (HostAndPort(prev.url) != HostAndPort(target)) {
    std::erase_if(next.headers, [](const Header& h) {
      return text::EqualFold(h.name, "Authorization") || text::EqualFold(h.name, "Cookie") ||
             text::EqualFold(h.name, "Proxy-Authorization");
    });
  }
  return next;
}

}  // namespace

Result<bool> Client::Impl::validate(const std::string& url) {
  {
    auto last = lastValid.lock();
    if (!last->url.empty() && last->url == url) return last->loopback;
  }
  Result<bool> loopback = ValidateURLIsLoopback(url);
  if (loopback.ok()) *lastValid.lock() = CheckedURL{url, *loopback};
  return loopback;
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  Result<bool> loopback = impl_->validate(request.url);
  if (!loopback.ok()) return Error(loopback.error()).With(InvalidURLDetail{});
  std::string target;
  TIDEWELL_ASSIGN_OR_RETURN(Response response, impl_->once(ctx, request, *loopback, &target));
  Request hop;
  const Request* current = &request;
  for (int followed = 0; request.maxRedirects > 0 && isRedirect(response.status) && !target.empty();
       ++followed) {
    if (followed >= request.maxRedirects) {
      return Error::Msg(fmt::format("stopped after {} redirects", request.maxRedirects));
    }
    // The caller's check comes first, so that its refusal of a target names the cause in its
    // own words.
    if (request.checkRedirect) TIDEWELL_TRY(request.checkRedirect(target));
    TIDEWELL_ASSIGN_OR_RETURN(bool hopLoopback, ValidateURLIsLoopback(target));
    hop = nextHop(*current, response.status, target);
    current = &hop;
    TIDEWELL_ASSIGN_OR_RETURN(response, impl_->once(ctx, hop, hopLoopback, &target));
  }
  return response;
}

}  // namespace tidewell::http
