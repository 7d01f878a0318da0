#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/unique_fd.h"
#include "http/url.h"

namespace tidewell::config {

namespace {

// A line together with its line end must fit in this many bytes.
constexpr size_t kMaxLineBytes = 65536;

// The largest REQUEST_TIMEOUT whose nanosecond count still fits a signed 64-bit integer, so
// every user of the duration can convert it without overflowing.
constexpr int64_t kMaxTimeoutSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

// Reads up to `size` bytes into `buf`; 0 means end of input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t size)>;

// Splits a byte stream into lines at line feeds, dropping a carriage return before each line
// feed; a last line without a line feed counts. Holds at most one line in memory.
class LineScanner {
 public:
  explicit LineScanner(ReadFn read) : read_(std::move(read)) {}

  // The next line without its line end, or nullopt at the end of the input.
  Result<std::optional<std::string>> Next() {
    ++lineNo_;
    while (true) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxLineBytes) return tooLong();
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return std::optional<std::string>(dropCR(std::move(line)));
      }
      if (buf_.size() - start_ >= kMaxLineBytes) return tooLong();
      if (eof_) {
        if (start_ == buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return std::optional<std::string>(dropCR(std::move(line)));
      }
      TIDEWELL_TRY(fill());
    }
  }

 private:
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  Error tooLong() const {
    return Error::Msg(fmt::format("line {} does not fit in {} bytes", lineNo_, kMaxLineBytes))
        .Wrap("read error");
  }

  Result<void> fill() {
    buf_.erase(0, start_);
    start_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kMaxLineBytes);
    Result<size_t> n = read_(buf_.data() + old, kMaxLineBytes);
    if (!n.ok()) {
      buf_.resize(old);
      return n.error().Wrap("read error");
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return {};
  }

  ReadFn read_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  int lineNo_ = 0;
};

// A value wrapped in a matching pair of double quotes or apostrophes loses them; nothing inside
// is unescaped.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 &&
      ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// A non-negative decimal integer with an optional sign; empty means 0.
Result<int64_t> parseCount(std::string_view v) {
  if (v.empty()) return int64_t{0};
  std::string_view digits = v;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  std::string_view parsed = v.front() == '+' ? digits : v;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), n);
  if (!text::IsDigits(digits) || ec != std::errc() || ptr != parsed.data() + parsed.size()) {
    return Error::Msg(fmt::format("invalid integer {}", text::Quote(v)));
  }
  if (n < 0) return Error::Msg(fmt::format("must be >= 0, got {}", n));
  return n;
}

Error lineError(int line, std::string_view text) {
  return Error::Msg(fmt::format("line {}: {}", line, text));
}

Result<void> setAPIURL(Config& cfg, std::string_view v, int) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  cfg.apiURL = v;
  return {};
}

Result<void> setAPIKey(Config& cfg, std::string_view v, int) {
  cfg.apiKey = v;
  return {};
}

Result<void> setModel(Config& cfg, std::string_view v, int) {
  cfg.model = v;
  return {};
}

// A count setting; failures read "line N: KEY: cause".
Result<int64_t> countSetting(std::string_view v, int line, std::string_view key) {
  Result<int64_t> n = parseCount(v);
  if (!n.ok()) return n.error().Wrap(fmt::format("line {}: {}", line, key));
  return n;
}

Result<void> setContextSize(Config& cfg, std::string_view v, int line) {
  TIDEWELL_ASSIGN_OR_RETURN(cfg.contextSize, countSetting(v, line, "CONTEXT_SIZE"));
  return {};
}

// 0 or empty keeps the default limit.
Result<void> setRequestTimeout(Config& cfg, std::string_view v, int line) {
  TIDEWELL_ASSIGN_OR_RETURN(int64_t seconds, countSetting(v, line, "REQUEST_TIMEOUT"));
  if (seconds > kMaxTimeoutSeconds) {
    return Error::Msg(fmt::format("must be <= {}, got {}", kMaxTimeoutSeconds, seconds))
        .Wrap(fmt::format("line {}: REQUEST_TIMEOUT", line));
  }
  if (seconds > 0) cfg.requestTimeout = std::chrono::seconds(seconds);
  return {};
}

Result<void> setToolCalling(Config& cfg, std::string_view v, int line) {
  std::string lower = text::ToLower(v);
  if (lower.empty()) lower = "auto";
  if (lower != "auto" && lower != "native" && lower != "json") {
    return lineError(
        line, fmt::format("TOOL_CALLING must be auto, native or json, got {}", text::Quote(v)));
  }
  cfg.toolCalling = std::move(lower);
  return {};
}

