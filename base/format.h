// Text formatting with the placeholders the system's messages use (%s %d %q %v %f %g %x %w %T),
// and the number, quoting and duration texts that several wire formats share.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

// Go-style text of a duration: 1h0m5s, 2m0.25s, 3.456s, 250ms, 350µs, 12ns, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Text in double quotes with special characters escaped (control characters, quotes,
// backslashes and bytes that are not UTF-8).
std::string Quote(std::string_view s);

// Floating-point text. fmt is 'f', 'e' or 'g'; prec -1 selects the shortest digits that read
// back exactly. 'g' with prec -1 switches to exponent form when the decimal exponent is below
// -4 or at least 6 (1e+06, 1e-05). NaN and infinities give NaN, +Inf and -Inf.
std::string FormatFloat(double v, char fmt, int prec);
void AppendFloat(std::string& out, double v, char fmt, int prec);
// Shortest digits of a single-precision value, same rules.
void AppendFloat32(std::string& out, float v, char fmt, int prec);

// A JSON number in the shortest form that reads back exactly, in exponent form below 1e-6 and
// from 1e21 on (1e-7, 1e+21). The value must be finite.
void AppendJSONFloat(std::string& out, double v);
void AppendJSONFloat32(std::string& out, float v);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// One argument of Sprintf, converted from the common value kinds.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}        // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}      // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}    // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), int_(b) {}                      // NOLINT
  FmtArg(char c) : kind_(Kind::kString), str_(&char_, 1), char_(c) {}  // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), double_(v) {}                          // NOLINT
  FmtArg(float v) : kind_(Kind::kDouble), double_(v) {}                           // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), error_(&e) {}                     // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Values with a text form of their own.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v) : kind_(Kind::kString), owned_(v.String()) {  // NOLINT
    str_ = owned_;
  }
  FmtArg(const FmtArg& other) { *this = other; }
  FmtArg& operator=(const FmtArg& other);

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
  char char_ = 0;
  std::string owned_;
};

// Formats like the system's message templates. Verbs: %s and %v (the default text form),
// %d (decimal), %q (quoted text), %f (six decimals, or %.Nf), %g (shortest), %x (hex),
// %w (the text of a wrapped error), %T (a type name passed as text), %% (a percent sign).
std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return Sprintf(format, {FmtArg(args)...});
}

// An error with the formatted text; every error argument of a %w becomes a wrapped cause.
Error ErrorfImpl(std::string_view format, std::initializer_list<FmtArg> args);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfImpl(format, {FmtArg(args)...});
}

}  // namespace base
