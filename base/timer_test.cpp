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
  for (int round = 0; round < 20; ++round) {
    Timer far = AfterFunc(1h, [] {});
    std::promise<void> fired;
    Timer near = AfterFunc(2ms, [&] { fired.set_value(); });
    Timer nearest = AfterFunc(1ms, [] {});
    EXPECT_TRUE(nearest.Stop());
    EXPECT_TRUE(far.Stop());
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(near.Stop());
  }
}

}  // namespace
}  // namespace base
