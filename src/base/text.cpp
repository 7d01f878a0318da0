/*
 * Handles UTF-8 and ASCII text: decoding, quoting, clipping, splitting, case folding and spelling
 * hints. DecodeRune is the base of the code point functions, which advance by the length it
 * reports; an invalid byte has length 1, so their loops make progress on any input. The
 * byte-limited cuts look only at continuation bits and do not decode. Functions returning a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace tidewell::text {

// Requires i < s.size(). For the bytes E2 8F 8E the lead gives need 2 and rune 2; the next two
// bytes make it 0x8F and then 0x23CE, with a length of 3.
int DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t need;
  int rune;
  int min;
  // The lead byte fixes how many continuation bytes follow and the smallest code point that needs
  // that length.
  if ((c & 0xE0) == 0xC0) {
    need = 1, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, rune = c & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return -1;
  }
  if (i + need >= s.size()) return -1;  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    rune = (rune << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 would decode to 0, below its minimum 0x80), values past the
  // Unicode range and surrogates. The length is still 1 here, so the caller resumes at the very
  // next byte.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  *len = need + 1;
  return rune;
}

void AppendRune(std::string& out, int r) {
  // A value that is no encodable code point is written as U+FFFD, so the appended bytes are always
  // well formed.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Code points that are printed as escapes: controls, separators other than the ASCII space,
// format characters and non-characters.
bool isPrintable(int r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  // The mask ignores the plane number, so the last two code points of every plane match, such as
  // U+1FFFE.
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // supplementary private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, &len);
    if (r < 0) {
      // Shows the raw byte and moves on by one, so a broken sequence appears byte by byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          // Copies the original bytes; there is no need to encode the code point again.
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Items are not quoted, so an item containing a space looks like two. An empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

size_t PrefixAtRuneBoundary(std::string_view s, size_t maxBytes) {
  // Also guarantees that s[end] below exists. With the bytes 61 C3 A9 and a limit of 2, s[2] is a
  // continuation byte, so the cut moves back to 1 and leaves out the whole character.
  if (maxBytes >= s.size()) return s.size();
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence; a run of stray ones (not
  // a character at all) is left out whole rather than cut in its middle.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string_view HeadBytes(std::string_view s, size_t n) {
  return s.substr(0, PrefixAtRuneBoundary(s, n));
}

// The marker is not counted in n, so a clipped result can be up to n + 3 bytes long.
std::string ClipBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(HeadBytes(s, n)) + "...";
}

std::string ClipBytesNoting(std::string_view s, size_t n, std::string_view before,
                            std::string_view after) {
  if (s.size() <= n) return std::string(s);
  std::string_view head = HeadBytes(s, n);
  // Counts from the actual cut rather than from n: if a limit of 5 falls inside a character that
  // starts at byte 4, a text of 10 bytes reports 6 omitted.
  return fmt::format("{}{}{}{}", head, before, s.size() - head.size(), after);
}

std::string ClipRunes(std::string_view s, size_t n) {
  std::string_view head = FirstRunes(s, n);
  // Comparing sizes shows whether anything was cut without counting the code points of the rest.
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "...";
}

std::string ClipLine(std::string_view s, size_t n) {
  // Trimming first keeps line feeds at the ends from becoming symbols. Each inner one turns into
  // three code points, which count towards n.
  return ClipRunes(ReplaceAll(TrimSpace(s), "\n", " \xE2\x8F\x8E "), n);
}

size_t SuffixAtRuneBoundary(std::string_view s, size_t maxBytes) {
  if (maxBytes >= s.size()) return 0;
  size_t start = s.size() - maxBytes;
  // A valid sequence has at most three continuation bytes, so no more are skipped; a longer stray
  // run is kept from there on. For C3 A9 61 and a limit of 2, start moves from 1 to 2. The size
  // test covers a limit of 0.
  for (int k = 0;
       k < 3 && start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) {
    ++start;
  }
  return start;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, &len);
    if (r < 0) {
      // One replacement per invalid byte: a sequence cut after E2 8F yields two. Each grows from
      // one byte to three, so out may outgrow its reservation.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one part more than there are separators: "a,,b" has an empty middle part, "a," an empty
// last one, and empty input yields a single empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters and the
// length stay the same.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without advancing start, so the loop would never
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Continues after the match, so replaced text is not searched again: "aaa" with "aa" to "b"
    // gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

// Optimal-string-alignment distance of the lower-cased texts.
size_t editDistance(std::string_view a, std::string_view b) {
  std::string x = ToLower(a), y = ToLower(b);
  // d[i][j] is the distance between the first i bytes of x and the first j bytes of y. Time and
  // memory grow with the product of both lengths.
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit: for "teh" and "the", d[3][3] becomes d[1][1] + 1 = 1
      // instead of 2.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[x.size()][y.size()];
}

}  // namespace

std::string Nearest(std::string_view word, const std::vector<std::string>& candidates) {
  if (word.empty()) return "";
  const std::string* best = nullptr;
  // One above the largest accepted distance, because the test below is strict: a word of 9 bytes
  // starts at 4 and accepts up to 3. Strictness also lets the earliest of equal candidates win.
  size_t bestDistance = std::max<size_t>(1, word.size() / 3) + 1;
  for (const std::string& c : candidates) {
    // An exact match ends the search even after a near one was found. One that differs only in
    // case has distance 0 and is offered.
    if (c == word) return "";
    size_t d = editDistance(word, c);
    if (d < bestDistance) {
      best = &c;
      bestDistance = d;
    }
  }
  if (best != nullptr) return *best;
  // Short words would be contained in too many candidates to give a useful hint.
  if (word.size() < 4) return "";
  std::string lower = ToLower(word);
  for (const std::string& c : candidates) {
    std::string lc = ToLower(c);
    bool contains = lc.find(lower) != std::string::npos || lower.find(lc) != std::string::npos;
    if (c.size() >= 4 && contains) {
      return c;
    }
  }
  return "";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool IsDigits(std::string_view s) {
  // The length is not limited, so a true result does not mean the number fits an integer type.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace tidewell::text
