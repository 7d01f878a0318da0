#pragma once

// The one check of the addresses the program sends requests to, and their display form.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tidewell::http {

// Checks that url is an absolute http or https URL with a host that libcurl can send: it must
// parse, its scheme (compared after the parser lower-cases it) must be "http" or "https", its
// host must not be empty, and exactly two slashes must follow the scheme's colon (the parser
// would read "http:/h" and "http:///h" as http://h, hiding a typo). The error names the fault:
// "empty URL", the parser's complaint, "unsupported protocol scheme \"<scheme>\"", "missing host"
// or "malformed URL: expected \"//\" after the scheme"; callers put their own words around it.
// Never blocks.
Result<void> ValidateURL(std::string_view url);

// ValidateURL, and whether url names this machine (IsLoopback), from one parse.
Result<bool> ValidateURLIsLoopback(std::string_view url);

// The URL with the password of its user information replaced by "xxxxx", for messages and logs.
std::string RedactURL(std::string_view url);

// The lower-cased host of url ("" when it does not parse), followed by ":" and its port (the
// scheme's default port when it names none).
std::string HostAndPort(std::string_view url);

// True when url names this machine: localhost, 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view url);

}  // namespace tidewell::http
