// Brace expansion and $'...' decoding, written to give the words bash itself would pass to a
// program: the Guard must check the paths that really get used, and {agent.md,} or $'/' are
// only harmless-looking spellings of them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"
#include "policy/shell_parser_internal.h"

namespace tidewell::policy::shellwords {
namespace {

// Turns one raw shell word into the words that brace expansion makes of it, and separately decodes
// the body of a $'...' string. For braces, an Expander finds a matching pair, expands its inside
// as a comma list (recursively) or as a sequence, joins the results onto the words built so far
// and goes on with the text after the pair. The text it works on must be slices of the raw word,
// because substitution ends are looked up by offset in that word. One scan counter serves the
// whole recursion, and a search that exhausts it looks like a failed one until the counter is
// checked.
constexpr size_t npos = std::string_view::npos;

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The -1 for any other character is what stops readHex at the first non-digit.
int hexValue(char c) {
  if (text::IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to maxDigits hexadecimal digits at body[k]; returns how many were read.
int readHex(std::string_view body, size_t& k, int maxDigits, uint32_t& value) {
  int n = 0;
  value = 0;
  // Callers ask for at most 8 digits, so value fits in its 32 bits.
  while (n < maxDigits && k < body.size() && hexValue(body[k]) >= 0) {
    value = value * 16 + static_cast<uint32_t>(hexValue(body[k]));
    ++k;
    ++n;
  }
  return n;
}

struct SimpleEscape {
  char letter;
  char value;
};
constexpr SimpleEscape kSimpleEscapes[] = {
    {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'E', '\x1b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
    {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},  {'\'', '\''},  {'"', '"'},  {'?', '?'},
};

std::optional<char> simpleEscape(char c) {
  for (const SimpleEscape& e : kSimpleEscapes) {
    if (e.letter == c) return e.value;
  }
  return std::nullopt;
}

// Appends one decoded byte; a NUL is not appended and ends the value (false).
bool appendByte(std::string& out, int value) {
  if (value == 0) return false;
  out += static_cast<char>(value);
  return true;
}

// Decodes one escape whose letter is body[k - 1]; appends to out; returns false for a NUL.
bool decodeEscape(std::string_view body, size_t& k, std::string& out) {
  char c = body[k - 1];
  if (std::optional<char> v = simpleEscape(c)) {
    out += *v;
    return true;
  }
  if (isOctal(c)) {
    int value = c - '0';
    // At most two more digits follow the first. \777 gives 511, which the mask below cuts to 255;
    // \400 gives 256, which becomes 0 and so ends the value like any NUL.
    for (int n = 0; n < 2 && k < body.size() && isOctal(body[k]); ++n, ++k) {
      value = value * 8 + (body[k] - '0');
    }
    return appendByte(out, value & 0xff);
  }
  uint32_t value = 0;
  if (c == 'x') {
    // Without a hexadecimal digit k has not moved, so the two characters stay as text and decoding
    // resumes right after them.
    if (readHex(body, k, 2, value) == 0) {
      out += "\\x";
      return true;
    }
    return appendByte(out, static_cast<int>(value));
  }
  if (c == 'u' || c == 'U') {
    if (readHex(body, k, c == 'u' ? 4 : 8, value) == 0) {
      out += '\\';
      out += c;
      return true;
    }
    if (value == 0) return false;
    // The range test is made while value is still unsigned: eight digits can exceed what an int
    // holds.
    text::AppendRune(out, value > 0x10FFFF ? -1 : static_cast<int>(value));
    return true;
  }
  // \ca gives 65 & 0x1f = 1, and \c@ gives 0, which ends the value. A \c with nothing after it
  // falls through and is kept as text.
  if (c == 'c' && k < body.size()) {
    char x = body[k++];
    return appendByte(out, x == '?' ? 0x7f : ((x >= 'a' && x <= 'z' ? x - 32 : x) & 0x1f));
  }
  out += '\\';
  out += c;
  return true;
}

// bash's brace_whitespace: a NUL (the end of the text) counts as white space.
bool braceWhitespace(char c) { return c == 0 || c == ' ' || c == '\t' || c == '\n'; }

// Reading past the end yields NUL, so look-ahead needs no bounds checks and braceWhitespace sees
// the end of the text as white space.
char charAt(std::string_view t, size_t i) { return i < t.size() ? t[i] : '\0'; }

// strtoimax-like parse of a whole string (leading and trailing white space allowed).
std::optional<intmax_t> legalNumber(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  size_t k = 0;
  while (k < s.size() && space(s[k])) ++k;
  bool negative = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
  size_t digits = k;
  // A negative number may have a magnitude one larger than the positive maximum, so the minimum of
  // intmax_t is accepted.
  const uintmax_t limit =
      static_cast<uintmax_t>(std::numeric_limits<intmax_t>::max()) + (negative ? 1 : 0);
  uintmax_t v = 0;
  while (k < s.size() && text::IsDigit(s[k])) {
    uintmax_t d = static_cast<uintmax_t>(s[k++] - '0');
    // Tests for overflow before multiplying. With the limit 9223372036854775807 and v at
    // 922337203685477580, a next digit 7 passes and 8 is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (k == digits) return std::nullopt;
  while (k < s.size() && space(s[k])) ++k;
  if (k != s.size()) return std::nullopt;
  if (!negative) return static_cast<intmax_t>(v);
  // Negates v - 1 and then subtracts 1, because the magnitude of the minimum does not fit in
  // intmax_t as a positive value.
  return v == 0 ? 0 : -static_cast<intmax_t>(v - 1) - 1;
}

// Parses a leading integer like strtoimax; sets end to the first unparsed offset.
std::optional<intmax_t> leadingNumber(std::string_view s, size_t& end) {
  size_t k = 0;
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n')) ++k;
  size_t signAt = k;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  size_t digits = k;
  while (k < s.size() && text::IsDigit(s[k])) ++k;
  if (k == digits) {
    end = 0;
    return std::nullopt;
  }
  // The end is set even if the number turns out to be too large, so callers must test the returned
  // value and not only the offset.
  end = k;
  std::optional<intmax_t> v = legalNumber(s.substr(signAt, k - signAt));
  return v;
}

// Bad, Int and Char classify the two ends of a sequence; ZeroInt is chosen afterwards, for integer
// output padded with zeros.
enum class SeqType { Bad, Int, ZeroInt, Char };

// Serves one raw word: scanned_ adds up over all its searches and is not reset. It keeps a view of
// the word and a reference to the callback, so both must outlive it.
class Expander {
 public:
  Expander(std::string_view raw, const std::function<size_t(size_t)>& substEnd,
           const BraceLimits& limits)
      : raw_(raw), substEnd_(substEnd), limits_(limits) {}

  // Expands text (a piece of raw_); false when the limits are exceeded.
  bool expand(std::string_view text, std::vector<std::string>& out, int level);

 private:
  // The result npos means either no match or a used-up scan budget; callers must check scanned_
  // before they treat it as no match.
  size_t gobble(std::string_view t, size_t i, char satisfy) const;
  size_t skipSubst(std::string_view t, size_t i) const;
  bool expandAmble(std::string_view amble, std::vector<std::string>& out, int level);
  // No value means the text is not a sequence and its braces stay literal, which differs from the
  // empty vector.
  std::optional<std::vector<std::string>> sequence(std::string_view amble);
  bool makeSequence(intmax_t start, intmax_t end, intmax_t incr, SeqType type, int width,
                    std::vector<std::string>& out);
  // Replaces result by every combination of an old word, the preamble and a word of tack.
  bool product(std::vector<std::string>& result, std::string_view preamble,
               const std::vector<std::string>& tack);
  // Appends the literal tail to every word of result and hands the words over.
  bool finish(std::vector<std::string>& result, std::string_view tail,
              std::vector<std::string>& out) {
    if (!product(result, tail, {std::string()})) return false;
    out = std::move(result);
    return true;
  }

  std::string_view raw_;
  const std::function<size_t(size_t)>& substEnd_;
  BraceLimits limits_;
  mutable size_t scanned_ = 0;  // characters examined, bounded by limits_.maxScan
};

size_t Expander::skipSubst(std::string_view t, size_t i) const {
  // The callback counts offsets in raw_, while t may be a slice. In a{$(x),b} the inside starts at
  // 2, so i = 0 asks for offset 2; an answer of 6 comes back as 4, the comma in the slice.
  size_t offset = static_cast<size_t>(t.data() - raw_.data()) + i;
  size_t end = substEnd_(offset);
  // An end that makes no progress is replaced by a step over the two opening characters, so the
  // loop in gobble moves on.
  if (end <= offset) return i + 2;
  return end - static_cast<size_t>(t.data() - raw_.data());
}

// bash's brace_gobbler: the offset of the first `satisfy` at brace level 0 outside quotes,
// or npos. For '}' only a close brace after a comma or ".." counts.
size_t Expander::gobble(std::string_view t, size_t i, char satisfy) const {
  // The whole remainder is charged up front, even if a match comes early, so repeated searches
  // over many unmatched braces run into the limit.
  if (i < t.size()) scanned_ += t.size() - i;
  if (scanned_ > limits_.maxScan) return npos;
  int level = 0;
  // Starting at 1 switches the comma condition off for the other two characters. For '}' it starts
  // at 0, so {a} has no match while {a,b} does.
  int commas = satisfy == '}' ? 0 : 1;
  char quoted = 0;
  bool passNext = false;
  while (i < t.size()) {
    char c = t[i];
    if (passNext) {
      passNext = false;
      ++i;
      continue;
    }
    if (c == '\\' && (quoted == 0 || quoted == '"' || quoted == '`')) {
      passNext = true;
      ++i;
      continue;
    }
    // The brace of ${ is skipped, so it cannot open an expansion, but it raises the level so that
    // its own close brace and the commas inside are not taken for outer ones. Within quotes braces
    // are not counted, so the level stays.
    if (c == '$' && charAt(t, i + 1) == '{' && quoted != '\'') {
      passNext = true;
      ++i;
      if (quoted == 0) ++level;
      continue;
    }
    if (quoted != 0) {
      if (c == quoted) quoted = 0;
      // A substitution inside double quotes is skipped whole, since a quote within it does not end
      // the outer string.
      if (quoted == '"' && c == '$' && charAt(t, i + 1) == '(') {
        i = skipSubst(t, i);
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quoted = c;
      ++i;
      continue;
    }
    if ((c == '$' || c == '<' || c == '>') && charAt(t, i + 1) == '(') {
      i = skipSubst(t, i);
      continue;
    }
    if (c == satisfy && level == 0 && commas > 0) {
      // An open brace standing alone, or a {} at the start or after white space, is literal and
      // does not raise the level.
      bool lonely = (i == 0 || braceWhitespace(t[i - 1])) &&
                    (braceWhitespace(charAt(t, i + 1)) || charAt(t, i + 1) == '}');
      if (c == '{' && lonely) {
        ++i;
        continue;
      }
      return i;
    }
    if (c == '{') {
      ++level;
    } else if (c == '}' && level > 0) {
      --level;
    } else if (satisfy == '}' && level == 0 &&
               (c == ',' || (c == '.' && charAt(t, i + 1) == '.' && charAt(t, i + 2) != '}'))) {
      ++commas;
    }
    ++i;
  }
  return npos;
}

bool Expander::product(std::vector<std::string>& result, std::string_view preamble,
                       const std::vector<std::string>& tack) {
  // Also keeps the division below from dividing by zero.
  if (tack.empty()) return true;
  // Dividing the limit avoids an overflowing multiplication of the two sizes.
  if (result.size() > limits_.maxWords / tack.size()) return false;
  std::vector<std::string> next;
  next.reserve(result.size() * tack.size());
  size_t bytes = 0;
  // The older words vary slowest, which gives bash's order: {a,b}{1,2} becomes a1 a2 b1 b2.
  for (const std::string& r : result) {
    for (const std::string& t : tack) {
      bytes += r.size() + preamble.size() + t.size();
      if (bytes > limits_.maxBytes) return false;
      std::string w;
      w.reserve(r.size() + preamble.size() + t.size());
      w.append(r).append(preamble).append(t);
      next.push_back(std::move(w));
    }
  }
  result = std::move(next);
  return true;
}

bool Expander::expand(std::string_view text, std::vector<std::string>& out, int level) {
  // The level grows with nested lists only; pairs that follow each other are handled by the loop
  // below. Too deep a nesting is reported as exceeding the limits.
  if (level > 32 || scanned_ > limits_.maxScan) return false;
  // One empty word is the neutral start for product, and it makes empty text expand to one empty
  // word.
  std::vector<std::string> result{std::string()};
  while (true) {
    // The first open brace that has a matching close brace starts the expansion.
    size_t open = 0;
    size_t close = npos;
    while ((open = gobble(text, open, '{')) != npos) {
      close = gobble(text, open + 1, '}');
      if (close != npos) break;
      // This brace stays literal and the search goes on inside it: {a{b,c}} ends up with the
      // preamble "{a", the list "b,c" and the rest "}", giving {ab} and {ac}.
      ++open;
    }
    // Must come before the test for npos, or a used-up budget would pass the remaining text off as
    // literal.
    if (scanned_ > limits_.maxScan) return false;
    if (open == npos) return finish(result, text, out);
    std::string_view preamble = text.substr(0, open);
    std::string_view amble = text.substr(open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string> tack;
    // Any comma without a backslash selects the list form, even a nested or quoted one;
    // expandAmble then splits only at the commas gobble accepts.
    bool hasComma = false;
    for (size_t j = 0; j < amble.size(); ++j) {
      if (amble[j] == '\\') {
        ++j;
        continue;
      }
      if (amble[j] == ',') {
        hasComma = true;
        break;
      }
    }
    if (hasComma) {
      if (!expandAmble(amble, tack, level + 1)) return false;
    } else if (std::optional<std::vector<std::string>> seq = sequence(amble)) {
      if (seq->empty()) return false;  // the sequence alone exceeds the limits
      tack = std::move(*seq);
    } else if (!rest.empty()) {
      tack.emplace_back(text.substr(open, close - open + 1));  // literal braces, go on
    } else {
      // Nothing follows the pair, so the preamble and the braces are appended together as literal
      // text.
      return finish(result, text, out);
    }
    if (!product(result, preamble, tack) || scanned_ > limits_.maxScan) return false;
    if (rest.empty()) break;
    text = rest;
  }
  out = std::move(result);
  return true;
}

bool Expander::expandAmble(std::string_view amble, std::vector<std::string>& out, int level) {
  size_t start = 0;
  while (true) {
    size_t comma = gobble(amble, start, ',');
    // A used-up budget would otherwise look like the last piece of the list.
    if (scanned_ > limits_.maxScan) return false;
    std::string_view piece = amble.substr(start, comma == npos ? npos : comma - start);
    std::vector<std::string> partial;
    if (!expand(piece, partial, level)) return false;
    // The limit in expand covers one piece only; this one covers the sum of the pieces.
    if (out.size() + partial.size() > limits_.maxWords) return false;
    for (std::string& p : partial) out.push_back(std::move(p));
    if (comma == npos) return true;
    // After a trailing comma the start equals the size, and the empty piece still yields a word:
    // {agent.md,} gives agent.md and an empty word.
    start = comma + 1;
  }
}

// bash's expand_seqterm: {x..y} or {x..y..incr} over integers or single letters. An empty
// vector means the sequence is valid but too large.
std::optional<std::vector<std::string>> Expander::sequence(std::string_view amble) {
  size_t dots = amble.find("..");
  // Both sides must be non-empty, which makes reading their first characters below valid.
  if (dots == npos || dots == 0 || dots + 2 >= amble.size()) return std::nullopt;
  std::string_view lhs = amble.substr(0, dots);
  std::string_view rhs = amble.substr(dots + 2);
  std::optional<intmax_t> lnum = legalNumber(lhs);
  SeqType ltype =
      lnum ? SeqType::Int : (isAlpha(lhs[0]) && lhs.size() == 1 ? SeqType::Char : SeqType::Bad);
  SeqType rtype = SeqType::Bad;
  intmax_t rnum = 0;
  size_t ep = 0;
  if (text::IsDigit(rhs[0]) ||
      ((rhs[0] == '+' || rhs[0] == '-') && text::IsDigit(charAt(rhs, 1)))) {
    std::optional<intmax_t> v = leadingNumber(rhs, ep);
    if (v && (ep == rhs.size() || rhs[ep] == '.')) rtype = SeqType::Int, rnum = *v;
  } else if (isAlpha(rhs[0]) && (rhs.size() == 1 || rhs[1] == '.')) {
    rtype = SeqType::Char;
    ep = 1;
  }
  size_t rhsLen = ep;
  intmax_t incr = 1;
  // What follows the second end must be exactly ".." and a number. For 1..10..2 the tail is "..2",
  // of which one character is parsed, and 1 + 2 equals its size, so the increment is 2.
  if (rtype != SeqType::Bad && ep < rhs.size()) {
    std::string_view tail = rhs.substr(ep);
    size_t end = 0;
    std::optional<intmax_t> v;
    if (tail.size() > 2 && tail[0] == '.' && tail[1] == '.') v = leadingNumber(tail.substr(2), end);
    if (!v || end + 2 != tail.size())
      rtype = SeqType::Bad;
    else
      incr = *v;
  }
  if (ltype != rtype || ltype == SeqType::Bad) return std::nullopt;
  std::vector<std::string> out;
  if (ltype == SeqType::Char) {
    if (!makeSequence(static_cast<unsigned char>(lhs[0]), static_cast<unsigned char>(rhs[0]), incr,
                      SeqType::Char, 1, out)) {
      out.clear();
    }
    return out;
  }
  int width = 0;
  SeqType type = SeqType::Int;
  // A lone 0 or -0 does not ask for padding; 01 and -01 do.
  auto padded = [](std::string_view s) {
    return (s.size() > 1 && s[0] == '0') || (s.size() > 2 && s[0] == '-' && s[1] == '0');
  };
  if (padded(lhs)) width = static_cast<int>(lhs.size()), type = SeqType::ZeroInt;
  std::string_view rnumText = rhs.substr(0, rhsLen);
  if (padded(rnumText) && width < static_cast<int>(rhsLen))
    width = static_cast<int>(rhsLen), type = SeqType::ZeroInt;
  // The widest end sets the width, sign included: {01..100} starts at 001.
  if (type == SeqType::ZeroInt)
    width = std::max({width, static_cast<int>(lhs.size()), static_cast<int>(rhsLen)});
  // makeSequence may fail with words already added, so they are dropped to leave the empty vector
  // that signals the limit.
  if (!makeSequence(*lnum, rnum, incr, type, width, out)) out.clear();
  return out;
}

bool Expander::makeSequence(intmax_t start, intmax_t end, intmax_t incr, SeqType type, int width,
                            std::vector<std::string>& out) {
  if (incr == 0) incr = 1;
  // The sign of the increment is turned towards the end: {5..1..2} counts 5, 3, 1. The minimum
  // value has no positive counterpart and is refused.
  if ((start > end && incr > 0) || (start < end && incr < 0)) {
    if (incr == std::numeric_limits<intmax_t>::min()) return false;
    incr = -incr;
  }
  // Every value lies between start and end, so the arithmetic below cannot overflow.
  uintmax_t span = start <= end ? static_cast<uintmax_t>(end) - static_cast<uintmax_t>(start)
                                : static_cast<uintmax_t>(start) - static_cast<uintmax_t>(end);
  uintmax_t step = incr < 0 ? static_cast<uintmax_t>(0) - static_cast<uintmax_t>(incr)
                            : static_cast<uintmax_t>(incr);
  // Compared before 1 is added, so the count cannot wrap. {1..10..4} has span 9 and step 4, hence
  // 9 / 4 + 1 = 3 words: 1, 5, 9.
  if (span / step >= limits_.maxWords) return false;
  size_t count = static_cast<size_t>(span / step) + 1;
  size_t bytes = 0;
  intmax_t n = start;
  for (size_t k = 0; k < count; ++k) {
    std::string w;
    if (type == SeqType::Char) {
      // {Z..a} passes through [ \ ] ^ _ `; bash takes a generated backtick literally.
      w = n == '`' ? std::string("\\`") : std::string(1, static_cast<char>(n));
    } else if (type == SeqType::ZeroInt) {
      // bash formats padded numbers with printf("%0*d"), that is as an int.
      int v = static_cast<int>(n);
      w = std::to_string(v);
      size_t want = static_cast<size_t>(std::max(width, 0));
      // Zeros go after a minus sign: -5 at width 3 becomes -05.
      if (w.size() < want) w.insert(v < 0 ? 1 : 0, want - w.size(), '0');
    } else {
      w = std::to_string(n);
    }
    bytes += w.size();
    if (bytes > limits_.maxBytes) return false;
    out.push_back(std::move(w));
    // No step is taken after the last word, as it could pass the end and overflow.
    if (k + 1 < count) n += incr;
  }
  return true;
}

}  // namespace

std::string decodeAnsiC(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t k = 0; k < body.size();) {
    char c = body[k++];
    if (c != '\\' || k == body.size()) {
      out += c;  // a backslash at the very end stays as it is
      continue;
    }
    ++k;  // body[k - 1] is the escape letter
    // A decoded NUL drops the rest of the body: a\0b gives just a.
    if (!decodeEscape(body, k, out)) break;
  }
  return out;
}

// Writes to out only when it returns Expanded, which can also mean a single word, as {a..a} gives
// a. TooLarge covers the limits on words, bytes, scanning and nesting alike.
BraceOutcome expandBraces(std::string_view raw, const std::function<size_t(size_t)>& substEnd,
                          const BraceLimits& limits, std::vector<std::string>& out) {
  Expander expander(raw, substEnd, limits);
  std::vector<std::string> words;
  if (!expander.expand(raw, words, 0)) return BraceOutcome::TooLarge;
  if (words.size() == 1 && words[0] == raw) return BraceOutcome::Unchanged;
  out = std::move(words);
  return BraceOutcome::Expanded;
}

}  // namespace tidewell::policy::shellwords
