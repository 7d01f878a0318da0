#include "llm/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace tidewell::llm {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An httplib server on 127.0.0.1 with its routes set by the test, stopped on destruction. A
// handler that must stall waits for Release(), which the destructor also calls.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer() {
    Release();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts serving after the routes have been added.
  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // For stalling handlers: announces that the stall began, then waits for the release.
  void Stall() {
    std::unique_lock lock(mu_);
    stalled_ = true;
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

TEST(HttpClientTest, ReadsBodyOnlyUpToTheLimit) {
  TestServer ts;
  std::string big(1 << 20, 'x');
  ts.server.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  ts.Start();
  HttpClient client;
  Result<HttpResponse> cut =
      client.Do(Context::Background(), {.url = ts.URL("/big"), .maxResponseBytes = 1000});
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  EXPECT_TRUE(cut->truncated);

  Result<HttpResponse> whole = client.Do(Context::Background(), {.url = ts.URL("/big")});
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->Header("content-type"), "text/plain");
}

TEST(HttpClientTest, ReusesTheConnectionAndSendsItsOwnHeaders) {
  TestServer ts;
  std::vector<int> ports;
  std::vector<httplib::Headers> seen;
  ts.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    seen.push_back(req.headers);
    res.set_content(req.body, "text/plain");
  });
  ts.Start();
  HttpClient client;
  for (int i = 0; i < 2; ++i) {
    Result<HttpResponse> r = client.Do(
        Context::Background(), {.method = "POST", .url = ts.URL("/echo"), .body = "payload"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "payload");
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "second exchange opened a new connection";
  const httplib::Headers& h = seen[0];
  EXPECT_EQ(h.find("User-Agent")->second, std::string(kDefaultUserAgent));
  EXPECT_EQ(h.count("Expect"), 0u);
  EXPECT_EQ(h.count("Content-Type"), 0u) << "libcurl's form-data default leaked through";
}

TEST(HttpClientTest, CancellationAbortsATransferAtOnce) {
  TestServer ts;
  stallMidBody(ts);
  ts.Start();
  HttpClient client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto pending = std::async(std::launch::async,
                            [&, ctx = ctx] { return client.Do(ctx, {.url = ts.URL("/stall")}); });
  ts.WaitStalled();
  cancel();
  // The server stays stalled until the test ends, so only the cancellation can end the call.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  Result<HttpResponse> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  ASSERT_NE(r.error().Find<TransportDetail>(), nullptr);
  EXPECT_FALSE(r.error().Find<TransportDetail>()->transient);
}

TEST(HttpClientTest, ExchangeLimitCoversTheBody) {
  TestServer ts;
  stallMidBody(ts);
  ts.Start();
  HttpClient client(HttpOptions{.timeout = 200ms});
  Result<HttpResponse> r = client.Do(Context::Background(), {.url = ts.URL("/stall")});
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
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
};

TEST(HttpClientTest, TLSHandshakeHasItsOwnLimit) {
  SilentListener silent;
  HttpClient client(HttpOptions{.tlsHandshakeTimeout = 200ms});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
  Result<HttpResponse> r = client.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "TLS handshake timeout");
  ASSERT_NE(r.error().Find<TransportDetail>(), nullptr);
  EXPECT_TRUE(r.error().Find<TransportDetail>()->transient);
}

TEST(HttpClientTest, RefusedConnectionIsTransient) {
  int port = 0;
  {
    SilentListener closed;  // a port that was free a moment ago and is closed again
    port = closed.port;
  }
  HttpClient client;
  Result<HttpResponse> r =
      client.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.ok());
  const TransportDetail* d = r.error().Find<TransportDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(d->transient);
  EXPECT_FALSE(d->afterHeaders);
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1"));
}

TEST(HttpClientTest, FollowsRedirectsOnlyAsAllowed) {
  TestServer other;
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
  HttpClient client;
  std::vector<HttpHeader> auth = {{"Authorization", "Bearer k"}};
  auto post = [&](const std::string& path, int max) {
    return client.Do(
        Context::Background(),
        {.method = "POST", .url = ts.URL(path), .headers = auth, .body = "b", .maxRedirects = max});
  };

  Result<HttpResponse> kept = post("/keep", 10);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->body, "POST b Bearer k");  // 307 repeats method, body and credentials
  EXPECT_EQ(kept->url, ts.URL("/echo"));

  Result<HttpResponse> moved = post("/see-other", 10);
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->body, "landed");  // 303 turns into a GET
  EXPECT_EQ(otherAuth, "") << "credentials went on to another host";

  Result<HttpResponse> unfollowed = post("/keep", 0);
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 307);

  Result<HttpResponse> loop =
      client.Do(Context::Background(), {.url = ts.URL("/loop"), .maxRedirects = 3});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "stopped after 3 redirects");

  HttpRequest vetoed{
      .method = "POST", .url = ts.URL("/see-other"), .body = "b", .maxRedirects = 10};
  vetoed.checkRedirect = [](const std::string& url) -> Result<void> {
    return Error::Msg("refused " + url);
  };
  Result<HttpResponse> refused = client.Do(Context::Background(), vetoed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "refused " + other.URL("/landing"));
}

TEST(HttpClientTest, CheckURLAcceptsOnlyHTTP) {
  struct Case {
    std::string url;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", ""},
      {"HTTPS://example.org/a?b=c", ""},
      {"ftp://example.org/f", "unsupported protocol scheme \"ftp\""},
      {"example.org/v1", "bad scheme"},
      {"", "empty URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<void> r = CheckURL(c.url);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error);
  }
}

TEST(HttpClientTest, RedactURLHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host:1/v1", "http://user:xxxxx@host:1/v1"},
      {"https://user@host/v1", "https://user@host/v1"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"host:1/v1", "host:1/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactURL(in), out);
}

}  // namespace
}  // namespace tidewell::llm
