#include "tools/html.h"

#include <curl/curl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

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

// The page text is made in passes, each replacing the matches of one pattern in the output of
// the one before, so that markup a pass removes can join what the next pass sees:
//
//   title       (?is)<title[^>]*>(.*?)</title>
//   comment     (?s)<!--.*?-->
//   dropBlock   (?is)<(script|style|noscript|svg|head|template|iframe)\b.*?
//                   </\s*(script|style|noscript|svg|head|template|iframe)\s*>
//   anchor      (?is)<a\b[^>]*?\bhref\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>(.*?)</a\s*>
//   liTag       (?i)<li\b[^>]*>
//   cellOpen    (?i)<(td|th)\b[^>]*>
//   cellClose   (?i)</(td|th)\s*>
//   blockTag    (?i)</?(p|div|br|tr|table|section|article|header|footer|nav|main|aside|h[1-6]|
//                   ul|ol|dl|dt|dd|pre|blockquote|hr|form)\b[^>]*>
//   anyTag      (?s)<[^>]+>
//   spaces      [ \t\f\v\x{00a0}]+
//   blankLines  \n[ \t]*(\n[ \t]*)+
//
// Each pattern is matched by hand with the meaning a regular-expression engine gives it (the
// leftmost match, the shortest for the lazy parts; case folded as RE2 folds it, where "ſ"
// (U+017F) is an "s" and the Kelvin sign (U+212A) a "k"; \s is [\t\n\f\r ] and \b an ASCII
// word boundary): one scan from "<" to "<" per pass instead of an engine's search per match.
// Searches that a failed match would repeat from the same place are remembered, which keeps
// each pass linear in its input.

constexpr size_t npos = std::string_view::npos;

// The first c in s at or after i, or npos: memchr's answer, without a call for the short
// distances between the tags of a page.
size_t findByte(std::string_view s, size_t i, char c) {
  if (i >= s.size()) return npos;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (i + 16 <= s.size()) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return npos;
}

bool isWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// \b after a word character at s[i - 1]: s[i] is not a word character, or the text ends.
bool wordEnds(std::string_view s, size_t i) { return i >= s.size() || !isWord(s[i]); }
size_t skipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The end of name (lower-case ASCII letters and digits) matched at s[i] without regard to case,
// or npos.
size_t matchFold(std::string_view s, size_t i, std::string_view name) {
  for (char want : name) {
    if (i >= s.size()) return npos;
    char c = s[i];
    if (want >= 'a' && want <= 'z' && (c | 0x20) == want) {
      ++i;
    } else if (c == want) {
      ++i;
    } else if (want == 's' && s.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (want == 'k' && s.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return npos;
    }
  }
  return i;
}

// The lower-case ASCII letter that s[i] folds to (the byte itself when it is no letter).
char foldedAt(std::string_view s, size_t i) {
  char c = s[i];
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '\xc5' && s.substr(i, 2) == "\xc5\xbf") return 's';
  if (c == '\xe2' && s.substr(i, 3) == "\xe2\x84\xaa") return 'k';
  return c;
}

// Tag names (lower-case ASCII letters and digits, each beginning with a letter), found by their
// first letter, in the order of the list among those that share it.
struct NameSet {
  std::array<std::string_view, 32> names{};
  std::array<uint32_t, 26> byFirst{};

  template <size_t N>
  constexpr explicit NameSet(const std::string_view (&list)[N]) {
    static_assert(N <= 32);
    for (size_t i = 0; i < N; ++i) {
      names[i] = list[i];
      byFirst[static_cast<size_t>(list[i][0] - 'a')] |= uint32_t{1} << i;
    }
  }
};

// The end of the first name of set matched at s[i] and followed by a word boundary (wordEnd) or
// by whatever follows, or npos.
size_t matchName(std::string_view s, size_t i, const NameSet& set, bool wordEnd) {
  if (i >= s.size()) return npos;
  char first = foldedAt(s, i);
  if (first < 'a' || first > 'z') return npos;
  for (uint32_t m = set.byFirst[static_cast<size_t>(first - 'a')]; m != 0; m &= m - 1) {
    size_t end = matchFold(s, i, set.names[static_cast<size_t>(std::countr_zero(m))]);
    if (end != npos && (!wordEnd || wordEnds(s, end))) return end;
  }
  return npos;
}
size_t matchWordIn(std::string_view s, size_t i, const NameSet& set) {
  return matchName(s, i, set, true);
}

