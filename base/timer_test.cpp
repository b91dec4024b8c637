#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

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

TEST(TimerTest, TimersDueAfterTheOneWaitedForFireInTurn) {
  // Timers due later than the one the task waits for do not wake it: they must still fire, in
  // order, once it is due, also after it was stopped.
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "the first stopped" : "all run");
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> last;
    auto note = [&](int i) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      if (i == 3) last.set_value();
    };
    const auto due = stop_first ? 200ms : 20ms;
    Timer first = AfterFunc(due, [&] { note(0); });
    Timer second = AfterFunc(due + 10ms, [&] { note(1); });
    Timer third = AfterFunc(due + 20ms, [&] { note(2); });
    Timer fourth = AfterFunc(due + 30ms, [&] { note(3); });
    // On a loaded machine the first may have fired before it is stopped.
    const bool stopped = stop_first && first.Stop();
    ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, stopped ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{0, 1, 2, 3}));
  }
}

}  // namespace
}  // namespace base
