#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tidewell::project::internal {

// The error of a failed file-system call, described as the system describes errno.
inline Error fromCode(const std::error_code& ec) { return Error::FromErrno(ec.value(), ""); }

// "<what> <path>: <cause>" for the errno of the call that just failed.
inline Error pathError(std::string_view what, const std::filesystem::path& path, int code) {
  return Error::FromErrno(code, "").Wrap(fmt::format("{} {}", what, path.string()));
}

}  // namespace tidewell::project::internal
