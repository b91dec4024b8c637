/*
 * Turns instants into calendar text and back, with days since 1970-01-01 as the middle step both
 * ways. Reading checks the fields, joins days and seconds of the day, takes off the zone offset
 * and hands the sum to Time::FromUnix. Writing adds the offset, splits the seconds into a day and
 * the rest of that day, and appends the fields. Divisions that may meet instants before 1970 go
 * through FloorDiv, which keeps the nanoseconds counting forward from their second. The process's
 * zone enters through LocalOffsetSeconds alone.
 */
#include "base/time.h"

#include <climits>
#include <ctime>

namespace base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division cuts toward zero, so a negative, inexact quotient comes out one too high and is
// stepped down: -1 / 86400 gives 0, then -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// The sign goes out first so that the padding counts digits alone: year -5 becomes -0005. Years
// past 9999 keep all their digits.
void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(const Time& t) {
  int64_t secs = t.unix_seconds + t.offset_seconds;
  int64_t nanos = t.nanos;
  // Rounding down keeps sod in 0 to 86399 before 1970 too: second -1 is day -1 with sod 86399,
  // which reads 23:59:59.
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = nanos;
  return c;
}

void AppendDateTime(std::string& out, const Civil& c, char date_sep, char between) {
  AppendYear(out, c.year);
  out += date_sep;
  Append2(out, c.month);
  out += date_sep;
  Append2(out, c.day);
  out += between;
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
}

void AppendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  int32_t abs = offset < 0 ? -offset : offset;
  Append2(out, static_cast<unsigned>(abs / 3600));
  out += ':';
  Append2(out, static_cast<unsigned>(abs / 60 % 60));
}

}  // namespace

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m indexes the table unchecked, so callers must keep it in 1 to 12; ParseCivilDate tests the
  // month before it calls here.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day comes last in its year and one formula covers the
  // month lengths. 1970-01-01 falls in year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> ParseDigits(std::string_view s, size_t pos, size_t n) {
  // Testing pos first keeps s.size() - pos from wrapping around. With n 0 the result is 0 for a
  // pos up to the end.
  if (pos > s.size() || n > s.size() - pos) return std::nullopt;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<int64_t> ParseCivilDate(std::string_view s, size_t pos) {
  std::optional<int64_t> y = ParseDigits(s, pos, 4);
  std::optional<int64_t> m = ParseDigits(s, pos + 5, 2);
  std::optional<int64_t> d = ParseDigits(s, pos + 8, 2);
  // The separators are read after the digit checks: a day found at pos + 8 proves that s reaches
  // past both dashes.
  if (!y || !m || !d || s[pos + 4] != '-' || s[pos + 7] != '-') return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > DaysInMonth(*y, static_cast<unsigned>(*m))) {
    return std::nullopt;
  }
  return DaysFromCivil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

std::optional<int64_t> ParseTimeOfDay(std::string_view s, size_t pos) {
  std::optional<int64_t> h = ParseDigits(s, pos, 2);
  std::optional<int64_t> m = ParseDigits(s, pos + 3, 2);
  std::optional<int64_t> sec = ParseDigits(s, pos + 6, 2);
  if (!h || !m || !sec || s[pos + 2] != ':' || s[pos + 5] != ':') return std::nullopt;
  if (*h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // The shift for a negative z makes the division round down, which keeps doe in 0 to 146096. Day
  // 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int32_t LocalOffsetSeconds(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local;
  // When the instant cannot be broken down, for example because its year does not fit struct tm,
  // the offset falls back to 0, which is UTC.
  if (localtime_r(&t, &tm_local) == nullptr) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // carry is negative for negative nanos: -1 gives carry -1 and leaves 999,999,999, within the
  // range that Time keeps.
  const int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  Time t;
  t.unix_seconds = seconds + carry;
  t.nanos = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  return t;
}

Time Time::FromUnixNanos(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromUnixMillis(int64_t ms) {
  Time t = FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000);
  t.offset_seconds = LocalOffsetSeconds(t.unix_seconds);
  return t;
}

std::optional<int64_t> Time::UnixNanosNearLimits() const {
  // From the second above when there are nanoseconds, so that the lowest instant, just above a
  // second beyond the range, still fits.
  const bool up = unix_seconds < 0 && nanos > 0;
  int64_t ns = 0;
  // The lowest instant is -9223372037 s and 145224192 ns. Those seconds alone overflow the
  // product, but one second up gives -9223372036000000000, and adding 145224192 - 1000000000 lands
  // exactly on INT64_MIN.
  if (__builtin_mul_overflow(unix_seconds + up, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos} - (up ? kNanosPerSecond : 0), &ns)) {
    return std::nullopt;
  }
  return ns;
}

int64_t Time::UnixMillis() const {
  // Saturates far beyond any calendar year anyone writes.
  int64_t ms = 0;
  if (__builtin_mul_overflow(unix_seconds, int64_t{1000}, &ms)) {
    return unix_seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return ms + nanos / 1000000;
}

Time Time::Local() const {
  Time t = *this;
  t.offset_seconds = LocalOffsetSeconds(unix_seconds);
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // Splits d before adding, so that the nanoseconds passed on stay below two seconds; FromUnix
  // carries the extra one.
  Time t = FromUnix(unix_seconds + FloorDiv(ns, kNanosPerSecond),
                    nanos + (ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond));
  t.offset_seconds = offset_seconds;
  return t;
}

Duration Between(const Time& from, const Time& to) {
  int64_t secs = 0, ns = 0;
  if (__builtin_sub_overflow(to.unix_seconds, from.unix_seconds, &secs) ||
      __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{to.nanos} - from.nanos, &ns)) {
    // The order of the two instants picks the end, since an overflowed result no longer tells the
    // direction.
    return to < from ? Duration::min() : Duration::max();
  }
  return Duration(ns);
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time::FromUnixNanos(ns).Local();
}

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(36);
  AppendDateTime(out, c, '-', 'T');
  if (c.nanos != 0) {
    char frac[10];
    int64_t v = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // The value is not zero here, so at least one digit stays after the point.
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  AppendOffset(out, t.offset_seconds);
  return out;
}

std::string FormatRFC3339Micro(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c, '-', 'T');
  out += '.';
  int64_t micros = c.nanos / 1000;
  char frac[6];
  for (int i = 5; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(frac, 6);
  AppendOffset(out, t.offset_seconds);
  return out;
}

std::string FormatLocalDateTime(const Time& t) {
  Civil c = ToCivil(t.Local());
  std::string out;
  AppendDateTime(out, c, '/', ' ');
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  std::optional<int64_t> days = ParseCivilDate(s);
  std::optional<int64_t> time_of_day = ParseTimeOfDay(s, 11);
  if (!days || (s[10] != 'T' && s[10] != 't') || !time_of_day) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns. After nine digits scale is 0, so further ones are
    // read but add nothing: the fraction is cut, not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    std::optional<int64_t> oh = ParseDigits(s, pos + 1, 2);
    std::optional<int64_t> om = ParseDigits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = static_cast<int32_t>(*oh * 3600 + *om * 60);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The clock in the text runs ahead of UTC by the offset, so it is taken off: 10:20:30+02:00 is
  // 08:20:30Z.
  Time t = Time::FromUnix(*days * 86400 + *time_of_day - offset, nanos);
  t.offset_seconds = offset;
  return t;
}

}  // namespace base
