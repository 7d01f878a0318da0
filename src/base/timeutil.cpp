/*
 * Converts time points to and from RFC 3339 text, and formats file stamps and durations. Writing
 * splits a time into whole seconds and nanoseconds, breaks the seconds down in the local zone or
 * at a stored offset, and hands the result to stamp. Parsing goes the other way, checking the text
 * position by position before it computes UTC seconds. The offset travels in tm_gmtoff, from which
 * the zone suffix is written.
 */
#include "base/timeutil.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <utility>

namespace tidewell::timeutil {
namespace {

struct Broken {
  std::tm tm{};
  int64_t nanos = 0;  // within the second
};

// The whole seconds since the epoch (rounded down) and the nanoseconds within that second.
std::pair<int64_t, int64_t> splitSeconds(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before the epoch need a correction: -1 ns gives 0
  // and -1, which becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return {secs, frac};
}

Broken localParts(TimePoint t) {
  auto [secs, frac] = splitSeconds(t);
  Broken b;
  std::time_t tt = static_cast<std::time_t>(secs);
  // Uses the process's time zone and also fills tm_gmtoff with the offset in force at that moment,
  // daylight saving included.
  localtime_r(&tt, &b.tm);
  b.nanos = frac;
  return b;
}

// Appends v (0 <= v < 10^width) in width decimal digits, zero-padded: the stamps are written for
// every log line and journal entry, and a format string parsed each time costs more than the rest
// of a line.
void appendDigits(std::string& out, int64_t v, int width) {
  // Bounds width to 20. Digits are filled from the right, and any beyond width would be lost
  // silently, so callers check the range first.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendZone(std::string& out, const std::tm& tm) {
  // Seconds east of UTC. -12600 is written as "-03:30"; seconds beyond a whole minute are dropped.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Hours above 99 do not fit appendDigits(…, 2), while fmt widens the field.
  if (off / 3600 > 99) {
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    return;
  }
  out += sign;
  appendDigits(out, off / 3600, 2);
  out += ':';
  appendDigits(out, (off % 3600) / 60, 2);
}

void appendDateTime(std::string& out, const std::tm& tm) {
  int year = tm.tm_year + 1900;
  // Checks that each field fits its fixed width; the month's bound is one lower because 1 is added
  // when it is printed. Other values take the slower fmt path, which does not cut digits.
  bool plain = year >= 0 && year <= 9999 && tm.tm_mon >= 0 && tm.tm_mon < 99 && tm.tm_mday >= 0 &&
               tm.tm_mday <= 99 && tm.tm_hour >= 0 && tm.tm_hour <= 99 && tm.tm_min >= 0 &&
               tm.tm_min <= 99 && tm.tm_sec >= 0 && tm.tm_sec <= 99;
  if (!plain) {
    out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
    return;
  }
  appendDigits(out, year, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
}

// Decimal digits of v with trailing zeros dropped ("5" for 0.5s in nanoseconds 500000000).
std::string fraction(int64_t v, int digits) {
  // The padding keeps leading zeros significant: 50 in 3 digits is "050" and becomes "05". Zero
  // gives an empty string, which the caller tests for.
  std::string s = fmt::format("{:0{}d}", v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// The stamp of b: date and time, the fraction of the second (nanoseconds, trailing zeros
// dropped) when withFraction and not zero, and the zone.
std::string stamp(const Broken& b, bool withFraction) {
  std::string out;
  out.reserve(36);
  appendDateTime(out, b.tm);
  if (withFraction && b.nanos > 0) {  // below 10^9
    int64_t v = b.nanos;
    int width = 9;
    // Ends only because nanos is not zero. 5000000 loses six zeros, leaving v = 5 and width = 3,
    // so ".005" is written.
    while (v % 10 == 0) {
      v /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, v, width);
  }
  appendZone(out, b.tm);
  return out;
}

}  // namespace

std::string RFC3339(TimePoint t) { return stamp(localParts(t), false); }

std::string RFC3339Nano(TimePoint t) { return stamp(localParts(t), true); }

namespace {

// ParseRFC3339, also giving the offset written.
Result<TimePoint> parseRFC3339(std::string_view text, long* offsetOut) {
  auto bad = [&] {
    return Error::Msg(fmt::format("parsing time \"{}\": not RFC 3339", std::string(text)));
  };
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The size test has to run before the fixed positions are indexed; 20 is the length of the
  // shortest form, with no fraction and a "Z".
  if (!digits(0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &mon) ||
      text[7] != '-' || !digits(8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, &hour) || text[13] != ':' || !digits(14, 2, &min) || text[16] != ':' ||
      !digits(17, 2, &sec)) {
    return bad();
  }
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000. After nine digits scale is 0,
      // so further digits are accepted but have no effect.
      if (scale > 0) nanos += (text[pos] - '0') * static_cast<int64_t>(scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om)) {
      return bad();
    }
    // Positive when the written clock is ahead of UTC, hence the subtraction below: 12:00 at
    // +02:00 has offset 7200 and is 10:00 UTC.
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the result does not depend on the process's zone.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // A TimePoint counts nanoseconds in 64 bits (years 1678 to 2261); a time outside that range
  // would overflow the conversion below.
  constexpr int64_t maxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count() - 1;
  // The limit stays one second inside the range, which leaves room for the nanoseconds added
  // afterwards.
  if (secs > maxSecs || secs < -maxSecs) {
    return Error::Msg(fmt::format("parsing time \"{}\": out of range", std::string(text)));
  }
  *offsetOut = offset;
  return TimePoint(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The broken-down time of t shifted by offset seconds, and the nanoseconds within the second.
Broken shiftedParts(TimePoint t, int offset) {
  auto [secs, frac] = splitSeconds(t);
  Broken b;
  // Shifting the seconds first makes the UTC breakdown show the wall clock at that offset. The
  // nanoseconds are unaffected because the offset is in whole seconds.
  std::time_t tt = static_cast<std::time_t>(secs + offset);
  gmtime_r(&tt, &b.tm);
  // gmtime_r reports offset 0, and without this line the stamp would end in "Z".
  b.tm.tm_gmtoff = offset;
  b.nanos = frac;
  return b;
}

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view text) {
  long offset = 0;
  return parseRFC3339(text, &offset);
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view text) {
  long offset = 0;
  // On failure this returns the Error from here, converted to Result<ZonedTime>.
  TIDEWELL_ASSIGN_OR_RETURN(TimePoint t, parseRFC3339(text, &offset));
  return ZonedTime(t, static_cast<int>(offset));
}

ZonedTime::ZonedTime(TimePoint t)
    : time(t), offsetSeconds(static_cast<int>(localParts(t).tm.tm_gmtoff)) {}

std::string RFC3339(const ZonedTime& t) {
  return stamp(shiftedParts(t.time, t.offsetSeconds), false);
}

std::string RFC3339Nano(const ZonedTime& t) {
  return stamp(shiftedParts(t.time, t.offsetSeconds), true);
}

std::string FileStamp(TimePoint t) {
  // Local time without zone or fraction, and without colons; two times within the same second give
  // the same stamp.
  Broken b = localParts(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Round half away from zero to the millisecond.
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Adds 1 before negating, since the most negative int64_t has no positive counterpart.
  uint64_t abs = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Adding half a millisecond before dividing rounds 1500000 ns up to 2 ms, while 499999 ns
  // becomes 0 and prints as "0s" without a sign.
  uint64_t ms = (abs + 500000) / 1000000;
  if (ms == 0) return "0s";
  std::string sign = negative ? "-" : "";
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  // 3723500 ms gives 1 hour, 62 % 60 = 2 minutes and 3500 ms, printed as "1h2m3.5s".
  uint64_t hours = ms / 3600000;
  uint64_t minutes = (ms / 60000) % 60;
  uint64_t secMs = ms % 60000;
  std::string secs = fmt::format("{}", secMs / 1000);
  std::string frac = fraction(static_cast<int64_t>(secMs % 1000), 3);
  if (!frac.empty()) secs += "." + frac;
  // Once there are hours, zero minutes are still written, as in "1h0m5s".
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace tidewell::timeutil
