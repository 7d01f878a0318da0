#include "http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/text.h"

namespace tidewell::http {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// One part of a parsed URL ("" when it has none).
std::string part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(u, which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// The parsed URL, or the parser's complaint.
Result<URLPtr> parse(std::string_view url) {
  URLPtr u(curl_url());
  if (u == nullptr) return Error::Msg("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Error::Msg(lowerFirst(curl_url_strerror(rc)));
  return u;
}

}  // namespace

Result<bool> ValidateURLIsLoopback(std::string_view url) {
  if (url.empty()) return Error::Msg("empty URL");
  TIDEWELL_ASSIGN_OR_RETURN(URLPtr u, parse(url));
  std::string scheme = part(u.get(), CURLUPART_SCHEME);  // the parser lower-cases it
  if (scheme != "http" && scheme != "https") {
    return Error::Msg(fmt::format("unsupported protocol scheme {}", text::Quote(scheme)));
  }
  std::string host = text::ToLower(part(u.get(), CURLUPART_HOST));
  if (host.empty()) return Error::Msg("missing host");
  std::string_view rest = url.substr(url.find(':') + 1);
  if (!text::HasPrefix(rest, "//") || text::HasPrefix(rest, "///")) {
    return Error::Msg("malformed URL: expected \"//\" after the scheme");
  }
  return host == "localhost" || host == "[::1]" || text::HasPrefix(host, "127.");
}

Result<void> ValidateURL(std::string_view url) {
  TIDEWELL_TRY(ValidateURLIsLoopback(url));
  return {};
}

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string HostAndPort(std::string_view url) {
  Result<URLPtr> u = parse(url);
  if (!u.ok()) return "";
  std::string host = text::ToLower(part(u->get(), CURLUPART_HOST));
  if (host.empty()) return "";
  return host + ":" + part(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool IsLoopback(std::string_view url) {
  Result<bool> loopback = ValidateURLIsLoopback(url);
  return loopback.ok() && *loopback;
}

}  // namespace tidewell::http
