// htmlToText on the HTML documentation that Debian installs under /usr/share/doc, beside a plain
// copy of the same bytes in the same run (bytes per second of input). Target: 100 MB/s.
//
// Run: build/bench/tools/tools_bench --benchmark_filter='HtmlToText|CopyPages'

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/html.h"

namespace {

// Supplies both benchmarks with the same in-memory pages, so their throughputs compare over
// identical input. The static list is filled on the first call, which each benchmark makes in its
// empty check before the timed loop, keeping disk reads out of the measurement. Later calls return
// the same vector.
const std::vector<std::string>& docPages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing directory or a failed step sets ec and ends the walk without throwing, keeping the
    // pages found so far.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Only the last extension counts, so index.html.gz is skipped. An error here passes over one
      // entry, since increment resets ec.
      if (!it->is_regular_file(ec) || it->path().extension() != ".html") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      found.push_back(text.str());
    }
    return found;
  }();
  return pages;
}

// Bytes in one pass: pages of 3000 and 5000 bytes give 8000, and ten iterations report 80000.
int64_t totalBytes() {
  int64_t n = 0;
  for (const std::string& p : docPages()) n += static_cast<int64_t>(p.size());
  return n;
}

void BM_HtmlToTextDocPages(benchmark::State& state) {
  if (docPages().empty()) return state.SkipWithError("no HTML pages under /usr/share/doc");
  for (auto _ : state) {
    for (const std::string& p : docPages()) {
      tidewell::tools::HtmlPage page = tidewell::tools::htmlToText(p, "https://example.org/doc/");
      benchmark::DoNotOptimize(page.text.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["pages"] = static_cast<double>(docPages().size());
}
BENCHMARK(BM_HtmlToTextDocPages)->Unit(benchmark::kMillisecond);

void BM_CopyPages(benchmark::State& state) {
  if (docPages().empty()) return state.SkipWithError("no HTML pages under /usr/share/doc");
  for (auto _ : state) {
    for (const std::string& p : docPages()) {
      // The baseline includes allocating and freeing each copy.
      std::string copy = p;
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_CopyPages)->Unit(benchmark::kMillisecond);

}  // namespace
