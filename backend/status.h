// The status of one query's response: an HTTP status code, as the host shows it to users.
#pragma once

#include <string_view>

namespace backend {

class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int code) : code_(code) {}  // NOLINT: a status is its code

  constexpr int Code() const { return code_; }
  // 100 <= code < 600.
  constexpr bool IsValid() const { return code_ >= 100 && code_ < 600; }
  // The standard reason phrase; that of 500 for a code without one.
  std::string_view String() const;

  friend constexpr bool operator==(Status, Status) = default;

 private:
  int code_ = 0;
};

inline constexpr Status StatusUnknown{0};
inline constexpr Status StatusOK{200};
inline constexpr Status StatusBadRequest{400};
inline constexpr Status StatusUnauthorized{401};
inline constexpr Status StatusForbidden{403};
inline constexpr Status StatusNotFound{404};
inline constexpr Status StatusTooManyRequests{429};
inline constexpr Status StatusInternal{500};
inline constexpr Status StatusNotImplemented{501};
inline constexpr Status StatusBadGateway{502};
inline constexpr Status StatusTimeout{504};

// The reason phrase of an HTTP status code, or empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace backend
