#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tidewell::config {

// The request time limit when init.conf does not set one.
inline constexpr std::chrono::seconds DefaultRequestTimeout{300};

// The settings of init.conf. One per run; never changed after loading.
struct Config {
  std::string apiURL;       // base URL of the chat-completions server, no trailing "/"
  std::string apiKey;       // bearer credential; may be empty
  std::string model;        // model name sent with every request
  int64_t contextSize = 0;  // context window in tokens; 0 = not set, ask the server
  std::chrono::seconds requestTimeout = DefaultRequestTimeout;  // limit of one chat request
  std::string toolCalling = "auto";                             // "auto", "native" or "json"
  std::string searchURL;             // web-search template with "{query}"; empty = built-in
  bool strictExitStatus = false;     // a finished run with a BLOCKED or FAILED task exits 3
  std::vector<std::string> unknown;  // upper-cased unrecognised keys, in file order

  // The display form of apiKey (MaskSecret).
  std::string MaskedKey() const;
};

// Reads and checks the settings file at `path`. Fails with "failed to open <path>: <cause>"
// (kind NotFound when the file does not exist) or "failed to parse <path>: <cause>". Blocks on
// file I/O only.
Result<Config> Load(const std::filesystem::path& path);

// Applies the init.conf grammar to `text` and checks the result. The first bad line or missing
// setting fails, e.g. "line 3: expected KEY=VALUE" or "API_URL is required"; no partial Config.
Result<Config> Parse(std::string_view text);

// Every key init.conf knows, upper-cased, in the order of the documentation.
std::vector<std::string> KeyNames();

// The form in which a secret may be shown: "(empty)", "***" below 12 bytes, otherwise its first
// 6 bytes, "..." and its last 3 bytes.
std::string MaskSecret(std::string_view secret);

}  // namespace tidewell::config
