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

// An instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds into that second,
// plus the zone offset it was read or made in (kept for display only; equality and every
// encoding use the instant alone). Seconds keep every calendar year; a signed 64-bit count of
// nanoseconds (what Arrow stores) only holds about 1677-09-21 to 2262-04-11.
struct Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 to 999,999,999
  int32_t offset_seconds = 0;

  static Time FromUnixNanos(int64_t ns);
  // Any nanoseconds, normalised into the second (negative ones count back).
  static Time FromUnix(int64_t seconds, int64_t nanos);
  static Time FromUnixMillis(int64_t ms);  // in the process's local zone
  // Nothing when the instant lies outside what signed 64-bit nanoseconds hold. Inline for the
  // instants within 292 years of 1970, where the product cannot overflow: the encodings ask once
  // or twice per cell.
  std::optional<int64_t> UnixNanos() const {
    constexpr int64_t kSafeSeconds = 9223372035;  // INT64_MAX / 1e9, less one
    if (unix_seconds >= -kSafeSeconds && unix_seconds <= kSafeSeconds) {
      return unix_seconds * 1000000000 + nanos;
    }
    return UnixNanosNearLimits();
  }
  int64_t UnixMillis() const;  // rounded toward minus infinity
  int64_t UnixSeconds() const { return unix_seconds; }
  // The same instant shown in the process's local zone.
  Time Local() const;
  // The instant d later (earlier when negative), in the same zone.
  Time Add(Duration d) const;

  std::optional<int64_t> UnixNanosNearLimits() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// to - from, saturated at the ends of Duration.
Duration Between(const Time& from, const Time& to);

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

// The days of month m (1 to 12) of year y.
unsigned DaysInMonth(int64_t y, unsigned m);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace base
