// Instants with nanosecond resolution, durations, and the calendar texts the wire formats use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// An instant: signed nanoseconds since 1970-01-01T00:00:00Z, plus the zone offset it was read or
// made in (kept for display only; equality and every encoding use the instant alone).
struct Time {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;

  static Time FromUnixNanos(int64_t ns) { return Time{ns, 0}; }
  static Time FromUnixMillis(int64_t ms);  // in the process's local zone
  int64_t UnixMillis() const;              // rounded toward minus infinity
  int64_t UnixSeconds() const;             // rounded toward minus infinity
  // The same instant shown in the process's local zone.
  Time Local() const;

  friend bool operator==(const Time& a, const Time& b) { return a.unix_nanos == b.unix_nanos; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.unix_nanos <=> b.unix_nanos; }
};

Time Now();  // wall clock, local zone

// The local zone's offset from UTC at the given instant, in seconds.
int32_t LocalOffsetSeconds(int64_t unix_seconds);

// 2006-01-02T15:04:05.999999999Z07:00: trailing zeros of the fraction dropped, no fraction when
// zero, Z for a zero offset.
std::string FormatRFC3339Nano(const Time& t);
// Exactly six fractional digits (the log line timestamp).
std::string FormatRFC3339Micro(const Time& t);
// 2006/01/02 15:04:05 in the local zone (the plain line logger prefix).
std::string FormatLocalDateTime(const Time& t);

// RFC 3339 date and time: "T" (or "t"), seconds, an optional fraction of any length, then "Z" or
// a numeric offset. Returns nothing when the text does not have that form.
std::optional<Time> ParseRFC3339(std::string_view s);

// The fixed-width fields of calendar texts, for readers of forms beside RFC 3339. Each reads at
// pos of s and returns nothing when the text there does not have the form or a field is out of
// range.
// n decimal digits.
std::optional<int64_t> ParseDigits(std::string_view s, size_t pos, size_t n);
// YYYY-MM-DD, a date of the calendar: its days since 1970-01-01.
std::optional<int64_t> ParseCivilDate(std::string_view s, size_t pos = 0);
// hh:mm:ss: the seconds since midnight.
std::optional<int64_t> ParseTimeOfDay(std::string_view s, size_t pos);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace base
