/*
 * Implements how contexts end: by a cancel call, by a deadline or because the parent ended,
 * whichever comes first. A cancellable context shares a CancelState with its CancelFunc, and a
 * state made under a live parent subscribes to it, so cancelling the parent cancels the child with
 * the same error. Callbacks run on the thread that ends the state. A context without a state never
 * ends.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/timer.h"

namespace base {

// Shared by a context, the contexts derived from it that add no cancellation of their own, and
// its CancelFunc. Children subscribe to their parent so that ending propagates downwards.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  ~CancelState() {
    timer_.Stop();
    parent_sub_.Reset();
  }

  bool done() const { return done_.load(std::memory_order_acquire); }

  Error err() const {
    std::lock_guard<base::Mutex> lock(mu_);
    return err_;
  }

  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }

  // The first call wins: later ones return early and leave the first error in place. Callbacks are
  // moved out under the lock but run without it, because they may call err() on this state, as a
  // child's callback does, and that takes the same mutex.
  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard<base::Mutex> lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      // Tells Unsubscribe that callbacks are in progress and on which thread; cleared again once
      // the last has returned.
      running_ = std::this_thread::get_id();
      cv_.notify_all();
    }
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard<base::Mutex> lock(mu_);
      running_ = std::thread::id();
      cv_.notify_all();
    }
    timer_.Stop();
    parent_sub_.Reset();
  }

  // Returns 0 when the state has already ended (the caller then runs fn itself).
  uint64_t Subscribe(std::function<void()> fn) {
    std::lock_guard<base::Mutex> lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return 0;
    // IDs start at 1, which leaves 0 free to mean that the state has already ended.
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Unsubscribe(uint64_t id) {
    std::unique_lock<base::Mutex> lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // The callback may be running right now; wait for it unless it is this very thread.
    cv_.wait(lock, [&] {
      // A child cancelled by its parent unsubscribes from inside the parent's callback, on the
      // same thread; waiting there would never finish.
      return running_ == std::thread::id() || running_ == std::this_thread::get_id();
    });
  }

  // Returns an empty error after the full time, or the state's error as soon as it ends.
  Error SleepFor(Duration d) {
    std::unique_lock<base::Mutex> lock(mu_);
    auto until = SteadyClock::now() + d;
    cv_.wait_until(lock, until, [&] { return done_.load(std::memory_order_relaxed); });
    return err_;
  }

  void Wait() {
    std::unique_lock<base::Mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

  static std::shared_ptr<CancelState> Make(const std::shared_ptr<CancelState>& parent,
                                           std::optional<SteadyClock::time_point> deadline) {
    auto state = std::make_shared<CancelState>();
    if (parent) {
      auto pd = parent->deadline();
      // A child cannot outlast its parent: asked for 10 s under a parent with 5 s left, it gets 5
      // s.
      if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    }
    state->deadline_ = deadline;
    if (parent) {
      // The parent stores this callback, so strong pointers would keep the child alive as long as
      // the parent, and tie the parent to itself.
      std::weak_ptr<CancelState> weak = state;
      std::weak_ptr<CancelState> weak_parent = parent;
      uint64_t id = parent->Subscribe([weak, weak_parent] {
        auto child = weak.lock();
        auto p = weak_parent.lock();
        if (child && p) child->Cancel(p->err());
      });
      if (id == 0) {
        // The parent ended before the subscription, so no callback will come; the child takes over
        // its error now.
        state->Cancel(parent->err());
        return state;
      }
      state->parent_sub_ = ContextSubscription(parent, id);
    }
    if (deadline) {
      if (*deadline <= SteadyClock::now()) {
        // A deadline that has already passed ends the state here, before the caller receives it,
        // with no timer.
        state->Cancel(DeadlineExceeded());
      } else {
        std::weak_ptr<CancelState> weak = state;
        state->timer_ = AfterFunc(*deadline - SteadyClock::now(), [weak] {
          if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
        });
      }
    }
    return state;
  }

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
  std::thread::id running_;
  // Set in Make before the state is shared and not changed afterwards, which is why deadline()
  // reads it without the lock.
  std::optional<SteadyClock::time_point> deadline_;
  Timer timer_;
  ContextSubscription parent_sub_;
};

ContextSubscription::ContextSubscription(ContextSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // With id 0 the moved-from object's Reset does not unsubscribe what now belongs to this one.
  other.id_ = 0;
}

ContextSubscription& ContextSubscription::operator=(ContextSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

ContextSubscription::~ContextSubscription() { Reset(); }

// Once this returns, the callback is not running on another thread and will not start, so what it
// uses may be destroyed. Calling it again does nothing.
void ContextSubscription::Reset() {
  if (state_ && id_ != 0) state_->Unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return cancel_ && cancel_->done(); }

Error Context::Err() const { return cancel_ ? cancel_->err() : Error(); }

std::optional<SteadyClock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline() : std::nullopt;
}

Error Context::Sleep(Duration d) const {
  // Nothing to wait for, but a context that has already ended still reports its error.
  if (d <= Duration::zero()) return Err();
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return Error();
  }
  return cancel_->SleepFor(d);
}

void Context::Wait() const {
  if (!cancel_) {
    // Nothing can end this context, so the call never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  cancel_->Wait();
}

ContextSubscription Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return ContextSubscription();
  // Subscribe gets a copy, because fn is still needed below when the state has already ended; it
  // then runs at once on the calling thread.
  uint64_t id = cancel_->Subscribe(fn);
  if (id == 0) {
    fn();
    return ContextSubscription();
  }
  return ContextSubscription(cancel_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

void CancelFunc::CancelWith(const Error& err) const {
  // An empty error becomes Canceled; stored as it is, it would make Err() look as if the context
  // had not ended.
  if (state_) state_->Cancel(err ? err : Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx = parent;
  // Only the cancel state is replaced; the rest of the copied parent stays as it was.
  ctx.cancel_ = CancelState::Make(parent.cancel_, std::nullopt);
  return {ctx, CancelFunc(ctx.cancel_)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point when) {
  Context ctx = parent;
  ctx.cancel_ = CancelState::Make(parent.cancel_, when);
  return {ctx, CancelFunc(ctx.cancel_)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, SteadyClock::now() + d);
}

}  // namespace base
