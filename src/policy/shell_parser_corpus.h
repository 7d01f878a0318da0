#pragma once

// The shell scripts a Debian machine carries, for the shell parser's corpus test and
// benchmark: package maintainer scripts (/var/lib/dpkg/info/*.{preinst,postinst,prerm,postrm,
// config}), the scripts in /etc/init.d and the programs in /usr/bin and /usr/sbin whose first
// line is a #!/bin/sh or #!/bin/bash line. Found on the running machine, never from a list.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell::policy::corpus {

struct ScriptFile {
  std::string path;
  std::string text;
  bool shell = false;  // the first line is a #!/bin/sh or #!/bin/bash line
};

inline bool isShellScript(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  for (std::string_view shebang : {"#!/bin/sh", "#! /bin/sh", "#!/bin/bash", "#! /bin/bash"}) {
    if (!first.starts_with(shebang)) continue;
    std::string_view rest = first.substr(shebang.size());
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r') return true;
  }
  return false;
}

inline bool readRegularFile(const std::filesystem::path& p, size_t maxBytes, std::string& out) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (static_cast<size_t>(st.st_size) > maxBytes) return false;
  std::ifstream in(p, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Whether the file's first line is a shell line, reading only its first bytes (most programs
// are large binaries).
inline bool startsAsShellScript(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[128];
  in.read(head, sizeof head);
  return isShellScript(std::string_view(head, static_cast<size_t>(in.gcount())));
}

// Every script of the corpus once (by resolved path), sorted by path; files above maxBytes are
// left out. Maintainer scripts and init scripts are taken whatever their first line (a few
// are Perl), programs only when they are shell scripts. Reads the file system.
inline std::vector<ScriptFile> FindScripts(size_t maxBytes = size_t{4} << 20) {
  namespace fs = std::filesystem;
  std::set<std::string> seen;
  std::vector<ScriptFile> out;
  auto scan = [&](const char* dir, auto wanted, bool shellOnly) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (!wanted(p)) continue;
      fs::path real = fs::canonical(p, ec);
      if (ec || !seen.insert(real.string()).second) {
        ec.clear();
        continue;
      }
      std::string text;
      if (shellOnly && !startsAsShellScript(real)) continue;
      if (!readRegularFile(real, maxBytes, text)) continue;
      bool shell = isShellScript(text);
      if (shell || !shellOnly) out.push_back({real.string(), std::move(text), shell});
    }
  };
  auto maintainer = [](const fs::path& p) {
    static constexpr std::string_view kKinds[] = {".preinst", ".postinst", ".prerm", ".postrm",
                                                  ".config"};
    std::string ext = p.extension().string();
    return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
  };
  auto any = [](const fs::path&) { return true; };
  scan("/var/lib/dpkg/info", maintainer, false);
  scan("/etc/init.d", any, false);
  scan("/usr/bin", any, true);
  scan("/usr/sbin", any, true);
  std::sort(out.begin(), out.end(),
            [](const ScriptFile& a, const ScriptFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace tidewell::policy::corpus
