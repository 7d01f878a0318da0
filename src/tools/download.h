#pragma once

// download: a file from an HTTP(S) URL saved to disk, bounded in size and time, verified
// against a SHA-256 or SHA-512 digest, and present at its destination only once complete.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tools/tool.h"

namespace tidewell::tools {

std::unique_ptr<Tool> newDownloadTool();

inline constexpr std::chrono::seconds downloadDefaultTimeout{600};
inline constexpr std::chrono::seconds downloadMaxTimeout{7200};
// Most bytes of a checksum list read: 1 MiB.
inline constexpr size_t checksumMaxBytes = 1048576;

// The digest listed for the file name in a checksum list (GNU, BSD or a lone digest).
struct ListedChecksum {
  std::string algo;    // "sha256" or "sha512"
  std::string digest;  // lower-case hex
  bool ok = false;
};
ListedChecksum findChecksum(std::string_view content, std::string_view name);

// True when d is the hex form of a digest of algo (64 bytes for "sha512", else 32).
bool validDigest(std::string_view algo, std::string_view d);
// "sha512" for a 128-character digest, otherwise "sha256".
std::string algoFor(std::string_view digest);
// The last element of the URL's decoded path; "download" when there is none.
std::string fileNameFromURL(std::string_view url);

struct Fetched {
  int64_t bytes = 0;
  std::map<std::string, std::string> digests;  // "sha256" always, "sha512" when asked for
  std::string contentType;
};

// GETs url into dest through a temporary file in dest's directory, moved into place only after
// the whole body arrived (at most limit bytes) and matched want (of algo; no check when want is
// empty). On every failure dest is untouched and the temporary file removed.
tidewell::Result<Fetched> fetchToFile(const Context& ctx, const Env& env, std::string_view url,
                                      const std::string& dest, int64_t limit,
                                      std::chrono::seconds timeout, std::string_view algo,
                                      std::string_view want);

}  // namespace tidewell::tools
