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

// A time together with the zone offset it is written in, so that a time read from a record is
// written back as it was read.
struct ZonedTime {
  TimePoint time{};
  int offsetSeconds = 0;  // east of UTC

  ZonedTime() = default;
  // The time in the local zone's offset at that time.
  ZonedTime(TimePoint t);  // NOLINT(google-explicit-constructor): every new time is local
  ZonedTime(TimePoint t, int offset) : time(t), offsetSeconds(offset) {}
  bool operator==(const ZonedTime&) const = default;
};

// RFC3339 and RFC3339Nano in the time's own offset.
std::string RFC3339(const ZonedTime& t);
std::string RFC3339Nano(const ZonedTime& t);
// Parses like ParseRFC3339 and keeps the offset written ("Z": 0).
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

// Local time as YYYYMMDD-HHMMSS, for file and directory names.
std::string FileStamp(TimePoint t);

// The duration rounded to the millisecond: "1h2m3.5s", "2m0s", "4.25s", "15ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tidewell::timeutil
