#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"

namespace base {

namespace {

class TimerQueue {
 public:
  TimerQueue() : thread_([this] { Run(); }) { thread_.detach(); }

  uint64_t Add(SteadyClock::time_point when, std::function<void()> fn) {
    std::lock_guard<base::Mutex> lock(mu_);
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, it.first);
    // A timer due no earlier than the one the task waits for is found when that one is due:
    // calls that each set a deadline would otherwise wake the task once apiece.
    if (when < waiting_until_) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<base::Mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<SteadyClock::time_point, uint64_t>;

  void Run() {
    std::unique_lock<base::Mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        waiting_until_ = SteadyClock::time_point::max();
        cv_.wait(lock);
        waiting_until_ = SteadyClock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      if (first->first.first > SteadyClock::now()) {
        // A copy: Remove() may erase the entry while we wait, and the wait reads the time again.
        const SteadyClock::time_point when = first->first.first;
        waiting_until_ = when;
        cv_.wait_until(lock, when);
        waiting_until_ = SteadyClock::time_point::min();
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      index_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<uint64_t, std::map<Key, std::function<void()>>::iterator> index_;
  uint64_t next_id_ = 0;
  // When the task wakes by itself: never while it is not waiting (it looks at the queue before
  // it waits again).
  SteadyClock::time_point waiting_until_ = SteadyClock::time_point::min();
  std::thread thread_;
};

// Lives until the process ends: timers may fire during static destruction of other objects.
TimerQueue& Queue() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  id_ = other.id_;
  other.id_ = 0;
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool removed = Queue().Remove(id_);
  id_ = 0;
  return removed;
}

Timer AfterFunc(Duration d, std::function<void()> fn) {
  // Far-future deadlines would overflow the clock; a century is as good as never.
  constexpr Duration kCentury = std::chrono::hours(24 * 365 * 100);
  if (d > kCentury) d = kCentury;
  return Timer(Queue().Add(SteadyClock::now() + d, std::move(fn)));
}

}  // namespace base
