/*
 * Runs Client::Do over real sockets against servers inside the test process, and tests Body by
 * itself. A test starts a server on a loopback port, calls Do, then checks the reply, or the
 * error's message and its detail. httplib servers play ordinary HTTP and TLS peers, RawServer
 * sends exact bytes, and two bare listeners make a TLS handshake or a TCP connect hang. Handlers
 * record what they saw in captured variables before they reply, so the test reads them after Do
 * has returned. Proxy and trust settings come from environment variables, which are process-wide
 * and must stay set while Do runs.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "tests/support/raw_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_cert.h"

namespace tidewell::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An httplib server on 127.0.0.1 with its routes set by the test, stopped on destruction. A
// handler that must stall waits for Release(), which the destructor also calls.
class TestServer {
 public:
  TestServer() = default;
  // Release comes before stop and join: the serving thread ends only when its handlers have
  // returned, so one still waiting in Stall would make join hang. The joinable check covers a
  // server that was never started or whose bind failed.
  ~TestServer() {
    Release();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts serving after the routes have been added.
  void Start() {
    // The port is bound on the calling thread, so URL is valid as soon as Start returns; before
    // that it would give port 0. On a failed bind ASSERT_GT leaves Start only, not the test, and
    // no thread is started.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // For stalling handlers: announces that the stall began, then waits for the release.
  void Stall() {
    // Both flags are guarded by mu_ and are never set back. A release that comes before the stall
    // is therefore not lost, and any Stall after a Release returns at once.
    std::unique_lock lock(mu_);
    stalled_ = true;
    // One condition variable serves two kinds of waiter, handlers waiting for released_ and tests
    // waiting for stalled_, so notify_all is needed: notify_one could wake the wrong kind.
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void WaitStalled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stalled_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  httplib::Server server;
  int port = 0;

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool released_ = false;
};

// A handler that sends the headers and the first bytes of a body, then stalls.
void stallMidBody(TestServer& ts) {
  ts.server.Get("/stall", [&ts](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the number of bytes written so far. At offset 0 it sends
    // the 7 bytes of "partial"; at offset 7 it stalls, and once released it returns false, which
    // breaks the reply off without a final chunk.
    res.set_chunked_content_provider("text/plain", [&ts](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        ts.Stall();
        return false;
      }
      sink.write("partial", 7);
      return true;
    });
  });
}

TEST(ClientTest, ReadsBodyOnlyUpToTheLimit) {
  TestServer ts;
  std::string big(1 << 20, 'x');
  ts.server.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  ts.Start();
  Client client;
  // The server offers 1048576 bytes and the limit is 1000. Hitting the limit is a success with
  // truncated set, not an error, and the cut is exact to the byte.
  Result<Response> cut =
      client.Do(Context::Background(), {.url = ts.URL("/big"), .maxResponseBytes = 1000});
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.Text(), std::string(1000, 'x'));
  EXPECT_TRUE(cut->truncated);

  Result<Response> whole = client.Do(Context::Background(), {.url = ts.URL("/big")});
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->truncated);
  // The name is asked for in lower case while httplib sends "Content-Type", which exercises the
  // lookup without regard to case.
  EXPECT_EQ(whole->HeaderValue("content-type"), "text/plain");
}

TEST(ClientTest, ReusesTheConnectionAndSendsItsOwnHeaders) {
  TestServer ts;
  std::vector<int> ports;
  std::vector<httplib::Headers> seen;
  ts.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // The client's source port identifies the TCP connection: two requests with the same
    // remote_port arrived over one connection, which is how reuse is shown below.
    ports.push_back(req.remote_port);
    seen.push_back(req.headers);
    res.set_content(req.body, "text/plain");
  });
  ts.Start();
  Client client;
  for (int i = 0; i < 2; ++i) {
    Result<Response> r = client.Do(Context::Background(),
                                   {.method = "POST", .url = ts.URL("/echo"), .body = "payload"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body.Text(), "payload");
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "second exchange opened a new connection";
  const httplib::Headers& h = seen[0];
  EXPECT_EQ(h.find("User-Agent")->second, std::string(DefaultUserAgent));
  EXPECT_EQ(h.count("Expect"), 0u);
  EXPECT_EQ(h.count("Content-Type"), 0u) << "libcurl's form-data default leaked through";
}

TEST(ClientTest, CancellationAbortsATransferAtOnce) {
  TestServer ts;
  stallMidBody(ts);
  ts.Start();
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Do blocks, so it runs on a second thread while this one cancels. The lambda keeps its own copy
  // of ctx; client and ts are captured by reference and must outlive the task.
  auto pending = std::async(std::launch::async,
                            [&, ctx = ctx] { return client.Do(ctx, {.url = ts.URL("/stall")}); });
  // Waiting for the stall makes sure that the reply's headers and first bytes have been produced
  // before cancel runs. Without it the cancellation could come before the request was even sent,
  // and the test would no longer cover a transfer in progress.
  ts.WaitStalled();
  cancel();
  // The server stays stalled until the test ends, so only the cancellation can end the call.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  Result<Response> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  // A cancelled exchange carries a TransportDetail as well, so a caller that decides on retries
  // must look at transient, not at whether the detail is present.
  ASSERT_NE(r.error().Find<TransportDetail>(), nullptr);
  EXPECT_FALSE(r.error().Find<TransportDetail>()->transient);
}

TEST(ClientTest, ExchangeLimitCoversTheBody) {
  TestServer ts;
  stallMidBody(ts);
  ts.Start();
  // The headers arrive at once and the body never ends, so a limit that stopped counting at the
  // headers would let this call hang. afterHeaders below confirms that the time ran out inside the
  // body.
  Client client(Options{.timeout = 200ms});
  Result<Response> r = client.Do(Context::Background(), {.url = ts.URL("/stall")});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("timed out"));
  const TransportDetail* d = r.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->curlCode, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(d->transient);
  EXPECT_TRUE(d->afterHeaders);
}

// A listening socket that is never accepted from: the kernel completes TCP connects, but no
// TLS handshake is ever answered.
struct SilentListener {
  UniqueFd fd;
  int port = 0;
  SilentListener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd.get(), 8), 0);
    // The address was bound with port 0, which lets the kernel pick a free one. getsockname writes
    // the real port into addr, in network byte order, hence ntohs.
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
};

TEST(ClientTest, TLSHandshakeHasItsOwnLimit) {
  SilentListener silent;
  // The kernel completes the TCP connect by itself, so connectTimeout (30 s by default) is not
  // what ends this call, and there is no limit on the whole exchange. Only the 200 ms for the
  // handshake can give this message so soon.
  Client client(Options{.tlsHandshakeTimeout = 200ms});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
  Result<Response> r = client.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "TLS handshake timeout");
  ASSERT_NE(r.error().Find<TransportDetail>(), nullptr);
  EXPECT_TRUE(r.error().Find<TransportDetail>()->transient);
}

TEST(ClientTest, RefusedConnectionIsTransient) {
  int port = 0;
  {
    SilentListener closed;  // a port that was free a moment ago and is closed again
    port = closed.port;
  }
  Client client;
  Result<Response> r =
      client.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.ok());
  const TransportDetail* d = r.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(d->transient);
  // No status line was ever read, so the failure counts as one before the headers, unlike the
  // time-out inside a body above.
  EXPECT_FALSE(d->afterHeaders);
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1"));
}

TEST(ClientTest, FollowsRedirectsOnlyAsAllowed) {
  TestServer other;
  // Starts as "unset" so that an empty value later proves two things: the /landing handler ran,
  // and it found no Authorization header.
  std::string otherAuth = "unset";
  other.server.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    otherAuth = req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  other.Start();
  TestServer ts;
  ts.server.Post("/keep", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  ts.server.Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    // The target is built when the request is handled, not when the route is added, so it holds
    // the port that other got in Start.
    res.set_redirect(other.URL("/landing"), 303);
  });
  ts.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body + " " + req.get_header_value("Authorization"),
                    "text/plain");
  });
  ts.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  ts.Start();
  Client client;
  std::vector<Header> auth = {{"Authorization", "Bearer k"}};
  auto post = [&](const std::string& path, int max) {
    return client.Do(
        Context::Background(),
        {.method = "POST", .url = ts.URL(path), .headers = auth, .body = "b", .maxRedirects = max});
  };

  // The echo reads "POST b Bearer k" only if all three survived the redirect. The target is on the
  // same host and port, so the credentials may go along.
  Result<Response> kept = post("/keep", 10);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->body.Text(), "POST b Bearer k");  // 307 repeats method, body and credentials
  EXPECT_EQ(kept->url, ts.URL("/echo"));

  Result<Response> moved = post("/see-other", 10);
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->body.Text(), "landed");  // 303 turns into a GET
  EXPECT_EQ(otherAuth, "") << "credentials went on to another host";

  // With maxRedirects 0 the redirect itself is the reply: a success with status 307, not an error.
  Result<Response> unfollowed = post("/keep", 0);
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 307);

  // With a limit above 0, running out of redirects is an error. Here /loop is followed three times
  // and the fourth 302 stops the exchange, whereas a limit of 0 would have returned the first 302.
  Result<Response> loop =
      client.Do(Context::Background(), {.url = ts.URL("/loop"), .maxRedirects = 3});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "stopped after 3 redirects");

  Request vetoed{.method = "POST", .url = ts.URL("/see-other"), .body = "b", .maxRedirects = 10};
  // The hook's own error comes back from Do with its message unchanged. The message includes the
  // URL the hook was given, so the comparison also proves that it was asked about the absolute
  // target.
  vetoed.checkRedirect = [](const std::string& url) -> Result<void> {
    return Error::Msg("refused " + url);
  };
  Result<Response> refused = client.Do(Context::Background(), vetoed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "refused " + other.URL("/landing"));
}

TEST(ClientTest, SendsABodyGivenAsPiecesAgainAfterARedirect) {
  TestServer ts;
  std::vector<std::string> seen;
  ts.server.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  ts.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.get_header_value("Content-Length") + " " + req.body);
    res.set_content("ok", "text/plain");
  });
  ts.Start();
  // The pieces have 5, 200000, 0 and 1 bytes, 200006 in all. The long one is there so that the
  // body does not fit a small send buffer, and the empty one must not be taken for the end of the
  // body.
  const std::vector<std::string> parts = {"{\"a\":", std::string(200000, 'x'), "", "}"};
  size_t total = 0;
  for (const std::string& p : parts) total += p.size();
  Request request{.method = "POST", .url = ts.URL("/moved"), .maxRedirects = 10};
  // size has to equal the sum of the pieces because it is sent as Content-Length. The function
  // appends to out and refers to parts, which must stay alive until Do returns.
  request.pieces = {.size = total, .count = parts.size(), .piece = [&](size_t i, std::string& out) {
                      out += parts[i];
                    }};
  Client client;
  Result<Response> r = client.Do(Context::Background(), request);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  std::string whole = parts[0] + parts[1] + parts[3];
  // The 307 makes the client send the body a second time, to /echo, starting from piece 0 again.
  // Only /echo records, so one entry is expected: "200006 ", then the pieces joined in order, with
  // the empty one adding nothing.
  EXPECT_EQ(seen, std::vector<std::string>{std::to_string(total) + " " + whole});
}

// A pooled handle keeps its settings between exchanges; what one request set must not leak into
// the next.
TEST(ClientTest, AReusedHandleForgetsTheLastRequest) {
  TestServer ts;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    // An entry is method, body and X-Once joined by spaces, so a GET with neither is "GET" and two
    // spaces. Anything left over from the request before would show up between or after them.
    seen.push_back(req.method + " " + req.body + " " + req.get_header_value("X-Once"));
    res.set_content("reply", "text/plain");
  };
  ts.server.Post("/r", record);
  ts.server.Get("/r", record);
  ts.server.Put("/r", record);
  ts.server.Options("/r", record);
  ts.Start();
  // At most one idle connection is kept for the host, and the requests below run one after
  // another, so each has the chance to reuse what the last one left.
  Client client(Options{.maxIdlePerHost = 1});
  auto send = [&](Request request) {
    request.url = ts.URL("/r");
    Result<Response> r = client.Do(Context::Background(), request);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->body.Text() : "";
  };
  // The order matters: the POST sets a body and a header that the GET must not send, and the HEAD
  // reads no body, which the last GET must do again. httplib answers HEAD through the GET route,
  // so it is recorded as well.
  EXPECT_EQ(send({.method = "POST", .headers = {{"X-Once", "1"}}, .body = "b1"}), "reply");
  EXPECT_EQ(send({.method = "GET"}), "reply");
  EXPECT_EQ(send({.method = "PUT", .body = "b2"}), "reply");
  EXPECT_EQ(send({.method = "HEAD"}), "");
  EXPECT_EQ(send({.method = "GET"}), "reply");
  EXPECT_EQ(seen, (std::vector<std::string>{"POST b1 1", "GET  ", "PUT b2 ", "HEAD  ", "GET  "}));
}

using tidewell::testing::ScopedEnv;

// Compressed replies are asked for only from other machines (here: through a proxy, which the
// test server plays), and their length as announced is not taken for the body's.
TEST(ClientTest, AsksForCompressionOnlyFromOtherMachines) {
  TestServer ts;
  std::string big;
  while (big.size() < 3 * Body::BlockBytes) big += "line of a long and repetitive reply\n";
  std::vector<std::string> encodings;
  ts.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    encodings.push_back(req.get_header_value("Accept-Encoding"));
    res.set_content(big, "text/plain");
  });
  ts.Start();
  // The proxy is the test server itself, so a request for far.invalid reaches it without the name
  // being resolved. no_proxy keeps the first request direct, and NO_PROXY is cleared so that the
  // machine's own setting has no say.
  ScopedEnv proxy("http_proxy", ts.URL(""));
  ScopedEnv noProxy("no_proxy", "127.0.0.1");
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  Client client;
  Result<Response> local = client.Do(Context::Background(), {.url = ts.URL("/a")});
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(local->HeaderValue("Content-Encoding"), "");
  Result<Response> remote = client.Do(Context::Background(), {.url = "http://far.invalid/a"});
  ASSERT_TRUE(remote.ok()) << remote.error().Message();
  EXPECT_EQ(remote->HeaderValue("Content-Encoding"), "gzip");
  // Both replies must yield the same 3145752 bytes (87382 lines of 36), though the compressed one
  // announced a much smaller Content-Length. That is more than three full blocks, so the body
  // spans at least four.
  for (const Result<Response>* r : {&local, &remote}) {
    EXPECT_EQ((*r)->body.size(), big.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a mismatch.
    EXPECT_TRUE((*r)->body.Text() == big);
    for (const std::string& block : (*r)->body.blocks()) EXPECT_LE(block.size(), Body::BlockBytes);
  }
  EXPECT_EQ(encodings, (std::vector<std::string>{"", "gzip"}));
}

TEST(ClientTest, AMissingCABundleNamesThePackage) {
  ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  // Something does listen on the port, so a refused connection cannot be the cause of the failure;
  // the message must come from the bundle check.
  SilentListener silent;
  Client client(Options{.caBundle = "/nonexistent/ca-certificates.crt"});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
  Result<Response> r = client.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "missing CA certificate bundle /nonexistent/ca-certificates.crt: install the "
            "ca-certificates package");
  ASSERT_NE(r.error().Find<TransportDetail>(), nullptr);
  // Another attempt would find the same bundle missing, so the error must not invite a retry.
  EXPECT_FALSE(r.error().Find<TransportDetail>()->transient);

  // A trust store named by the environment is the operator's choice, and plain http needs none.
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  // The same missing bundle is configured, but SSL_CERT_DIR now takes its place. The call still
  // fails, since the listener never answers; the short handshake limit makes that quick, and only
  // the hint about the package must be gone.
  Client other(
      Options{.tlsHandshakeTimeout = 200ms, .caBundle = "/nonexistent/ca-certificates.crt"});
  Result<Response> tried = other.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(tried.ok());
  EXPECT_THAT(tried.error().Message(), Not(HasSubstr("ca-certificates package")));
  int closedPort = 0;
  {
    SilentListener closed;
    closedPort = closed.port;
  }
  Result<Response> plain = client.Do(
      Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"});
  ASSERT_FALSE(plain.ok());
  // Being refused by a closed port shows that the plain http request got as far as connecting and
  // was not stopped by the missing bundle.
  EXPECT_EQ(plain.error().Find<TransportDetail>()->curlCode, CURLE_COULDNT_CONNECT);
}

TEST(ClientTest, AnUnusableURLIsRefusedBeforeSending) {
  Client client;
  Result<Response> r = client.Do(Context::Background(), {.url = "ftp://example.org/f"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unsupported protocol scheme \"ftp\"");
  // The two details exclude each other here: an InvalidURLDetail says that nothing was sent, and
  // without a TransportDetail no caller takes the failure for one of the network.
  EXPECT_NE(r.error().Find<InvalidURLDetail>(), nullptr);
  EXPECT_EQ(r.error().Find<TransportDetail>(), nullptr);
}

using tidewell::testing::MakeSelfSignedCertificate;
using tidewell::testing::RawServer;
using tidewell::testing::TempDir;
using tidewell::testing::TestCertificate;

// An httplib TLS server on 127.0.0.1 answering every GET with the TLS version of its
// connection, and counting the requests it answered.
class TLSServer {
 public:
  // Takes a finished SSLServer so that each test can choose its certificate and protocol versions.
  // The handler and the thread hold this, so the object must stay where it is. The constructor
  // returns only once the server runs, so that stop in the destructor finds a running server to
  // end.
  explicit TLSServer(std::unique_ptr<httplib::SSLServer> server) : server_(std::move(server)) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++answered;
      res.set_content(req.ssl != nullptr ? SSL_get_version(req.ssl) : "plain", "text/plain");
    });
    port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TLSServer() {
    server_->stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;
  // Atomic because the server's threads count while the test thread reads. It goes up before the
  // reply is written, so a finished exchange is already counted.
  std::atomic<int> answered{0};

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

TEST(ClientTest, HTTPSTrustsOnlyTheConfiguredCertificates) {
  TempDir dir;
  TestCertificate cert = MakeSelfSignedCertificate(dir.path(), "server");
  TestCertificate other = MakeSelfSignedCertificate(dir.path(), "other");
  TLSServer ts(std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str()));
  ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  {
    // The certificate is self-signed and thus its own root: naming it in SSL_CERT_FILE is enough
    // to trust the server. The two URLs check that it is accepted for the address as well as for
    // the name localhost.
    ScopedEnv trusted("SSL_CERT_FILE", cert.certFile);
    Client client;
    for (std::string url : {ts.URL("/a"), "https://localhost:" + std::to_string(ts.port) + "/b"}) {
      Result<Response> r = client.Do(Context::Background(), {.url = url});
      ASSERT_TRUE(r.ok()) << url << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_THAT(r->body.Text(), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
    }
  }
  EXPECT_EQ(ts.answered, 2);

  ScopedEnv untrusted("SSL_CERT_FILE", other.certFile);
  // A new Client has no connection left from the trusted exchanges, so it has to make its own
  // handshake and verify the certificate against the other file.
  Client client;
  Result<Response> r = client.Do(Context::Background(), {.url = ts.URL("/c")});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("SSL certificate problem"));
  const TransportDetail* d = r.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->curlCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(d->transient) << "an untrusted server is not worth another attempt";
  EXPECT_EQ(ts.answered, 2) << "a request went to the untrusted server";
}

// A server that speaks nothing newer than TLS 1.1 is refused, though the server itself works:
// a client that allows the old versions gets its reply.
TEST(ClientTest, RefusesTLSBelowVersion1_2) {
  TempDir dir;
  TestCertificate cert = MakeSelfSignedCertificate(dir.path(), "old");
  // The steps are joined by &&, so one failure makes the whole setup report false. Security level
  // 0 is needed because OpenSSL 3 does not negotiate TLS 1.0 or 1.1 at its higher levels.
  auto setup = [&cert](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate_file(&ctx, cert.certFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_set_cipher_list(&ctx, "DEFAULT:@SECLEVEL=0") == 1 &&
           SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION) == 1;
  };
  TLSServer ts(std::make_unique<httplib::SSLServer>(setup));
  ScopedEnv trusted("SSL_CERT_FILE", cert.certFile);
  ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);

  // The control experiment: a bare curl handle, limited to TLS 1.0 and 1.1, talks to the same
  // server. If it cannot get "TLSv1.1" back, a refusal of Client would prove nothing about Client,
  // and the test is skipped.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> old(curl_easy_init(), &curl_easy_cleanup);
  std::string url = ts.URL("/old");
  std::string got;
  curl_easy_setopt(old.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(old.get(), CURLOPT_CAINFO, cert.certFile.c_str());
  curl_easy_setopt(
      old.get(), CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
  curl_easy_setopt(old.get(), CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  curl_easy_setopt(old.get(), CURLOPT_WRITEDATA, &got);
  // The unary plus turns the lambda into a plain function pointer, which curl_easy_setopt needs
  // because it takes its value through C varargs. Returning n tells libcurl that all bytes were
  // taken; any other count aborts the transfer.
  curl_easy_setopt(
      old.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, n);
        return n;
      });
  if (curl_easy_perform(old.get()) != CURLE_OK || got != "TLSv1.1") {
    GTEST_SKIP() << "this machine's TLS library will not speak TLS 1.1 at all";
  }
  ASSERT_EQ(ts.answered, 1);

  Client client;
  Result<Response> r = client.Do(Context::Background(), {.url = ts.URL("/new")});
  ASSERT_FALSE(r.ok()) << r->body.Text();
  EXPECT_THAT(r.error().Message(), HasSubstr("protocol version"));
  // Still 1, the control request: the handshake failed before Client could send its GET.
  EXPECT_EQ(ts.answered, 1);
}

// A listener whose accept queue is full: the kernel answers no further connection attempt, so
// a connect hangs as it does towards a host that drops packets.
struct FullListener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Keeps the connecting sockets open as long as the listener, the hanging one included, so that
  // the queue stays as the constructor left it.
  std::vector<UniqueFd> queued;
  int port = 0;
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd.get(), 0), 0);
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    // Fills the queue: connections that complete at once, until one does not.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because the connect that finds the queue full would otherwise block the
      // constructor itself.
      UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      int rc = connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{c.get(), POLLOUT, 0};
        // A poll result of 0 means that 100 ms passed without the connect completing, which on
        // loopback shows that the kernel no longer answers. Any other outcome goes on to the next
        // attempt, up to 8 in all.
        if (poll(&p, 1, 100) == 0) {
          queued.push_back(std::move(c));
          return;  // this one hangs: the queue is full
        }
      }
      queued.push_back(std::move(c));
    }
    ADD_FAILURE() << "could not fill the accept queue";
  }
};

TEST(ClientTest, ConnectAndResponseHeadersHaveTheirOwnLimits) {
  FullListener full;
  // Two limits on one client, each met by a different server below. The bounds of 3 s are far
  // above both and far below the 30 s that connectTimeout has by default, so they show that the
  // configured values were used.
  Client client(Options{.connectTimeout = 200ms, .responseHeaderTimeout = 300ms});
  Clock::time_point start = Clock::now();
  Result<Response> r = client.Do(Context::Background(),
                                 {.url = "http://127.0.0.1:" + std::to_string(full.port) + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), ::testing::MatchesRegex("connection timed out after [0-9]+ "
                                                           "milliseconds"));
  EXPECT_TRUE(r.error().Find<TransportDetail>()->transient);
  EXPECT_LT(Clock::now() - start, 3s);

  // Headers that never come, then headers at once with a body that takes longer than the header
  // limit: only the first is cut.
  RawServer slow([](RawServer& self, int fd, const std::string& head) {
    if (head.find("GET /silent ") == 0) return self.Stall();
    // Sends the headers and 2 of the 4 announced bytes at once, and the rest after 500 ms. That is
    // longer than the 300 ms allowed for the headers, so the exchange succeeds only if that limit
    // ends with the first byte of the reply.
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nsl");
    std::this_thread::sleep_for(500ms);
    RawServer::Send(fd, "ow");
  });
  start = Clock::now();
  Result<Response> silent = client.Do(Context::Background(), {.url = slow.URL("/silent")});
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.error().Message(),
              ::testing::MatchesRegex("timed out awaiting response headers after [0-9]+ "
                                      "milliseconds"));
  EXPECT_LT(Clock::now() - start, 3s);
  const TransportDetail* d = silent.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->transient);
  EXPECT_FALSE(d->afterHeaders);
  Result<Response> slowBody = client.Do(Context::Background(), {.url = slow.URL("/body")});
  ASSERT_TRUE(slowBody.ok()) << slowBody.error().Message();
  EXPECT_EQ(slowBody->body.Text(), "slow");
}

TEST(ClientTest, AConnectionClosedInTheBodyIsAnError) {
  RawServer dropping([](RawServer&, int fd, const std::string&) {
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  });
  Client client;
  Result<Response> r = client.Do(Context::Background(), {.url = dropping.URL("/f")});
  ASSERT_FALSE(r.ok());
  // 1000 bytes were announced and 100 sent, hence the 900. The short body is reported as an error
  // and not returned as a truncated reply, which is kept for maxResponseBytes.
  EXPECT_EQ(r.error().Message(), "transfer closed with 900 bytes remaining to read");
  const TransportDetail* d = r.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->curlCode, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(d->afterHeaders);
}

// The proxy variables as libcurl reads them: http_proxy (only in lower case, for plain http),
// https_proxy (a CONNECT tunnel), no_proxy or NO_PROXY naming hosts that are reached directly.
TEST(ClientTest, ProxiesFromTheEnvironment) {
  RawServer proxy([](RawServer&, int fd, const std::string& head) {
    if (head.find("CONNECT ") == 0) {
      RawServer::Send(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    RawServer::Send(fd,
                    "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  });
  TestServer origin;
  origin.server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  origin.Start();
  // Clears all eight names first, so that the proxy settings of the machine cannot change the
  // result. The vector is declared before the ScopedEnv objects that set values below, so it is
  // destroyed after them.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unset.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port);
  Client client;
  // Folds success and failure into one text, so that each case below is a single comparison.
  auto get = [&client](const std::string& url) {
    Result<Response> r = client.Do(Context::Background(), {.url = url});
    return r.ok() ? r->body.Text() : "error: " + r.error().Message();
  };
  std::string local = origin.URL("/local");
  {
    ScopedEnv upper("HTTP_PROXY", proxyURL);  // ignored for http, as curl does
    EXPECT_EQ(get(local), "direct");
  }
  ScopedEnv http("http_proxy", proxyURL);
  EXPECT_EQ(get("http://far.invalid/a?b=1"), "via proxy");
  EXPECT_EQ(get(local), "via proxy");  // loopback is no exception by itself
  {
    ScopedEnv none("no_proxy", "127.0.0.1");
    EXPECT_EQ(get(local), "direct");
    EXPECT_EQ(get("http://far.invalid/c"), "via proxy");
  }
  {
    ScopedEnv none("NO_PROXY", "example.org, 127.0.0.1");
    EXPECT_EQ(get(local), "direct");
  }
  ScopedEnv https("https_proxy", proxyURL);
  // The proxy refuses the tunnel with 403, so the exchange fails and the https request itself is
  // never sent. The proxy sees just the host and port, not the path.
  EXPECT_THAT(get("https://far.invalid/secret"), HasSubstr("CONNECT tunnel failed, response 403"));
  // The order and number of entries matter: the three direct fetches of /local leave no trace
  // here, and the one through the proxy appears once. Plain http is asked for by its absolute URL,
  // https by CONNECT with port 443.
  EXPECT_EQ(proxy.Requests(),
            (std::vector<std::string>{
                "GET http://far.invalid/a?b=1 HTTP/1.1", "GET " + local + " HTTP/1.1",
                "GET http://far.invalid/c HTTP/1.1", "CONNECT far.invalid:443 HTTP/1.1"}));
}

TEST(BodyTest, BlocksFollowTheAnnouncedLength) {
  std::string chunk(16 * 1024, 'z');
  Body known;
  // 2097252 bytes, given in pieces of 16384: 64 pieces fill a block exactly, 128 fill two, and the
  // last piece is cut to 100 bytes, which must land in a third block.
  size_t total = 2 * Body::BlockBytes + 100;
  std::string all;
  while (all.size() < total) {
    std::string_view piece =
        std::string_view(chunk).substr(0, std::min(chunk.size(), total - all.size()));
    known.Append(piece, total);
    all += piece;
  }
  ASSERT_EQ(known.blocks().size(), 3u);
  EXPECT_EQ(known.blocks()[2].size(), 100u);
  EXPECT_EQ(known.size(), total);
  EXPECT_TRUE(known.Text() == all);

  Body unknown;
  unknown.Append("abc");
  // With no announced length the first block starts small, so a short reply does not take up a
  // whole BlockBytes of memory.
  EXPECT_LE(unknown.blocks()[0].capacity(), 64u * 1024);
  // A single Append larger than the room left has to be split: 3 + 1048576 bytes do not fit one
  // block, and no block may exceed BlockBytes.
  unknown.Append(std::string(Body::BlockBytes, 'q'));
  EXPECT_EQ(unknown.size(), Body::BlockBytes + 3);
  for (const std::string& b : unknown.blocks()) EXPECT_LE(b.size(), Body::BlockBytes);
  std::string text = unknown.TakeText();
  // "abcq" spans the two Append calls, so it checks that they are joined in order. TakeText then
  // leaves the body empty.
  EXPECT_EQ(text.substr(0, 4), "abcq");
  EXPECT_TRUE(unknown.empty());
}

}  // namespace
}  // namespace tidewell::http