// The first position at or after a given one where find(s, x) succeeds, remembered: asked again
// from a position between the last question and its answer, the answer is the same.
class NextMatch {
 public:
  using Find = size_t (*)(std::string_view s, size_t x);
  NextMatch(std::string_view s, Find find) : s_(s), find_(find) {}
  size_t From(size_t x) {
    if (asked_ != npos && x >= asked_ && x <= found_) return found_;
    asked_ = x;
    found_ = x >= s_.size() ? npos : find_(s_, x);
    return found_;
  }

 private:
  std::string_view s_;
  Find find_;
  size_t asked_ = npos;
  size_t found_ = npos;
};

template <char C>
size_t findChar(std::string_view s, size_t x) {
  return findByte(s, x, C);
}

// The start of the first close tag "</" name "\s*>" at or after x, where name(s, i) gives the
// end of the name part matched at i, or npos.
template <size_t (*Name)(std::string_view, size_t)>
size_t findClose(std::string_view s, size_t x) {
  for (size_t lt = x; (lt = s.find("</", lt)) != npos; ++lt) {
    size_t end = Name(s, lt + 2);
    if (end == npos) continue;
    end = skipSpaces(s, end);
    if (end < s.size() && s[end] == '>') return lt;
  }
  return npos;
}

// The end of the close tag that begins at lt (known to match).
size_t closeEnd(std::string_view s, size_t lt) { return findByte(s, lt, '>') + 1; }

constexpr std::string_view dropList[] = {"script", "style",    "noscript", "svg",
                                         "head",   "template", "iframe"};
constexpr std::string_view cellList[] = {"td", "th"};
constexpr std::string_view blockList[] = {
    "p",   "div",  "br",    "tr", "table", "section", "article",    "header", "footer",
    "nav", "main", "aside", "h1", "h2",    "h3",      "h4",         "h5",     "h6",
    "ul",  "ol",   "dl",    "dt", "dd",    "pre",     "blockquote", "hr",     "form"};
constexpr NameSet dropNames(dropList);
constexpr NameSet cellNames(cellList);
constexpr NameSet blockNames(blockList);

// The end of the first name of set matched at s[i] (whatever follows it), or npos.
size_t matchAnyOf(std::string_view s, size_t i, const NameSet& set) {
  return matchName(s, i, set, false);
}

// What takes the place of the tag at some "<": the end of the tag (npos: it stays as it is) and
// its replacement.
struct TagEdit {
  size_t end = npos;
  std::string_view with;
};

