/*
 * Parses numbers and booleans, folds case and cuts text, working on bytes and ASCII ranges with no
 * locale involved. The integer readers strip the sign, let one shared digit loop produce an
 * unsigned magnitude and an overflow flag, and then apply their own range. Floats are tried first
 * on an exact short road, and any text it declines goes to the general reader, which alone words
 * the errors. Parse failures come back as Error values quoting the text as the caller passed it,
 * sign and prefix included.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/format.h"

namespace base {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// fn is the name shown in the message, not always the function called: ParseIntAnyBase reports as
// ParseInt.
Error SyntaxError(std::string_view fn, std::string_view s) {
  return NewError(Format("strconv.%s: parsing %q: invalid syntax", fn, s));
}

Error RangeError(std::string_view fn, std::string_view s) {
  return NewError(Format("strconv.%s: parsing %q: value out of range", fn, s));
}

// Parses digits (with optional underscores after a base prefix) into magnitude.
bool ParseMagnitude(std::string_view s, bool allow_prefix, uint64_t* out, bool* overflow) {
  // A false return means bad syntax and leaves *out unwritten; overflow is told through the flag
  // while the return stays true.
  int base = 10;
  bool prefixed = false;
  if (allow_prefix && s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns X, O and B into lower case and leaves digits as they are.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // Only the zero is dropped, so "017" reads "17" in base 8 and gives 15, while "09" fails on
      // the 9.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // A bare "0x" ends here; a lone "0" does not, being too short to count as a prefix.
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  bool any = false;
  for (char c : s) {
    if (c == '_' && prefixed) continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters map to 10 through 35, so this one test refuses a letter in decimal and an 8 in octal
    // alike.
    if (d >= base) return false;
    any = true;
    // Asks whether v * base + d would pass the maximum without computing it: in decimal, v =
    // 1844674407370955161 may still take a 5 but not a 6.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      *overflow = true;
      // The loop goes on after an overflow, so that a bad character further along still makes the
      // text a syntax error.
      v = std::numeric_limits<uint64_t>::max();
    } else if (!*overflow) {
      v = v * base + d;
    }
  }
  *out = v;
  // Still false when only underscores followed the prefix, as in "0x_".
  return any;
}

Result<int64_t> ParseSigned(std::string_view s, bool allow_prefix) {
  std::string_view orig = s;
  if (s.empty()) return SyntaxError("ParseInt", orig);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag;
  bool overflow = false;
  if (!ParseMagnitude(s, allow_prefix, &mag, &overflow)) return SyntaxError("ParseInt", orig);
  // The negative side reaches one further: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || mag > limit) return RangeError("ParseInt", orig);
  // Negated while unsigned, since 2^63 has no positive int64_t; 0 - 2^63 wraps to 2^63, which
  // converts to INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it; text of spaces alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Bytes outside A to Z are kept, so multi-byte UTF-8 characters pass through unchanged.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Without a separator each byte becomes a piece, so here an empty s gives no pieces; find would
  // otherwise match at start forever.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // For "a,,b" the matches at 1 and 2 give "a" and "", and the tail from 3 gives "b".
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<int64_t> ParseInt(std::string_view s) { return ParseSigned(s, false); }

Result<int64_t> ParseIntAnyBase(std::string_view s) { return ParseSigned(s, true); }

Result<uint64_t> ParseUintAnyBase(std::string_view s) {
  std::string_view orig = s;
  // Only a plus is taken off; a minus reaches the digit loop and fails there as a syntax error.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t mag;
  bool overflow = false;
  if (!ParseMagnitude(s, true, &mag, &overflow)) return SyntaxError("ParseUint", orig);
  if (overflow) return RangeError("ParseUint", orig);
  return mag;
}

// A decimal of the form [+-]digits[.digits] whose digits, read as one integer, fit in a double's
// 53-bit mantissa, with at most 22 of them after the point: the integer and the power of ten are
// both exact, so one division gives the correctly rounded value, as the general reading does.
std::optional<double> ParsePlainDecimal(std::string_view s) {
  // Each entry is exact in a double: 10^22 is 2^22 times 5^22, and 5^22 is below 2^53.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  uint64_t mantissa = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point; -1 without a point
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // 19 digits cannot overflow 64 bits.
      if (++digits > 19) return std::nullopt;
      // The point is skipped and only counted: "12.50" gives 1250 with fraction 2, then 1250 / 100
      // = 12.5.
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || mantissa > (uint64_t{1} << 53) || fraction > 22) return std::nullopt;
  double v = static_cast<double>(mantissa);
  if (fraction > 0) v /= kPowers[fraction];
  // Negating the double rather than the integer keeps the sign of "-0".
  return neg ? -v : v;
}

Result<double> ParseFloat(std::string_view s) {
  // Nothing here means only that the short road does not apply; the text may still be valid.
  if (std::optional<double> v = ParsePlainDecimal(s)) return *v;
  return ParseFloatGeneral(s);
}

Result<double> ParseFloatGeneral(std::string_view s) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The words are matched before the character check below, which would refuse their letters.
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // One sign at most: from_chars would take a second one ("--5", "+-5").
  if (s.empty() || s[0] == '+' || s[0] == '-') return SyntaxError("ParseFloat", orig);
  // Only plain decimal and 0x-prefixed hexadecimal forms; from_chars would also take "nan(...)".
  auto fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars expects hexadecimal digits without the 0x.
    s.remove_prefix(2);
    fmt = std::chars_format::hex;
  }
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
              (fmt == std::chars_format::hex &&
               ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'p' || c == 'P'));
    if (!ok) return SyntaxError("ParseFloat", orig);
  }
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // from_chars stops at the first character it cannot use, so "1.5.2" would otherwise pass as 1.5.
  if (res.ptr != s.data() + s.size()) return SyntaxError("ParseFloat", orig);
  // The same code reports values too large and too small, and v is left unchanged, so the text
  // itself has to tell which it was.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow to zero is accepted; overflow is an error.
    bool tiny = true;
    for (char c : s) {
      if (c == 'e' || c == 'E' || c == 'p' || c == 'P') break;
      if (c >= '1' && c <= '9') {
        // A mantissa with a non-zero digit: decide by the exponent's sign.
        tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos ||
               s.find("p-") != std::string_view::npos || s.find("P-") != std::string_view::npos;
        break;
      }
    }
    // The zero keeps the sign read at the start: "-1e-400" gives -0.0.
    if (tiny) return neg ? -0.0 : 0.0;
    return RangeError("ParseFloat", orig);
  }
  if (res.ec != std::errc()) return SyntaxError("ParseFloat", orig);
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("ParseBool", s);
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before a letter is changed, so a refused name comes back exactly as
  // given.
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' ||
                 c == '*' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_' || c == '`' ||
                 c == '|' || c == '~';
    if (!token || u >= 0x80) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // Any character but a hyphen, digits included, ends the upper-case position: "x-3d" becomes
    // "X-3d".
    upper = c == '-';
  }
  return out;
}

}  // namespace base
