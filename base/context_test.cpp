/*
 * Exercises contexts through their public interface: values, cancellation passing down to
 * children, deadlines and the lifetime of callbacks. The two long-sleep tests pair an end after 20
 * or 30 ms with a sleep of 5 or 10 seconds and a 2 second limit, so a slow machine has room while
 * a sleep that misses the end still fails.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kNameKey;
inline const ContextKey<int> kCountKey;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Sleep(1ms).ok());
}

TEST(ContextTest, ValuesAreTypedAndInnermostWins) {
  Context base = Context().WithValue(kNameKey, std::string("outer"));
  Context inner = base.WithValue(kNameKey, std::string("inner")).WithValue(kCountKey, 3);
  ASSERT_NE(inner.Value(kNameKey), nullptr);
  // The lookup starts at the newest node, the count, then meets inner before outer.
  EXPECT_EQ(*inner.Value(kNameKey), "inner");
  EXPECT_EQ(*base.Value(kNameKey), "outer");
  EXPECT_EQ(*inner.Value(kCountKey), 3);
  EXPECT_EQ(base.Value(kCountKey), nullptr);
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context());
  // WithValue adds no cancellation state, so child subscribes directly to the one parent uses.
  auto [child, child_cancel] = WithCancel(parent.WithValue(kCountKey, 1));
  std::atomic<int> calls{0};
  auto sub = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsCanceled(child.Err()));
  EXPECT_EQ(calls.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  // Cancelling a child leaves the parent of a fresh tree running.
  auto [p2, c2] = WithCancel(Context());
  auto [k2, kc2] = WithCancel(p2);
  kc2();
  EXPECT_TRUE(k2.Done());
  EXPECT_FALSE(p2.Done());
}

TEST(ContextTest, DeadlineIsToldApartFromCancellation) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto start = SteadyClock::now();
  Error err = ctx.Sleep(5s);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(IsDeadlineExceeded(err));
  EXPECT_FALSE(IsCanceled(err));
  cancel();  // after the deadline the error stays the deadline's
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));

  // A child cannot outlive its parent's deadline.
  auto [p, pc] = WithTimeout(Context(), 20ms);
  auto [c, cc] = WithTimeout(p, 1h);
  // The parent's 20 ms come before the child's hour, so the child takes over the very same time
  // point.
  EXPECT_EQ(c.Deadline(), p.Deadline());
  c.Wait();
  EXPECT_TRUE(IsDeadlineExceeded(c.Err()));
}

TEST(ContextTest, SleepEndsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // The thread's copy of the cancel function shares the state that ctx sleeps on.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = SteadyClock::now();
  Error err = ctx.Sleep(10s);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(IsCanceled(err));
  t.join();
}

TEST(ContextTest, SubscriptionResetStopsTheCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> calls{0};
  {
    // Leaving this block destroys sub, which removes the callback before cancel() could run it.
    auto sub = ctx.OnDone([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls.load(), 0);
}

TEST(ContextTest, AlreadyPassedDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), SteadyClock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  // A zero duration does not wait but still reports how the context ended.
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Sleep(0s)));
}

}  // namespace
}  // namespace base
