#include "tools/html.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "base/text.h"

namespace tidewell::tools {
namespace {

struct NamedEntity {
  std::string_view name;
  std::string_view value;
};

struct NumericFix {
  uint32_t code;
  uint32_t rune;
};

#include "tools/html_entities.inc"

const RE2& compiled(const char* pattern) {
  // The patterns are program constants: each call site keeps its own static.
  return *new RE2(pattern);  // NOLINT: lives for the whole run
}

const RE2& titleRe() {
  static const RE2& re = compiled("(?is)<title[^>]*>(.*?)</title>");
  return re;
}
const RE2& commentRe() {
  static const RE2& re = compiled("(?s)<!--.*?-->");
  return re;
}
const RE2& dropBlocksRe() {
  static const RE2& re = compiled(
      "(?is)<(script|style|noscript|svg|head|template|iframe)\\b.*?</\\s*(script|style|noscript|"
      "svg|head|template|iframe)\\s*>");
  return re;
}
const RE2& anchorRe() {
  static const RE2& re = compiled(
      "(?is)<a\\b[^>]*?\\bhref\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))[^>]*>(.*?)</a\\s*>");
  return re;
}
const RE2& liTagRe() {
  static const RE2& re = compiled("(?i)<li\\b[^>]*>");
  return re;
}
const RE2& cellOpenRe() {
  static const RE2& re = compiled("(?i)<(td|th)\\b[^>]*>");
  return re;
}
const RE2& cellCloseRe() {
  static const RE2& re = compiled("(?i)</(td|th)\\s*>");
  return re;
}
const RE2& blockTagRe() {
  static const RE2& re = compiled(
      "(?i)</?(p|div|br|tr|table|section|article|header|footer|nav|main|aside|h[1-6]|ul|ol|dl|dt|"
      "dd|pre|blockquote|hr|form)\\b[^>]*>");
  return re;
}
const RE2& blankLinesRe() {
  static const RE2& re = compiled("\\n[ \\t]*(\\n[ \\t]*)+");
  return re;
}

// in with every match of re replaced by fn(groups), where groups[0] is the whole match. One
// pass: the search resumes after each match.
template <class F>
std::string replaceEach(std::string_view in, const RE2& re, F&& fn) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  re2::StringPiece text(in.data(), in.size());
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos <= in.size() && re.Match(text, pos, in.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t start = static_cast<size_t>(groups[0].data() - in.data());
    size_t end = start + groups[0].size();
    out.append(in.substr(pos, start - pos));
    fn(groups, out);
    if (end == start) {  // an empty match: keep one byte and move on
      if (end < in.size()) out.push_back(in[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < in.size()) out.append(in.substr(pos));
  return out;
}

std::string replaceAllWith(std::string_view in, const RE2& re, std::string_view with) {
  return replaceEach(
      in, re, [with](const std::vector<re2::StringPiece>&, std::string& out) { out.append(with); });
}

std::string_view sv(const re2::StringPiece& p) {
  return p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
}

// in without the matches of anyTagRe ("<", at least one byte other than ">", then ">"),
// replaced by with: the same matches, found with one scan instead of one search per tag.
std::string stripTags(std::string_view in, std::string_view with) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lt = in.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = in.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no tag can end any more
    if (gt == lt + 1) {                       // "<>" is not a tag; a later "<" may start one
      out.append(in.substr(pos, gt - pos));
      pos = gt;
      continue;
    }
    out.append(in.substr(pos, lt - pos));
    out.append(with);
    pos = gt + 1;
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

// in with each run of spacesRe (space, tab, form feed, vertical tab, U+00A0) replaced by one
// space, in one scan.
std::string collapseSpaces(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inRun = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    size_t len = 0;
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      len = 1;
    } else if (c == '\xc2' && i + 1 < in.size() && in[i + 1] == '\xa0') {
      len = 2;
    }
    if (len == 0) {
      out.push_back(c);
      inRun = false;
      continue;
    }
    if (!inRun) out.push_back(' ');
    inRun = true;
    i += len - 1;
  }
  return out;
}

const NamedEntity* findNamed(std::string_view name) {
  const NamedEntity* begin = std::begin(kNamedEntities);
  const NamedEntity* end = std::end(kNamedEntities);
  const NamedEntity* it = std::lower_bound(
      begin, end, name, [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character of a numeric reference, following the HTML rules; -1: drop it.
int32_t numericRune(uint64_t code) {
  for (const NumericFix& f : kNumericFixes) {
    if (f.code == code) return static_cast<int32_t>(f.rune);
  }
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0xFFFD;
  bool control = (code >= 0x1 && code <= 0x8) || (code >= 0xE && code <= 0x1F) ||
                 (code >= 0x7F && code <= 0x9F) || code == 0xB;
  bool nonChar = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
  if (control || nonChar) return -1;
  return static_cast<int32_t>(code);
}

// Decodes the reference that begins at s[i] == '&' into out; returns the bytes it used (0: not
// a reference).
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t digits = j;
    uint64_t code = 0;
    while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
      char c = s[j];
      int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      ++j;
    }
    if (j == digits) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    int32_t rune = numericRune(code);
    if (rune >= 0) text::AppendRune(out, rune);
    return j - i;
  }
  // A name: up to 32 bytes other than white space, "<", "&", "#" and ";", then maybe ";".
  size_t nameEnd = j;
  while (nameEnd < s.size() && nameEnd - j < 32 &&
         std::string_view("\t\n\f <&#;").find(s[nameEnd]) == std::string_view::npos) {
    ++nameEnd;
  }
  if (nameEnd == j) return 0;
  if (nameEnd < s.size() && s[nameEnd] == ';') {
    if (const NamedEntity* e = findNamed(s.substr(j, nameEnd + 1 - j)); e != nullptr) {
      out.append(e->value);
      return nameEnd + 1 - i;
    }
  }
  // The longest legacy name (one allowed without ";") at the start of the name.
  for (size_t len = std::min(nameEnd - j, size_t{32}); len >= 2; --len) {
    if (const NamedEntity* e = findNamed(s.substr(j, len)); e != nullptr) {
      out.append(e->value);
      return 1 + len;
    }
  }
  return 0;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

std::string decodeEntities(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(pos, amp - pos));
    size_t used = decodeOne(s, amp, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    pos = amp + used;
    amp = s.find('&', pos);
  }
  out.append(s.substr(pos));
  return out;
}

std::string resolveURL(std::string_view base, std::string_view ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::string(ref);
  std::string b(base);
  std::string r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return r;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return r;
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return r;
  std::string resolved(full);
  curl_free(full);
  return resolved;
}

std::string cleanHTML(std::string_view html) {
  std::string s = decodeEntities(stripTags(html, ""));
  s = collapseSpaces(s);
  return trimmed(s);
}

HtmlPage htmlToText(std::string_view src, std::string_view base) {
  std::string valid;
  if (!text::IsValidUTF8(src)) {
    valid = text::ToValidUTF8(src);
    src = valid;
  }
  HtmlPage page;
  re2::StringPiece title;
  if (RE2::PartialMatch(re2::StringPiece(src.data(), src.size()), titleRe(), &title)) {
    page.title = trimmed(decodeEntities(stripTags(sv(title), "")));
  }

  std::string s = replaceAllWith(src, commentRe(), "");
  s = replaceAllWith(s, dropBlocksRe(), " ");

  std::string baseText(base);
  bool baseIsURL = false;
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    baseIsURL = u && !baseText.empty() &&
                curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), 0) == CURLUE_OK;
  }
  std::map<std::string, size_t> numbers;
  s = replaceEach(s, anchorRe(), [&](const std::vector<re2::StringPiece>& g, std::string& out) {
    std::string_view raw = g[2].data() != nullptr   ? sv(g[2])
                           : g[3].data() != nullptr ? sv(g[3])
                                                    : sv(g[4]);
    std::string target = decodeEntities(raw);
    std::string label = trimmed(stripTags(sv(g[5]), ""));
    std::string lower = text::ToLower(target);
    if (text::HasPrefix(target, "#") || text::HasPrefix(lower, "javascript:") ||
        text::HasPrefix(lower, "mailto:")) {
      out.append(label);
      return;
    }
    if (baseIsURL) target = resolveURL(baseText, target);
    auto [it, added] = numbers.try_emplace(target, page.links.size() + 1);
    if (added) page.links.push_back(target);
    if (!label.empty()) {
      out.append(label);
      out.append(" [");
      out.append(std::to_string(it->second));
      out.append("]");
    }
  });

  s = replaceAllWith(s, liTagRe(), "\n- ");
  s = replaceAllWith(s, cellOpenRe(), "");
  s = replaceAllWith(s, cellCloseRe(), " | ");
  s = replaceAllWith(s, blockTagRe(), "\n");
  s = decodeEntities(stripTags(s, ""));
  s = collapseSpaces(s);

  std::string joined;
  joined.reserve(s.size());
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string_view line = text::TrimSpace(std::string_view(s).substr(start, nl - start));
    if (text::HasSuffix(line, " |")) line.remove_suffix(2);
    if (text::HasSuffix(line, "|")) line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (start > 0) joined.push_back('\n');
    joined.append(line);
    start = nl + 1;
  }
  page.text = trimmed(replaceAllWith(joined, blankLinesRe(), "\n\n"));
  return page;
}

}  // namespace tidewell::tools
