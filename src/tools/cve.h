#pragma once

// cve_lookup: the NVD record of a CVE condensed to a short text, and the security tracker's
// page for it.

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace tidewell::tools {

std::unique_ptr<Tool> newCveLookupTool();

// The condensed text of an NVD CVE API 2.0 reply, and whether it held a record.
struct NvdText {
  std::string text;
  bool found = false;
};
NvdText formatNVD(std::string_view body);

// The default bases of the two services (Env.nvdBase and Env.debianBase override them).
inline constexpr std::string_view defaultNVDBase =
    "https://services.nvd.nist.gov/rest/json/cves/2.0";
inline constexpr std::string_view defaultDebianBase = "https://security-tracker.debian.org/tracker";

}  // namespace tidewell::tools
