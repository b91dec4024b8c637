#include "backend/idle_memory_release.h"

#include <malloc.h>

#include <mutex>

#include "base/timer.h"

namespace backend {

struct IdleMemoryRelease::State {
  std::mutex mu;
  Options options;
  int64_t in_flight = 0;
  // A call ended since the memory was last given back.
  bool dirty = false;
  bool timer_pending = false;
  base::SteadyClock::time_point last_end{};
  base::Timer timer;
};

void IdleMemoryRelease::Check(const std::weak_ptr<State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  std::unique_lock<std::mutex> lock(state->mu);
  state->timer_pending = false;
  // A call in flight arms the timer again when it ends.
  if (state->in_flight > 0 || !state->dirty) return;
  const base::Duration quiet_for = base::SteadyClock::now() - state->last_end;
  if (quiet_for < state->options.quiet) {
    Arm(state, state->options.quiet - quiet_for);
    return;
  }
  state->dirty = false;
  std::function<void()> release = state->options.release;
  lock.unlock();
  if (release) {
    release();
  } else {
    malloc_trim(0);
  }
}

void IdleMemoryRelease::Arm(const std::shared_ptr<State>& state, base::Duration after) {
  state->timer_pending = true;
  std::weak_ptr<State> weak = state;
  state->timer = base::AfterFunc(after, [weak] { Check(weak); });
}

IdleMemoryRelease::IdleMemoryRelease(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

IdleMemoryRelease::~IdleMemoryRelease() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->timer.Stop();
}

IdleMemoryRelease::Busy IdleMemoryRelease::CallStarted() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->in_flight;
  return Busy(this);
}

void IdleMemoryRelease::CallEnded() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  --state_->in_flight;
  state_->dirty = true;
  state_->last_end = base::SteadyClock::now();
  if (state_->in_flight == 0 && !state_->timer_pending) Arm(state_, state_->options.quiet);
}

IdleMemoryRelease::Busy::~Busy() {
  if (owner_ != nullptr) owner_->CallEnded();
}

}  // namespace backend
