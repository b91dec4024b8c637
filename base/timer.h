// Functions run once after a delay on a shared timer task, and the means to call them off.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace base {

class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Dropping the handle does not stop the timer; Stop() does.
  ~Timer() = default;

  // Calls the function off. Returns true when it had not run yet and now never will.
  bool Stop();

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn once on the timer task after d (at once when d <= 0). fn must not block for long.
Timer AfterFunc(Duration d, std::function<void()> fn);

}  // namespace base
