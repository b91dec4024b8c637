#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnce) {
  for (size_t threads : {1, 2, 8, 64}) {
    for (size_t count : {0, 1, 7, 1000}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
      std::vector<std::atomic<int>> runs(count);
      ParallelFor(count, threads, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

TEST(ParallelForTest, UsesSeveralThreadsAndTheCallersOwn) {
  // Every index waits until four have started, which only four threads side by side can do.
  std::atomic<int> started{0};
  std::atomic<bool> caller_took_part{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> all_met{true};
  ParallelFor(4, 4, [&](size_t) {
    if (std::this_thread::get_id() == caller) caller_took_part = true;
    started.fetch_add(1);
    // Bounded, so that a machine out of threads fails the test rather than hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < 4) {
      if (std::chrono::steady_clock::now() > until) {
        all_met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(all_met.load());
  EXPECT_TRUE(caller_took_part.load());
}

TEST(ParallelForTest, RethrowsTheFirstFailureAfterEveryThreadStopped) {
  // The first index fails at once; the others take a millisecond each, so that the threads still
  // at work when the failure is recorded finish their index and take no other: what runs after
  // it is a few indices, not the second's worth that the rest would take.
  constexpr size_t kCount = 3000;
  std::atomic<int> running{0};
  std::atomic<size_t> done{0};
  EXPECT_THROW(ParallelFor(kCount, 4,
                           [&](size_t i) {
                             running.fetch_add(1);
                             if (i == 0) {
                               running.fetch_sub(1);
                               throw std::runtime_error("index 0");
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             done.fetch_add(1);
                             running.fetch_sub(1);
                           }),
               std::runtime_error);
  // Nothing runs on once the call has returned, and the indices not yet taken were skipped.
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(done.load(), kCount - 1);
}

}  // namespace
}  // namespace base