Result<void> setSearchURL(Config& cfg, std::string_view v, int line) {
  if (v.empty()) return {};
  if (v.find("{query}") == std::string_view::npos) {
    return lineError(line, "SEARCH_URL must contain {query}");
  }
  if (!text::HasPrefix(v, "http://") && !text::HasPrefix(v, "https://")) {
    return lineError(line, "SEARCH_URL must be an http(s) URL");
  }
  cfg.searchURL = v;
  return {};
}

// A boolean as the policy block writes it: 1, yes, on, true or 0, no, off, false in any case;
// empty keeps the default (false).
Result<void> setStrictExitStatus(Config& cfg, std::string_view v, int line) {
  std::string lower = text::ToLower(v);
  if (lower.empty() || lower == "0" || lower == "no" || lower == "off" || lower == "false") {
    cfg.strictExitStatus = false;
  } else if (lower == "1" || lower == "yes" || lower == "on" || lower == "true") {
    cfg.strictExitStatus = true;
  } else {
    return lineError(line, fmt::format("STRICT_EXIT_STATUS: invalid boolean {}", text::Quote(v)));
  }
  return {};
}

using Setter = Result<void> (*)(Config& cfg, std::string_view value, int line);

struct KeyRule {
  std::string_view key;
  Setter set;
};

constexpr KeyRule kKeys[] = {
    {"API_URL", setAPIURL},
    {"API_KEY", setAPIKey},
    {"MODEL", setModel},
    {"CONTEXT_SIZE", setContextSize},
    {"REQUEST_TIMEOUT", setRequestTimeout},
    {"TOOL_CALLING", setToolCalling},
    {"SEARCH_URL", setSearchURL},
    {"STRICT_EXIT_STATUS", setStrictExitStatus},
};

const KeyRule* findKey(std::string_view key) {
  for (const KeyRule& rule : kKeys) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

Result<void> validate(const Config& cfg) {
  if (cfg.apiURL.empty()) return Error::Msg("API_URL is required");
  if (!http::ValidateURL(cfg.apiURL).ok()) {
    return Error::Msg(
        fmt::format("API_URL must be an http(s) URL, got {}", text::Quote(cfg.apiURL)));
  }
  if (cfg.model.empty()) return Error::Msg("MODEL is required");
  return {};
}

// Applies the grammar to one line; `firstLine` maps each upper-cased key to the line that
// defined it.
Result<void> parseLine(Config& cfg, std::map<std::string, int>& firstLine, std::string_view raw,
                       int line) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty() || trimmed.front() == '#') return {};
  size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return lineError(line, "expected KEY=VALUE");
  std::string key = text::ToUpper(text::TrimSpace(trimmed.substr(0, eq)));
  std::string_view value = unquote(text::TrimSpace(trimmed.substr(eq + 1)));
  if (key.empty()) return lineError(line, "empty key");
  auto [seen, inserted] = firstLine.emplace(key, line);
  if (!inserted) {
    return lineError(line,
                     fmt::format("duplicate key {} (first defined on line {})", key, seen->second));
  }
  const KeyRule* rule = findKey(key);
  if (rule == nullptr) {
    cfg.unknown.push_back(std::move(key));
    return {};
  }
  return rule->set(cfg, value, line);
}

Result<Config> parseStream(ReadFn read) {
  LineScanner scanner(std::move(read));
  Config cfg;
  std::map<std::string, int> firstLine;
  for (int line = 1;; ++line) {
    TIDEWELL_ASSIGN_OR_RETURN(std::optional<std::string> text, scanner.Next());
    if (!text) break;
    // An editor's UTF-8 byte-order mark would otherwise become part of the first key.
    if (line == 1 && text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    TIDEWELL_TRY(parseLine(cfg, firstLine, *text, line));
  }
  TIDEWELL_TRY(validate(cfg));
  return cfg;
}

}  // namespace

std::vector<std::string> KeyNames() {
  std::vector<std::string> names;
  for (const KeyRule& rule : kKeys) names.emplace_back(rule.key);
  return names;
}

std::string Config::MaskedKey() const { return MaskSecret(apiKey); }

Result<Config> Parse(std::string_view text) {
  return parseStream([text](char* buf, size_t size) mutable -> Result<size_t> {
    size_t n = std::min(size, text.size());
    text.copy(buf, n);
    text.remove_prefix(n);
    return n;
  });
}

Result<Config> Load(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::FromErrno(errno, "").Wrap("failed to open " + path.string());
  Result<Config> cfg = parseStream([&fd](char* buf, size_t size) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::FromErrno(errno, "");
    }
  });
  if (!cfg.ok()) return cfg.error().Wrap("failed to parse " + path.string());
  return cfg;
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "(empty)";
  if (secret.size() < 12) return "***";
  return std::string(secret.substr(0, 6)) + "..." + std::string(secret.substr(secret.size() - 3));
}

}  // namespace tidewell::config
