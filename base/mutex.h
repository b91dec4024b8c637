// The project's lock and condition variable: std::mutex and std::condition_variable that, when
// the profiling endpoint asks for it, record how long tasks waited (the blocking profile) and
// which holders made others wait (the lock-contention profile), per call stack.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace base {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (mu_.try_lock()) return;
    LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    if (waiters_.load(std::memory_order_relaxed) == 0) {
      mu_.unlock();
      return;
    }
    UnlockSlow();
  }

 private:
  friend class CondVar;
  void LockSlow();
  void UnlockSlow();

  std::mutex mu_;
  std::atomic<int32_t> waiters_{0};
  // Waiting time not yet charged to a holder: the sum of the current waiters' start times,
  // each counted from the last unlock that charged them at the latest.
  std::mutex account_;
  int64_t wait_start_sum_ = 0;
  int64_t charged_at_ = 0;
};

class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(std::unique_lock<Mutex>& lock);
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate pred) {
    while (!pred()) wait(lock);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    int64_t start = BlockStart();
    std::unique_lock<std::mutex> inner(lock.mutex()->mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(inner, deadline);
    inner.release();
    BlockEnd(start);
    return status;
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred) {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

 private:
  // 0 when blocking is not being profiled.
  static int64_t BlockStart();
  [[gnu::noinline]] static void BlockEnd(int64_t start);

  std::condition_variable cv_;
};

// The profiling switches. Blocking: about one event per rate nanoseconds spent blocked is
// recorded (0: none). Contention: about one in fraction contended unlocks is recorded (0: none).
void SetBlockProfileRate(int64_t rate);
void SetMutexProfileFraction(int64_t fraction);

enum class ContentionKind { kBlock, kMutex };
// The cumulative records: count and delay (in ticks of ContentionTicksPerSecond()) per stack of
// return addresses, innermost first. The visitor runs under the records' lock.
size_t ContentionRecordCount(ContentionKind kind);
void ForEachContentionRecord(
    ContentionKind kind,
    const std::function<void(int64_t count, int64_t ticks, std::span<const uintptr_t> stack)>& f);
double ContentionTicksPerSecond();

}  // namespace base
