#pragma once

// The corpus of real shell scripts that a Debian machine carries, for the benchmarks of the
// shell parser and the Guard: the package maintainer scripts in /var/lib/dpkg/info, the scripts
// in /etc/init.d, and the programs in /usr/bin and /usr/sbin, each taken when its first line is
// #!/bin/sh or #!/bin/bash (a few maintainer scripts are Perl). Found on the running machine,
// never from a fixed list.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::bench {

struct ShellFile {
  std::string path;
  std::string text;
};

namespace corpus_internal {

inline bool isMaintainerScript(const std::filesystem::path& p) {
  static constexpr std::string_view kKinds[] = {".preinst", ".postinst", ".prerm", ".postrm",
                                                ".config"};
  std::string ext = p.extension().string();
  return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

inline bool hasShellLine(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  for (std::string_view shebang : {"#!/bin/sh", "#! /bin/sh", "#!/bin/bash", "#! /bin/bash"}) {
    if (first.substr(0, shebang.size()) != shebang) continue;
    std::string_view rest = first.substr(shebang.size());
    if (rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r') {
      return true;
    }
  }
  return false;
}

inline bool readSmallFile(const std::filesystem::path& p, size_t maxBytes, std::string& out) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<size_t>(st.st_size) > maxBytes || st.st_size == 0) return false;
  std::ifstream in(p, std::ios::binary);
  out.resize(static_cast<size_t>(st.st_size));
  in.read(out.data(), st.st_size);
  out.resize(static_cast<size_t>(in.gcount()));
  return !out.empty();
}

}  // namespace corpus_internal

// Every shell script of the corpus, each file once (by its resolved path), in path order.
// Files larger than maxBytes are left out.
inline std::vector<ShellFile> FindShellCorpus(size_t maxBytes = size_t{1} << 20) {
  namespace fs = std::filesystem;
  using namespace corpus_internal;
  std::set<std::string> seen;
  std::vector<ShellFile> out;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || !seen.insert(real.string()).second) return;
    std::string text;
    if (!readSmallFile(real, maxBytes, text)) return;
    if (!hasShellLine(text)) return;
    out.push_back({real.string(), std::move(text)});
  };
  auto scan = [&](const char* dir, auto&& wanted) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      if (wanted(e.path())) add(e.path());
    }
  };
  auto any = [](const fs::path&) { return true; };
  scan("/var/lib/dpkg/info", isMaintainerScript);
  scan("/etc/init.d", any);
  scan("/usr/bin", any);
  scan("/usr/sbin", any);
  std::sort(out.begin(), out.end(),
            [](const ShellFile& a, const ShellFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace tidewell::bench
