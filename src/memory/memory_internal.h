#pragma once

// Helpers shared by the knowledge file and the session state; not part of the component's
// interface.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tidewell::memory {

// The whole content of a file. Fails with "open <path>: <system error>" (NotFound when it does
// not exist) or "read <path>: <system error>". Blocks on the disk.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// True when a and b are equal under simple Unicode case folding, code point by code point
// ("Órdenes" equals "ÓRDENES"). Bytes that are not valid UTF-8 must match exactly.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace tidewell::memory
