/*
 * Builds text from values: numbers, durations, quoted strings and whole messages with %
 * placeholders. Sprintf and ErrorfImpl both run SprintfCollect, which walks the format once and
 * hands an argument to AppendArg at each verb; AppendArg then calls the same public helpers that
 * other code can use directly. The Append helpers add to the end of the caller's string, so pieces
 * join without copies. A mismatch between format and arguments leaves a marker in the text instead
 * of failing.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace base {

// str_ may view owned_ or char_, which live inside the object, so a plain member copy would leave
// it dangling once other is gone. The copy constructor goes through here too.
FmtArg& FmtArg::operator=(const FmtArg& other) {
  if (this == &other) return *this;
  kind_ = other.kind_;
  int_ = other.int_;
  uint_ = other.uint_;
  double_ = other.double_;
  error_ = other.error_;
  char_ = other.char_;
  owned_ = other.owned_;
  // The second test catches an empty String() result: str_ still views other.owned_ and must move
  // to this object's copy.
  if (!other.owned_.empty() || other.str_.data() == other.owned_.data()) {
    str_ = owned_;
  } else if (other.str_.data() == &other.char_) {
    str_ = std::string_view(&char_, 1);
  } else {
    // The text belongs to the caller, who must keep it alive as long as the copy is used.
    str_ = other.str_;
  }
  return *this;
}

namespace {

// Writes the fractional part of v (v < 10^prec) with prec digits, dropping trailing zeros.
// Returns the number of characters written at the end of buf, working backwards from `w`.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out lowest first, so zeros are skipped until a non-zero one appears. With v = 1500
  // and prec = 3, two zeros are dropped, 5 and the point are written, and rest becomes 1. A
  // fraction of zeros writes no point either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --w;
    buf[w] = '.';
  }
  *rest = v;
  return w;
}

// Writes v backwards and returns the index of its first digit, which the next call takes as w.
// Zero has its own branch because the loop would write nothing for it.
int FormatInteger(char* buf, int w, uint64_t v) {
  if (v == 0) {
    --w;
    buf[w] = '0';
  } else {
    while (v > 0) {
      --w;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

bool AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// to_chars without a precision picks the fewest digits that read back to the same F, so float
// callers must not widen first: 0.1f gives 0.1, but as a double it needs more digits.
template <class F>
void AppendShortest(std::string& out, F v, std::chars_format f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, f);
  out.append(buf, res.ptr);
}

template <class F>
void AppendPrecision(std::string& out, F v, std::chars_format f, int prec) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, f, prec);
  if (res.ec == std::errc()) {
    out.append(buf, res.ptr);
  } else {
    std::string big(4096, '\0');
    auto r2 = std::to_chars(big.data(), big.data() + big.size(), v, f, prec);
    out.append(big.data(), r2.ptr);
  }
}

// Decimal exponent of the shortest scientific form of v (v finite, non-zero).
template <class F>
int ShortestExponent(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', res.ptr - buf));
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over: 1e+06 is read from
  // 06, 1e-05 from -05.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp);
  return exp;
}

template <class F>
void AppendFloatImpl(std::string& out, F v, char fmt, int prec) {
  if (AppendSpecial(out, static_cast<double>(v))) return;
  switch (fmt) {
    case 'f':
      if (prec < 0) {
        AppendShortest(out, v, std::chars_format::fixed);
      } else {
        AppendPrecision(out, v, std::chars_format::fixed, prec);
      }
      return;
    case 'e':
      if (prec < 0) {
        AppendShortest(out, v, std::chars_format::scientific);
      } else {
        AppendPrecision(out, v, std::chars_format::scientific, prec);
      }
      return;
    default: {
      if (prec >= 0) {
        AppendPrecision(out, v, std::chars_format::general, prec == 0 ? 1 : prec);
        return;
      }
      if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return;
      }
      int exp = ShortestExponent(v);
      // 100000 has exponent 5 and stays fixed; 1000000 has exponent 6 and becomes 1e+06.
      if (exp < -4 || exp >= 6) {
        AppendShortest(out, v, std::chars_format::scientific);
      } else {
        AppendShortest(out, v, std::chars_format::fixed);
      }
      return;
    }
  }
}

template <class F>
void AppendJSONFloatImpl(std::string& out, F v) {
  F abs = std::fabs(v);
  // Zero is left out because it would pass the lower limit. Between the limits the fixed form has
  // at most 21 digits before the point.
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
    size_t start = out.size();
    AppendShortest(out, v, std::chars_format::scientific);
    // e-07 becomes e-7, as the JSON writers of the host do.
    size_t n = out.size() - start;
    // to_chars pads exponents to two digits, so only e-07 to e-09 match. 1e-10 has 1 where the
    // padding would be, and 1e-100 has no e in fourth place from the end.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  AppendShortest(out, v, std::chars_format::fixed);
}

// Decides what Quote copies unchanged. The ranges at 0x2028 and 0x200B hold separators, zero-width
// characters and direction marks, which are invisible or reorder the text around them.
bool IsPrintableRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

const char kHex[] = "0123456789abcdef";

// The first switch handles verbs that change the form. If the verb does not suit the kind, control
// falls to the second switch, which writes the kind's default text, so %d of a string prints the
// string.
void AppendArg(std::string& out, const FmtArg& arg, char verb, int prec) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'q':
      if (arg.kind() == K::kError) {
        out += Quote(arg.error().Message());
      } else {
        std::string text;
        AppendArg(text, arg, 'v', -1);
        out += Quote(arg.kind() == K::kString ? arg.str() : std::string_view(text));
      }
      return;
    case 'x':
      if (arg.kind() == K::kInt || arg.kind() == K::kUint) {
        uint64_t v =
            arg.kind() == K::kInt ? static_cast<uint64_t>(arg.int_value()) : arg.uint_value();
        if (arg.kind() == K::kInt && arg.int_value() < 0) {
          out += '-';
          // Negating INT64_MIN would overflow, so 1 is added first and given back unsigned: -255
          // becomes -254, 254, then 255, printed as -ff.
          v = static_cast<uint64_t>(-(arg.int_value() + 1)) + 1;
        }
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
        out.append(buf, res.ptr);
      } else {
        std::string text;
        // Other kinds show the bytes of their text, two digits each: hi becomes 6869.
        AppendArg(text, arg, 's', -1);
        for (unsigned char c : text) {
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      return;
    case 'f':
      if (arg.kind() == K::kDouble) {
        AppendFloat(out, arg.double_value(), 'f', prec < 0 ? 6 : prec);
        return;
      }
      break;
    case 'g':
    case 'e':
      if (arg.kind() == K::kDouble) {
        AppendFloat(out, arg.double_value(), verb, prec);
        return;
      }
      break;
    default:
      break;
  }
  switch (arg.kind()) {
    case K::kString:
      out += arg.str();
      return;
    case K::kInt:
      AppendInt(out, arg.int_value());
      return;
    case K::kUint:
      AppendUint(out, arg.uint_value());
      return;
    case K::kDouble:
      AppendFloat(out, arg.double_value(), 'g', -1);
      return;
    case K::kBool:
      out += arg.int_value() ? "true" : "false";
      return;
    case K::kError:
      if (arg.error()) {
        out += arg.error().Message();
      } else {
        out += "<nil>";
      }
      return;
    case K::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(arg.int_value()));
      return;
  }
}

// wrapped may be null, and then %w only prints its argument. Otherwise the errors given to %w are
// also collected, in argument order.
std::string SprintfCollect(std::string_view format, std::initializer_list<FmtArg> args,
                           std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    ++i;
    // Flags that the templates use: '+' and '#' are accepted and ignored.
    while (i < format.size() && (format[i] == '+' || format[i] == '#')) ++i;
    int prec = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, while -1 means that none was given.
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        prec = prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Tested before the argument check because %% uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *next++;
    // An empty error still prints as <nil> below, but it is no cause to record.
    if (verb == 'w' && wrapped && arg.kind() == FmtArg::Kind::kError && arg.error()) {
      wrapped->push_back(arg.error());
    }
    AppendArg(out, arg, verb, prec);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != args.end(); ++next) {
      if (!first) out += ", ";
      first = false;
      AppendArg(out, *next, 'v', -1);
    }
    out += ')';
  }
  return out;
}

}  // namespace

// Fills buf from its end, smallest unit first, so no length is needed in advance. The longest
// text, that of INT64_MIN, has 25 characters.
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Mirrors the classic duration text: the largest units first, a fraction only on the
  // smallest one, trailing zeros dropped.
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  // Below one second a single unit is used, and prec is the number of digits between it and a
  // nanosecond: 1500 takes prec 3 and gives 1.5 microseconds.
  if (u < 1000000000ULL) {
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign, two bytes in UTF-8, written backwards.
      buf[w] = '\xb5';
      --w;
      buf[w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = FormatFraction(buf, w, u, prec, &rest);
    w = FormatInteger(buf, w, rest);
  } else {
    --w;
    buf[w] = 's';
    uint64_t rest;
    w = FormatFraction(buf, w, u, 9, &rest);
    // rest holds whole seconds. A larger unit appears only if something is left for it, but
    // smaller ones stay at zero: 3600 leaves 0s, then 60 leaves 0m, then 1h.
    u = rest;
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    int n = DecodeRune(s, i, &cp);
    // A byte that does not decode is escaped alone, and the walk resumes at the next byte.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintableRune(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape take two hex digits. Other unprintable runes
          // take four, or eight from 0x10000 on.
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
          } else if (cp < 0x10000) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
          } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
            out += buf;
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v, char fmt, int prec) {
  std::string out;
  AppendFloat(out, v, fmt, prec);
  return out;
}

void AppendFloat(std::string& out, double v, char fmt, int prec) {
  AppendFloatImpl(out, v, fmt, prec);
}

void AppendFloat32(std::string& out, float v, char fmt, int prec) {
  AppendFloatImpl(out, v, fmt, prec);
}

void AppendJSONFloat(std::string& out, double v) { AppendJSONFloatImpl(out, v); }
void AppendJSONFloat32(std::string& out, float v) { AppendJSONFloatImpl(out, v); }

// The longest value, INT64_MIN, takes 20 characters, so the conversion fits and its result code is
// not checked.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return SprintfCollect(format, args, nullptr);
}

Error ErrorfImpl(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  // Must run before MakeError, since this call fills wrapped.
  std::string text = SprintfCollect(format, args, &wrapped);
  return MakeError<SimpleError>(std::move(text), std::move(wrapped));
}

}  // namespace base
