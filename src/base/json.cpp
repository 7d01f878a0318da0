#include "base/json.h"

#include <array>
#include <charconv>

namespace tidewell {
namespace {

// The escape of each ASCII byte inside a string; empty: the byte is copied. Control characters
// other than \t \n \r, and < > & (which some consumers treat as markup), are written as \u00XX.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> t{};
  constexpr std::string_view control[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (size_t i = 0; i < 32; ++i) t[i] = control[i];
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['&'] = "\\u0026";
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence that starts with the non-ASCII byte s[i]: its length and whether it is well
// formed. A malformed one covers its lead byte and the continuation bytes that fit it (the rest of
// the text when it is cut short), which together become one U+FFFD, as the library's replacing
// encoder does.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequenceAt(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t j = 1; j <= need; ++j) {
    if (i + j >= s.size()) return {s.size() - i, false};
    auto b = static_cast<unsigned char>(s[i + j]);
    if (b < lo || b > hi) return {j, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

// U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
std::string_view lineSeparatorEscape(std::string_view s, size_t i) {
  if (s.compare(i, 3, "\xE2\x80\xA8") == 0) return "\\u2028";
  if (s.compare(i, 3, "\xE2\x80\xA9") == 0) return "\\u2029";
  return {};
}

// The bytes appendString must look at: those with an escape, and every non-ASCII byte.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (size_t i = 0; i < 256; ++i) t[i] = i >= 0x80 || !kEscapes[i].empty();
  return t;
}();

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t copied = 0;  // s[copied, i) is pending verbatim
  size_t i = 0;
  while (true) {
    while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    std::string_view escape = kEscapes[c & 0x7F];
    size_t width = 1;
    if (c >= 0x80) {
      Sequence seq = sequenceAt(s, i);
      width = seq.length;
      escape = !seq.valid ? kReplacement : width == 3 ? lineSeparatorEscape(s, i) : "";
    }
    if (escape.empty()) {
      i += width;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    out += escape;
    i += width;
    copied = i;
  }
  out.append(s.data() + copied, s.size() - copied);
  out += '"';
}

void appendIndent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

template <class Int>
void appendInteger(std::string& out, Int n) {
  char buf[24];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes value in the layout of the library's dump (compact when indent < 0). Returns false for
// kinds this writer leaves to the library (binary and discarded values), which never come from
// parsed text.
template <class J>
bool appendValue(std::string& out, const J& value, int indent, int level);

template <class J>
bool appendObject(std::string& out, const J& value, int indent, int level) {
  if (value.empty()) {
    out += "{}";
    return true;
  }
  out += '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) appendIndent(out, indent, level + 1);
    appendString(out, it.key());
    out += indent >= 0 ? ": " : ":";
    if (!appendValue(out, it.value(), indent, level + 1)) return false;
  }
  if (indent >= 0) appendIndent(out, indent, level);
  out += '}';
  return true;
}

template <class J>
bool appendArray(std::string& out, const J& value, int indent, int level) {
  if (value.empty()) {
    out += "[]";
    return true;
  }
  out += '[';
  bool first = true;
  for (const J& item : value) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) appendIndent(out, indent, level + 1);
    if (!appendValue(out, item, indent, level + 1)) return false;
  }
  if (indent >= 0) appendIndent(out, indent, level);
  out += ']';
  return true;
}

template <class J>
bool appendValue(std::string& out, const J& value, int indent, int level) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::object:
      return appendObject(out, value, indent, level);
    case Type::array:
      return appendArray(out, value, indent, level);
    case Type::string:
      appendString(out, value.template get_ref<const std::string&>());
      return true;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return true;
    case Type::null:
      out += "null";
      return true;
    case Type::number_integer:
      appendInteger(out, value.template get<std::int64_t>());
      return true;
    case Type::number_unsigned:
      appendInteger(out, value.template get<std::uint64_t>());
      return true;
    case Type::number_float:
      out += value.dump();  // the library's shortest round-trip form ("null" when not finite)
      return true;
    default:
      return false;
  }
}

// The library's own encoding with its escapes rewritten into the forms above, for the values
// appendValue leaves to it. Structural characters never need escaping, so every byte that is
// changed sits inside a string.
std::string rewriteEscapes(const std::string& raw) {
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
    if (c == '<' || c == '>' || c == '&') {
      out += kEscapes[static_cast<unsigned char>(c)];
      continue;
    }
    std::string_view separator = c == '\xE2' ? lineSeparatorEscape(raw, i) : "";
    if (!separator.empty()) {
      out += separator;
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

template <class J>
std::string encode(const J& value, int indent) {
  try {
    std::string out;
    if (appendValue(out, value, indent, 0)) return out;
    return rewriteEscapes(
        value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";  // out of memory, or a value that is not JSON at all
  }
}

template <class J>
void append(std::string& out, const J& value) {
  size_t mark = out.size();
  try {
    if (appendValue(out, value, -1, 0)) return;
  } catch (const std::exception&) {
    // out of memory: the library path below fails the same way and gives "null"
  }
  out.resize(mark);
  out += encode(value, -1);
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
void AppendJSON(std::string& out, const json& value) { append(out, value); }
void AppendJSON(std::string& out, const ordered_json& value) { append(out, value); }
void AppendJSONString(std::string& out, std::string_view text) { appendString(out, text); }
Result<json> ParseJSON(std::string_view text) { return parse<json>(text); }
Result<ordered_json> ParseOrderedJSON(std::string_view text) { return parse<ordered_json>(text); }

}  // namespace tidewell
