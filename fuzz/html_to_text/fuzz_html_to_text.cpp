// Feeds arbitrary bytes to htmlToText, cleanHTML and decodeEntities: no crash, no exception,
// valid UTF-8 out, a trimmed text without runs of blank lines, every link listed once.
//
// Input: the page, then optionally a NUL byte and the base URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tools/html.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view page = input.substr(0, nul);
  std::string_view base =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  tidewell::tools::HtmlPage p = tidewell::tools::htmlToText(page, base);
  require(tidewell::text::IsValidUTF8(p.text));
  require(tidewell::text::IsValidUTF8(p.title));
  require(p.text == tidewell::text::TrimSpace(p.text));
  require(p.text.find("\n\n\n") == std::string::npos);
  std::set<std::string> seen(p.links.begin(), p.links.end());
  require(seen.size() == p.links.size());
  (void)tidewell::tools::cleanHTML(page);
  std::string decoded = tidewell::tools::decodeEntities(page);
  require(page.find('&') != std::string_view::npos || decoded == page);
  return 0;
}
