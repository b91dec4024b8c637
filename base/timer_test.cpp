#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, StoppingTheTimerBeingWaitedForLeavesTheOthersRunning) {
  // The timer task waits for the earliest timer; stopping that one must not disturb the wait.
  // A round counts only when the earliest timer was still pending when stopped: on a loaded
  // machine (or under a sanitizer) its few milliseconds may pass before Stop() runs.
  int stopped_in_time = 0;
  for (int round = 0; stopped_in_time < 20; ++round) {
    ASSERT_LT(round, 400) << "the earliest timer fired before Stop() in every round";
    Timer far = AfterFunc(1h, [] {});
    std::promise<void> fired;
    Timer near = AfterFunc(10ms, [&] { fired.set_value(); });
    Timer nearest = AfterFunc(5ms, [] {});
    stopped_in_time += nearest.Stop();
    EXPECT_TRUE(far.Stop());
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(near.Stop());
  }
}

}  // namespace
}  // namespace base
