// Feeds arbitrary bytes to htmlToText, cleanHTML and decodeEntities: no crash, no exception,
// valid UTF-8 out, a trimmed text without runs of blank lines, every link listed once.
//
// Input: the page, then optionally a NUL byte and the base URL.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "tools/html.h"

using tidewell::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidewell::fuzz::CutInput input = tidewell::fuzz::CutAtNul(data, size);
  std::string_view page = input.head;
  std::string_view base = input.tail;
  tidewell::tools::HtmlPage p = tidewell::tools::htmlToText(page, base);
  Require(tidewell::text::IsValidUTF8(p.text));
  Require(tidewell::text::IsValidUTF8(p.title));
  Require(p.text == tidewell::text::TrimSpace(p.text));
  Require(p.text.find("\n\n\n") == std::string::npos);
  std::set<std::string> seen(p.links.begin(), p.links.end());
  Require(seen.size() == p.links.size());
  (void)tidewell::tools::cleanHTML(page);
  std::string decoded = tidewell::tools::decodeEntities(page);
  Require(page.find('&') != std::string_view::npos || decoded == page);
  return 0;
}