// in with its tags edited in one pass: edit(in, lt, pos) answers for the "<" at lt, pos being
// where the text not yet copied begins, with a TagEdit, or with nullopt to give up (the result is
// then nullopt). The scan goes on after the end of a replaced tag.
template <class Edit>
std::optional<std::string> editTags(std::string_view in, Edit&& edit) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  for (size_t lt = findByte(in, 0, '<'); lt != npos; lt = findByte(in, lt + 1, '<')) {
    std::optional<TagEdit> e = edit(in, lt, pos);
    if (!e) return std::nullopt;
    if (e->end == npos) continue;
    out.append(in.substr(pos, lt - pos));
    out.append(e->with);
    pos = e->end;
    lt = e->end - 1;
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

// in with every tag that match(in, lt) accepts replaced by with; match returns the end of the
// tag beginning at lt, or npos.
template <class Match>
std::string replaceTags(std::string_view in, std::string_view with, Match&& match) {
  return *editTags(in, [&](std::string_view s, size_t lt, size_t) -> std::optional<TagEdit> {
    return TagEdit{.end = match(s, lt), .with = with};
  });
}

// <!-- ... --> removed. The scan looks for the rare "!" rather than for every "<".
std::string removeComments(std::string_view in) {
  std::string out;
  size_t pos = 0;
  size_t bang = in.find('!');
  while (bang != npos) {
    if (bang == 0 || in[bang - 1] != '<' || in.substr(bang + 1, 2) != "--") {
      bang = in.find('!', bang + 1);
      continue;
    }
    size_t open = bang - 1;
    size_t close = in.find("-->", open + 4);
    if (close == npos) break;  // no later comment can close either
    if (out.empty()) out.reserve(in.size());
    out.append(in.substr(pos, open - pos));
    pos = close + 3;
    bang = in.find('!', pos);
  }
  if (pos == 0) return std::string(in);
  out.append(in.substr(pos));
  return out;
}

size_t dropCloseName(std::string_view s, size_t i) {
  return matchAnyOf(s, skipSpaces(s, i), dropNames);
}

std::string dropBlocks(std::string_view in) {
  NextMatch close(in, findClose<dropCloseName>);
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  for (size_t lt = findByte(in, 0, '<'); lt != npos; lt = findByte(in, lt + 1, '<')) {
    size_t name = matchWordIn(in, lt + 1, dropNames);
    if (name == npos) continue;
    size_t end = close.From(name);
    if (end == npos) break;  // no later block can close either
    out.append(in.substr(pos, lt - pos));
    out.push_back(' ');
    pos = closeEnd(in, end);
    lt = pos - 1;
  }
  out.append(in.substr(pos));
  return out;
}

// in without the matches of anyTagRe ("<", at least one byte other than ">", then ">"),
// replaced by with: the same matches, found with one scan instead of one search per tag.
std::string stripTags(std::string_view in, std::string_view with) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lt = findByte(in, pos, '<');
    if (lt == std::string_view::npos) break;
    size_t gt = findByte(in, lt + 1, '>');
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
// space, appended to out in one scan.
void appendCollapsed(std::string_view in, std::string& out) {
  // The first bytes of a space: space, tab, form feed, vertical tab, and U+00A0's lead byte.
  static constexpr std::array<bool, 256> lead = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\f', '\v', '\xc2'}) t[c] = true;
    return t;
  }();
  auto spaceAt = [in](size_t i) -> size_t {  // the length of the space at i, or 0
    char c = in[i];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') return 1;
    return c == '\xc2' && i + 1 < in.size() && in[i + 1] == '\xa0' ? 2 : 0;
  };
  size_t pos = 0;  // the start of the bytes not yet copied
  size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && !lead[static_cast<unsigned char>(in[i])]) ++i;
    if (i == in.size()) break;
    size_t len = spaceAt(i);
    if (len == 0) {
      ++i;
      continue;
    }
    size_t end = i + len;
    while (end < in.size() && (len = spaceAt(end)) != 0) end += len;
    // A single space stays as it is: copied with the text around it.
    if (end - i == 1 && in[i] == ' ') {
      i = end;
      continue;
    }
    out.append(in.substr(pos, i - pos));
    out.push_back(' ');
    pos = end;
    i = end;
  }
  out.append(in.substr(pos));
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

// text::IsValidUTF8, eight bytes at a time through ASCII.
bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = 0;
    if (text::DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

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
  std::string collapsed;
  collapsed.reserve(s.size());
  appendCollapsed(s, collapsed);
  return trimmed(collapsed);
}

namespace {

// The content of the first <title ...>...</title>, or nullopt.
std::optional<std::string_view> findTitle(std::string_view s) {
  for (size_t lt = findByte(s, 0, '<'); lt != npos; lt = findByte(s, lt + 1, '<')) {
    size_t name = matchFold(s, lt + 1, "title");
    if (name == npos) continue;
    size_t gt = findByte(s, name, '>');
    if (gt == npos) return std::nullopt;  // no later title can open either
    for (size_t close = s.find("</", gt + 1); close != npos; close = s.find("</", close + 1)) {
      size_t end = matchFold(s, close + 2, "title");
      if (end != npos && end < s.size() && s[end] == '>') return s.substr(gt + 1, close - gt - 1);
    }
    return std::nullopt;  // nor close
  }
  return std::nullopt;
}

// One anchor as matched: where it ends, the href value and the content.
struct Anchor {
  size_t end = npos;
  std::string_view target;
  std::string_view content;
};

// The anchors of a text, found from left to right.
class AnchorScanner {
 public:
  explicit AnchorScanner(std::string_view s) : s_(s) {}

