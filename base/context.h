// The request context: cancellation, a deadline that is told apart from a cancellation,
// typed values, and callbacks that run when the context ends. Every handler operation takes
// one first; per-call state lives only here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

class CancelState;

// Identifies one kind of context value; compare by address, so declare keys as inline globals.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Keeps a callback registered; unregisters it when destroyed. Destruction waits for a callback
// that is running on another thread, so what it uses may be destroyed right after.
class ContextSubscription {
 public:
  ContextSubscription() = default;
  ContextSubscription(ContextSubscription&& other) noexcept;
  ContextSubscription& operator=(ContextSubscription&& other) noexcept;
  ContextSubscription(const ContextSubscription&) = delete;
  ContextSubscription& operator=(const ContextSubscription&) = delete;
  ~ContextSubscription();
  void Reset();

 private:
  friend class Context;
  friend class CancelState;
  ContextSubscription(std::shared_ptr<CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, holds no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Canceled(), DeadlineExceeded(), or no error while the context runs.
  Error Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;

  // Waits for d or until the context ends, whichever comes first. Returns Err() when the
  // context ended, no error when the time passed. d <= 0 does not wait.
  Error Sleep(Duration d) const;
  // Waits until the context ends (forever for the background context).
  void Wait() const;

  // Runs fn once when the context ends: on the ending thread, or at once on this thread when
  // the context has already ended.
  [[nodiscard]] ContextSubscription OnDone(std::function<void()> fn) const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context out = *this;
    out.values_ = std::make_shared<const ValueNode>(
        ValueNode{values_, &key, std::make_shared<const T>(std::move(value))});
    return out;
  }

  // The innermost value stored under key, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyClock::time_point);

  struct ValueNode {
    std::shared_ptr<const ValueNode> parent;
    const void* key;
    std::shared_ptr<const void> value;
  };
  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<CancelState> cancel_;
};

// Ends the context it was made with (and every context derived from it) with Canceled().
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with the given error (Canceled() or DeadlineExceeded()).
  void CancelWith(const Error& err) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyClock::time_point);
  explicit CancelFunc(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace base
