#include "toolcall/parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <utility>

#include "base/check.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"

namespace tidewell::toolcall {
namespace {

using text::TrimSpace;

// --- finding candidates ----------------------------------------------------------------------

const RE2& taggedPattern() {
  static const RE2 re(R"((?s)<tool_call>\s*(.*?)\s*</tool_call>)");
  TIDEWELL_CHECK(re.ok(), "tagged tool-call pattern");
  return re;
}

// Any one-word info string opens a block, so that a block in another language (an example
// ```bash block before the call) is passed over whole: its closing fence must not be taken as
// the opening fence of a block that swallows the real call. Only the words below can make a
// block a call (see candidates).
const RE2& fencedPattern() {
  static const RE2 re("(?s)```([^\\s`]*)[ \\t]*\\n(.*?)\\n?```");
  TIDEWELL_CHECK(re.ok(), "fenced tool-call pattern");
  return re;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// Calls onMatch with the submatches of every non-overlapping match, left to right.
template <size_t N, class F>
void forEachMatch(const RE2& re, std::string_view s, F onMatch) {
  re2::StringPiece input(s.data(), s.size());
  std::array<re2::StringPiece, N + 1> groups;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, groups.data(),
                                     static_cast<int>(groups.size()))) {
    onMatch(groups);
    size_t end = static_cast<size_t>(groups[0].data() - s.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

// Plain substring tests for the quoted key names: cheap, and enough to tell a call from other
// JSON a model shows in a fence.
bool looksLikeCall(std::string_view s) {
  bool hasArguments = s.find("\"arguments\"") != std::string_view::npos;
  return hasArguments && (s.find("\"tool\"") != std::string_view::npos ||
                          s.find("\"name\"") != std::string_view::npos);
}

// Tagged calls first, then fenced blocks, each in order of appearance.
std::vector<std::string_view> candidates(std::string_view content) {
  std::vector<std::string_view> found;
  forEachMatch<1>(taggedPattern(), content,
                  [&](const auto& g) { found.push_back(TrimSpace(view(g[1]))); });
  forEachMatch<2>(fencedPattern(), content, [&](const auto& g) {
    std::string_view word = view(g[1]);
    std::string_view body = TrimSpace(view(g[2]));
    bool callWord = word == "tool" || word == "tool_call";
    bool maybeCall = word.empty() || word == "json";
    if (callWord || (maybeCall && looksLikeCall(body))) found.push_back(body);
  });
  if (!found.empty()) return found;
  std::string_view whole = TrimSpace(content);
  if (text::HasPrefix(whole, "{") && text::HasSuffix(whole, "}") && looksLikeCall(whole)) {
    found.push_back(whole);
  }
  return found;
}

// --- raw JSON spans --------------------------------------------------------------------------
// The arguments are passed on exactly as the model wrote them, so the parser's tree is not
// enough: these helpers find the bytes of each value in text the parser has already accepted.
// They stay inside the text even if it were not valid.

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// The end of the string token that starts at i (on its opening quote).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at i.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isJSONSpace(s[i])) ++i;
    return i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

// Calls onItem(key token or empty, value) for each member of the object or element of the list
// that starts at i.
template <class F>
void forEachItem(std::string_view s, size_t i, F onItem) {
  bool isObject = i < s.size() && s[i] == '{';
  for (i = skipSpace(s, i + 1); i < s.size() && s[i] != '}' && s[i] != ']';) {
    std::string_view key;
    if (isObject) {
      size_t keyEnd = skipString(s, i);
      key = s.substr(i, keyEnd - i);
      i = skipSpace(s, skipSpace(s, keyEnd) + 1);  // past the colon
    }
    size_t end = std::min(skipValue(s, i), s.size());
    onItem(key, s.substr(std::min(i, end), end - std::min(i, end)));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
}

const char* typeOf(std::string_view raw) {
  if (raw.empty()) return "nothing";
  switch (raw[0]) {
    case '{':
      return "object";
    case '[':
      return "list";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The text of a string token.
Result<std::string> decodeString(std::string_view raw) {
  if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  TIDEWELL_ASSIGN_OR_RETURN(json value, ParseJSON(raw));
  if (!value.is_string()) return Error::Msg("invalid JSON: expected a string");
  return value.get<std::string>();
}

// --- call objects ----------------------------------------------------------------------------

struct RawCall {
  std::string tool;
  std::string name;
  std::string_view arguments;  // the value's bytes; empty when the key is absent
};

// A string member; null leaves the field as it was, as for an absent key.
Result<void> readName(std::string_view key, std::string_view raw, std::string& out) {
  if (raw == "null") return {};
  if (typeOf(raw) != std::string_view("string")) {
    return Error::Msg(
        fmt::format("invalid JSON: \"{}\" must be a string, got {}", key, typeOf(raw)));
  }
  TIDEWELL_ASSIGN_OR_RETURN(out, decodeString(raw));
  return {};
}

Result<RawCall> decodeCall(std::string_view raw) {
  RawCall call;
  if (raw == "null") return call;
  if (typeOf(raw) != std::string_view("object")) {
    return Error::Msg(fmt::format("invalid JSON: expected a call object, got {}", typeOf(raw)));
  }
  Result<void> status;
  forEachItem(raw, 0, [&](std::string_view keyToken, std::string_view value) {
    if (!status.ok()) return;
    Result<std::string> key = decodeString(keyToken);
    if (!key.ok()) {
      status = key.error();
    } else if (*key == "tool" || *key == "name") {
      status = readName(*key, value, *key == "tool" ? call.tool : call.name);
    } else if (*key == "arguments") {
      call.arguments = value;
    }
  });
  if (!status.ok()) return status.error();
  return call;
}

// Decodes the candidate as one call object or, when it begins with "[", a list of them. Every
// object is decoded before any is checked, so a type error anywhere wins.
Result<std::vector<RawCall>> decodeCalls(std::string_view s) {
  Result<json> valid = ParseJSON(s);
  if (!valid.ok()) return valid.error();
  std::vector<std::string_view> objects;
  if (!text::HasPrefix(s, "[")) {
    objects.push_back(s);
  } else {
    forEachItem(s, 0, [&](std::string_view, std::string_view item) { objects.push_back(item); });
  }
  std::vector<RawCall> calls;
  for (std::string_view object : objects) {
    TIDEWELL_ASSIGN_OR_RETURN(RawCall call, decodeCall(object));
    calls.push_back(std::move(call));
  }
  return calls;
}

// The argument text of a call: an object as written, "{}" for none, or the object held in a
// string (models that encode the arguments twice are accepted).
Result<std::string> normalizeArgs(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s == "null") return std::string("{}");
  std::string decoded;
  if (s.front() == '"') {
    Result<json> value = ParseJSON(s);
    if (!value.ok()) return value.error().Wrap("invalid arguments string");
    decoded = value->get<std::string>();
    s = TrimSpace(decoded);
  }
  if (!text::HasPrefix(s, "{") || !json::accept(s)) {
    return Error::Msg("arguments must be a JSON object");
  }
  return std::string(s);
}

Result<std::vector<Call>> parseCandidate(std::string_view candidate) {
  std::string_view s = TrimSpace(candidate);
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<RawCall> raws, decodeCalls(s));
  if (raws.empty()) return Error::Msg("empty list");
  std::vector<Call> calls;
  for (const RawCall& raw : raws) {
    Call call{.name = raw.tool.empty() ? raw.name : raw.tool};
    if (call.name.empty()) return Error::Msg("missing \"tool\" name");
    Result<std::string> args = normalizeArgs(raw.arguments);
    if (!args.ok()) return args.error().Wrap(fmt::format("tool {}", call.name));
    call.arguments = std::move(args).value();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

Parsed Parse(std::string_view content) {
  std::vector<std::string_view> found = candidates(content);
  if (found.empty()) return {};
  Parsed parsed{.found = true};
  for (size_t i = 0; i < found.size(); ++i) {
    Result<std::vector<Call>> calls = parseCandidate(found[i]);
    if (!calls.ok()) {
      parsed.calls.clear();
      parsed.error = calls.error().Wrap(fmt::format("tool call {} is malformed", i + 1));
      return parsed;
    }
    for (Call& call : *calls) {
      call.id = fmt::format("text-{}", parsed.calls.size() + 1);
      parsed.calls.push_back(std::move(call));
    }
  }
  return parsed;
}

}  // namespace tidewell::toolcall
