#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tidewell::timeutil {

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;

// "2006-01-02T15:04:05+01:00" in local time ("Z" for a zero offset).
std::string RFC3339(TimePoint t);
// Like RFC3339 with the fractional seconds, trailing zeros dropped
// ("2006-01-02T15:04:05.123456789+01:00").
std::string RFC3339Nano(TimePoint t);
// Parses both forms above (any offset, "Z" included).
Result<TimePoint> ParseRFC3339(std::string_view text);

// Local time as YYYYMMDD-HHMMSS, for file and directory names.
std::string FileStamp(TimePoint t);

// The duration rounded to the millisecond: "1h2m3.5s", "2m0s", "4.25s", "15ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tidewell::timeutil
