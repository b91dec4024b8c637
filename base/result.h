// A value or the error that prevented it: the return type of fallible operations.
#pragma once

#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  // An error that tests false means no error, so accepting it would give a failed result with
  // nothing to report.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    if (!std::get<1>(state_)) ThrowPanic("Result constructed from an empty error");
  }

  bool ok() const { return state_.index() == 0; }
  const Error& error() const {
    // Lets error() return a reference even when state_ holds a value.
    static const Error kNone;
    return ok() ? kNone : std::get<1>(state_);
  }

  T& value() & {
    Check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(state_);
  }
  // Chosen for temporaries. The reference points into the result itself, so move from it before
  // the full expression ends.
  T&& value() && {
    Check();
    return std::get<0>(std::move(state_));
  }
  // These operators go through value(), so using them on a failed result panics with the stored
  // message.
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void Check() const {
    if (!ok()) ThrowPanic("value of a failed result: " + std::get<1>(state_).Message());
  }
  std::variant<T, Error> state_;
};

}  // namespace base
