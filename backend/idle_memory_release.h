// Gives the memory a burst of calls left free back to the system once the calls have been quiet
// for a while. The C library's allocator keeps what it freed in the arenas of the threads that
// freed it and returns on its own only the top of each heap, so after a burst of a thousand
// calls the process would go on holding tens of megabytes it no longer uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace backend {

class IdleMemoryRelease {
 public:
  struct Options {
    // How long no call may have run before the memory is given back.
    base::Duration quiet = std::chrono::seconds(10);
    // Gives the memory back; empty: the allocator's trim.
    std::function<void()> release{};
  };

  // Marks a call in flight for as long as it lives.
  class Busy {
   public:
    Busy(Busy&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;
    ~Busy();

   private:
    friend class IdleMemoryRelease;
    explicit Busy(const IdleMemoryRelease* owner) : owner_(owner) {}
    const IdleMemoryRelease* owner_;
  };

  explicit IdleMemoryRelease(Options options);
  IdleMemoryRelease() : IdleMemoryRelease(Options{}) {}
  ~IdleMemoryRelease();
  IdleMemoryRelease(const IdleMemoryRelease&) = delete;
  IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

  Busy CallStarted() const;

 private:
  struct State;
  void CallEnded() const;
  // One timer at a time: calls that end while it is pending only move the moment it waits for.
  static void Arm(const std::shared_ptr<State>& state, base::Duration after);
  static void Check(const std::weak_ptr<State>& weak);
  // Shared with the pending timer, which may fire after this object is gone.
  std::shared_ptr<State> state_;
};

}  // namespace backend