  // The anchor that begins at s[lt] == '<', or one with end npos. Sets skipTo to the first
  // position where a later anchor may begin when none begins here.
  Anchor At(size_t lt, size_t& skipTo) {
    skipTo = lt + 1;
    if (lt + 1 >= s_.size() || (s_[lt + 1] | 0x20) != 'a' || !wordEnds(s_, lt + 2)) return {};
    size_t gt = gt_.From(lt + 2);
    if (gt == npos) {
      skipTo = npos;  // no tag ends any more
      return {};
    }
    // Every later start before gt would try the same href positions with the same outcome.
    skipTo = gt;
    for (size_t h = lt + 3; h < gt; ++h) {
      if ((s_[h] | 0x20) != 'h' || isWord(s_[h - 1])) continue;
      size_t name = matchFold(s_, h, "href");
      if (name == npos) continue;
      size_t eq = skipSpaces(s_, name);
      if (eq >= s_.size() || s_[eq] != '=') continue;
      if (Anchor a = value(skipSpaces(s_, eq + 1)); a.end != npos) return a;
    }
    return {};
  }

 private:
  // The rest of an anchor from the href value at v: the first alternative that leads to a
  // whole match.
  Anchor value(size_t v) {
    if (v >= s_.size()) return {};
    for (char quote : {'"', '\''}) {
      if (s_[v] != quote) continue;
      size_t closing = (quote == '"' ? dquote_ : squote_).From(v + 1);
      if (closing == npos) continue;
      if (Anchor a = rest(closing + 1); a.end != npos) {
        a.target = s_.substr(v + 1, closing - v - 1);
        return a;
      }
    }
    if (isSpace(s_[v]) || s_[v] == '>') return {};
    size_t stop = v;
    while (stop < s_.size() && !isSpace(s_[stop]) && s_[stop] != '>') ++stop;
    Anchor a = rest(stop);
    a.target = s_.substr(v, stop - v);
    return a;
  }

  // [^>]*>(.*?)</a\s*> from i.
  Anchor rest(size_t i) {
    size_t gt = gt_.From(i);
    if (gt == npos) return {};
    size_t close = close_.From(gt + 1);
    if (close == npos) return {};
    Anchor a;
    a.content = s_.substr(gt + 1, close - gt - 1);
    a.end = closeEnd(s_, close);
    return a;
  }

  static size_t closeName(std::string_view s, size_t i) {
    return i < s.size() && (s[i] | 0x20) == 'a' ? i + 1 : npos;
  }

  std::string_view s_;
  NextMatch gt_{s_, findChar<'>'>};
  NextMatch dquote_{s_, findChar<'"'>};
  NextMatch squote_{s_, findChar<'\''>};
  NextMatch close_{s_, findClose<closeName>};
};

bool hasPrefixFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// The links of a page: targets resolved against its base once each, numbered in order of
// first appearance.
class LinkTable {
 public:
  LinkTable(std::string_view base, std::vector<std::string>& links)
      : links_(links), baseText_(base) {
    if (base.empty()) return;
    std::string text(base);
    CURLU* u = curl_url();
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
      base_.reset(u);
    } else if (u != nullptr) {
      curl_url_cleanup(u);
    }
    if (base_) dir_ = directoryOf(base_.get());
  }

  // The number of the link to target (as written in the page, references decoded).
  size_t Number(const std::string& target) {
    auto known = byTarget_.find(target);
    if (known != byTarget_.end()) return known->second;
    std::string resolved = base_ ? resolve(target) : target;
    auto [it, added] = byURL_.try_emplace(resolved, links_.size() + 1);
    if (added) links_.push_back(std::move(resolved));
    byTarget_.emplace(target, it->second);
    return it->second;
  }

