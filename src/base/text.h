#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::text {

// The value in double quotes with special characters escaped: \" \\ \a \b \f \n \r \t \v,
// \xNN for bytes that are not valid UTF-8, \uNNNN (\UNNNNNNNN) for non-printable code
// points; printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// The items separated by single spaces inside square brackets: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

// Number of code points; each byte of an invalid sequence counts as one.
size_t RuneCount(std::string_view s);

// The length of the longest prefix of s of at most maxBytes bytes that does not end inside a
// UTF-8 sequence: a cut before a continuation byte moves back past every continuation byte.
size_t PrefixAtRuneBoundary(std::string_view s, size_t maxBytes);
// The start of the shortest suffix of s of at most maxBytes bytes that begins on a rune boundary.
size_t SuffixAtRuneBoundary(std::string_view s, size_t maxBytes);

// The first n code points of s (all of s when it has no more).
std::string_view FirstRunes(std::string_view s, size_t n);

// Clipping, one rule per meaning. A clipped text ends in a marker; a text within the limit is
// returned unchanged.
//
// The longest prefix of s of at most n bytes that does not split a UTF-8 character (the prefix
// of PrefixAtRuneBoundary).
std::string_view HeadBytes(std::string_view s, size_t n);
// Clips to n bytes at a character boundary: HeadBytes(s, n) followed by "...".
std::string ClipBytes(std::string_view s, size_t n);
// Clips to n bytes at a character boundary and says how much was cut: HeadBytes(s, n), then
// `before`, the number of bytes left out in decimal, and `after`
// (ClipBytesNoting(s, 4000, " [... ", " bytes omitted]") gives "... [... 12 bytes omitted]").
std::string ClipBytesNoting(std::string_view s, size_t n, std::string_view before,
                            std::string_view after);
// Clips to n code points: FirstRunes(s, n) followed by "...".
std::string ClipRunes(std::string_view s, size_t n);
// One line for a summary: s without surrounding white space, each line feed shown as " ⏎ "
// (the return symbol between spaces), then clipped to n code points as ClipRunes does.
std::string ClipLine(std::string_view s, size_t n);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Decodes one code point at s[i]; sets len to its byte length. Returns -1 (len 1) for an
// invalid byte.
int DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, int rune);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// The items with sep between each two: Join({"a", "b"}, ", ") is "a, b".
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// An ASCII decimal digit.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// One or more ASCII decimal digits and nothing else.
bool IsDigits(std::string_view s);

// The candidate most like `word` ignoring ASCII letter case, for a "did you mean" hint: the one
// at the smallest edit distance (a transposition counts as one edit) when that distance is at
// most a third of the word's length (at least 1), else one that contains the word or that the
// word contains (4 bytes or more). Empty when none is that close or `word` is a candidate.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tidewell::text
