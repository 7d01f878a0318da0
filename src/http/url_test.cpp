#include "http/url.h"

#include <gtest/gtest.h>

namespace tidewell::http {
namespace {

TEST(ValidateURLTest, AcceptsOnlyHTTPWithAHost) {
  struct Case {
    std::string url;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", ""},
      {"HTTPS://example.org/a?b=c", ""},
      {"http://user:pw@[::1]:1/x", ""},
      {"ftp://example.org/f", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"example.org/v1", "bad scheme"},
      {"", "empty URL"},
      {"http:", "unsupported number of slashes following scheme"},
      {"http:/h/v1", "malformed URL: expected \"//\" after the scheme"},
      {"HTTPS:///h/v1", "malformed URL: expected \"//\" after the scheme"},
      {"http://exa mple", "bad hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<void> r = ValidateURL(c.url);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error);
  }
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host:1/v1", "http://user:xxxxx@host:1/v1"},
      {"https://user@host/v1", "https://user@host/v1"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"host:1/v1", "host:1/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactURL(in), out);
}

TEST(URLTest, HostAndPortAndLoopback) {
  struct Case {
    std::string url;
    std::string hostPort;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "127.0.0.1:8080", true},
      {"http://127.1.2.3/v1", "127.1.2.3:80", true},
      {"https://LocalHost/v1", "localhost:443", true},
      {"http://[::1]:9/", "[::1]:9", true},
      {"https://api.example.org/v1", "api.example.org:443", false},
      {"http://10.0.0.1:8000/v1", "10.0.0.1:8000", false},
      {"not a url", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HostAndPort(c.url), c.hostPort);
    EXPECT_EQ(IsLoopback(c.url), c.loopback);
  }
}

}  // namespace
}  // namespace tidewell::http