 private:
  // The base URL up to the last "/" of its path, for an http or https base without query or
  // fragment whose path is made of unreserved characters and single slashes (else "": libcurl
  // joins other bases in ways of its own).
  static std::string directoryOf(CURLU* base) {
    char* scheme = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    char* fragment = nullptr;
    char* full = nullptr;
    std::string dir;
    if (curl_url_get(base, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(base, CURLUPART_QUERY, &query, 0) == CURLUE_NO_QUERY &&
        curl_url_get(base, CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_NO_FRAGMENT &&
        curl_url_get(base, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
        curl_url_get(base, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      std::string_view p(path);
      bool plain =
          !p.empty() && p[0] == '/' && p.find("//") == std::string_view::npos &&
          std::all_of(p.begin(), p.end(), [](char c) { return c == '/' || unreserved(c); });
      std::string_view f(full);
      if (plain && f.size() >= p.size() && f.substr(f.size() - p.size()) == p) {
        dir = std::string(f.substr(0, f.size() - p.size() + p.rfind('/') + 1));
      }
    }
    for (char* part : {scheme, path, query, fragment, full}) curl_free(part);
    return dir;
  }

  static bool unreserved(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  }

  // True when ref is a relative path that resolves to the base's directory followed by ref as
  // it is: path segments of unreserved characters (none empty, "." or ".."), maybe a non-empty
  // fragment of them.
  static bool plainRelative(std::string_view ref) {
    size_t hash = ref.find('#');
    std::string_view path = ref.substr(0, hash);
    if (path.empty()) return false;
    size_t segment = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/') {
        if (!unreserved(path[i])) return false;
        continue;
      }
      std::string_view seg = path.substr(segment, i - segment);
      bool last = i == path.size();
      if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
      segment = i + 1;
    }
    if (hash == std::string_view::npos) return true;
    std::string_view fragment = ref.substr(hash + 1);  // an empty one is dropped
    return !fragment.empty() && std::all_of(fragment.begin(), fragment.end(), unreserved);
  }

  // resolveURL's answer (which parses the base anew: a copy of a parsed base can resolve
  // differently when its host is malformed).
  std::string resolve(const std::string& ref) const {
    if (!dir_.empty() && plainRelative(ref)) return dir_ + ref;
    return resolveURL(baseText_, ref);
  }

  std::vector<std::string>& links_;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> base_{nullptr, &curl_url_cleanup};
  std::string baseText_;
  std::string dir_;  // directoryOf(base_)
  std::unordered_map<std::string, size_t> byTarget_;
  std::unordered_map<std::string, size_t> byURL_;
};

// Every anchor replaced by its text and the number of its link ("text [n]"), links to places
// in the page, scripts and mail by the text alone.
std::string replaceAnchors(std::string_view in, LinkTable& links) {
  AnchorScanner scan(in);
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  size_t lt = findByte(in, 0, '<');
  while (lt != npos) {
    size_t skipTo = 0;
    Anchor a = scan.At(lt, skipTo);
    if (a.end == npos) {
      if (skipTo == npos) break;
      lt = findByte(in, skipTo, '<');
      continue;
    }
    out.append(in.substr(pos, lt - pos));
    pos = a.end;
    lt = findByte(in, a.end, '<');
    std::string target = decodeEntities(a.target);
    std::string stripped = stripTags(a.content, "");
    std::string_view label = text::TrimSpace(stripped);
    if (text::HasPrefix(target, "#") || hasPrefixFold(target, "javascript:") ||
        hasPrefixFold(target, "mailto:")) {
      out.append(label);
      continue;
    }
    size_t number = links.Number(target);
    if (!label.empty()) {
      out.append(label);
      out.append(" [");
      out.append(std::to_string(number));
      out.append("]");
    }
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

// The end of the tag <name ...> (names: one of a list, followed by a word boundary), or npos.
auto openTag(const NameSet& names, bool slash) {
  return [&names, slash](std::string_view s, size_t lt) -> size_t {
    size_t i = lt + 1;
    if (slash && i < s.size() && s[i] == '/') ++i;
    size_t name = matchWordIn(s, i, names);
    if (name == npos) return npos;
    size_t gt = findByte(s, name, '>');
    return gt == npos ? npos : gt + 1;
  };
}

// The end of the list-item tag <li ...> at lt, or npos.
size_t liTagEnd(std::string_view in, size_t lt) {
  if (matchFold(in, lt + 1, "li") != lt + 3 || !wordEnds(in, lt + 3)) return npos;
  size_t gt = findByte(in, lt + 3, '>');
  return gt == npos ? npos : gt + 1;
}

// The end of the cell end tag </td> or </th> at lt, or npos.
size_t cellCloseEnd(std::string_view in, size_t lt) {
  if (lt + 1 >= in.size() || in[lt + 1] != '/') return npos;
  size_t name = matchAnyOf(in, lt + 2, cellNames);
  if (name == npos) return npos;
  name = skipSpaces(in, name);
  return name < in.size() && in[name] == '>' ? name + 1 : npos;
}

// List items, table cells and blocks laid out as lines: each pattern's tags replaced in one
// pass of its own, in turn ("\n- ", nothing, " | ", "\n").
std::string layoutTagsInTurn(std::string_view in) {
  std::string s = replaceTags(in, "\n- ", liTagEnd);
  s = replaceTags(s, "", openTag(cellNames, false));
  s = replaceTags(s, " | ", cellCloseEnd);
  return replaceTags(s, "\n", openTag(blockNames, true));
}

// The same in one pass, which gives what the passes in turn give as long as no tag it replaces
// holds another "<" (a later pass would see the tag as it stands after the earlier ones) and no
// removed cell tag follows an unclosed "<" (which the removal would join to what follows); in
// those cases nullopt.
std::optional<std::string> layoutTagsAtOnce(std::string_view in) {
  auto cellOpen = openTag(cellNames, false);
  auto block = openTag(blockNames, true);
  return editTags(in, [&](std::string_view s, size_t lt, size_t pos) -> std::optional<TagEdit> {
    TagEdit e;
    if ((e.end = liTagEnd(s, lt)) != npos) {
      e.with = "\n- ";
    } else if ((e.end = cellOpen(s, lt)) != npos) {
      std::string_view before = s.substr(pos, lt - pos);
      size_t open = before.rfind('<');
      if (open != npos && before.find('>', open) == npos) return std::nullopt;
    } else if ((e.end = cellCloseEnd(s, lt)) != npos) {
      e.with = " | ";
    } else if ((e.end = block(s, lt)) != npos) {
      e.with = "\n";
    } else {
      return e;  // none of these tags: it stays
    }
    if (findByte(s.substr(0, e.end), lt + 1, '<') != npos) return std::nullopt;
    return e;
  });
}

// The text as lines: spaces collapsed (spacesRe), each line trimmed and without a trailing " |"
// and then "|", runs of blank lines as one empty line (blankLinesRe), the whole trimmed. The
// lines are trimmed before they are joined, so a run of blank lines is a run of empty ones.
std::string layoutLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string collapsed;
  bool blank = false;  // empty lines since the last line written
  size_t start = 0;
  while (start <= s.size()) {
    // Spaces, carriage returns and no-break spaces at the start of a line are trimmed whatever
    // the collapsing makes of them: a line of nothing else is empty without further work.
    size_t i = start;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r') {
        ++i;
      } else if (c == '\xc2' && i + 1 < s.size() && s[i + 1] == '\xa0') {
        i += 2;
      } else {
        break;
      }
    }
    if (i == s.size() || s[i] == '\n') {
      blank = true;
      start = i + 1;
      continue;
    }
    size_t nl = findByte(s, i, '\n');
    if (nl == npos) nl = s.size();
    std::string_view raw = s.substr(i, nl - i);
    start = nl + 1;
    collapsed.clear();
    appendCollapsed(raw, collapsed);
    std::string_view line = text::TrimSpace(collapsed);
    if (text::HasSuffix(line, " |")) line.remove_suffix(2);
    if (text::HasSuffix(line, "|")) line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (line.empty()) {
      blank = true;
      continue;
    }
    if (!out.empty()) out.append(blank ? "\n\n" : "\n");
    out.append(line);
    blank = false;
  }
  return out;
}

}  // namespace

HtmlPage htmlToText(std::string_view src, std::string_view base) {
  std::string valid;
  if (!isValidUTF8(src)) {
    valid = text::ToValidUTF8(src);
    src = valid;
  }
  HtmlPage page;
  if (std::optional<std::string_view> title = findTitle(src)) {
    page.title = trimmed(decodeEntities(stripTags(*title, "")));
  }

  std::string s = dropBlocks(removeComments(src));
  LinkTable links(base, page.links);
  s = replaceAnchors(s, links);
  if (std::optional<std::string> laid = layoutTagsAtOnce(s)) {
    s = std::move(*laid);
  } else {
    s = layoutTagsInTurn(s);
  }
  s = decodeEntities(stripTags(s, ""));
  page.text = layoutLines(s);
  return page;
}

}  // namespace tidewell::tools
