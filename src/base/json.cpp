#include "base/json.h"

namespace tidewell {
namespace {

// Rewrites the escapes of nlohmann's output into the forms listed in the header. Structural
// characters never need escaping, so every byte that is changed sits inside a string.
std::string normalize(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      if (e == 'b') {
        out += "\\u0008";
      } else if (e == 'f') {
        out += "\\u000c";
      } else {
        out += c;
        out += e;
      }
      ++i;
      continue;
    }
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string encode(const J& value, int indent) {
  try {
    return normalize(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";  // only reachable for values that are not JSON at all
  }
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the tail.
    size_t pos = what.find("] ");
    return Error::Msg("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
  }
}

}  // namespace

std::string EncodeJSON(const json& value, int indent) { return encode(value, indent); }
std::string EncodeJSON(const ordered_json& value, int indent) { return encode(value, indent); }
Result<json> ParseJSON(std::string_view text) { return parse<json>(text); }
Result<ordered_json> ParseOrderedJSON(std::string_view text) { return parse<ordered_json>(text); }

}  // namespace tidewell
