#pragma once

// Reading HTML as text: character references, the readable text of a page with its links
// numbered, and the text of an HTML fragment.

#include <string>
#include <string_view>
#include <vector>

namespace tidewell::tools {

// A page as the model reads it.
struct HtmlPage {
  std::string title;
  std::string text;
  std::vector<std::string> links;  // absolute URLs, numbered from 1 in order of first appearance
};

// s with every HTML character reference replaced as a browser reads it: the HTML5 named
// references (the legacy ones also without their ";"), decimal and hexadecimal numeric ones
// (C1 codes read as Windows-1252, invalid code points as U+FFFD). Anything else stays as it is.
std::string decodeEntities(std::string_view s);

// The readable text of an HTML document: title, text with scripts, styles and comments removed,
// list items, table cells and blocks laid out as lines, links numbered ("text [n]") and resolved
// against base when it is a URL. Invalid UTF-8 is replaced first. Time linear in the input.
HtmlPage htmlToText(std::string_view src, std::string_view base);

// The text of an HTML fragment: tags removed, references decoded, runs of spaces collapsed,
// trimmed.
std::string cleanHTML(std::string_view html);

// The URL reference ref resolved against base; ref unchanged when either does not parse.
std::string resolveURL(std::string_view base, std::string_view ref);

}  // namespace tidewell::tools
