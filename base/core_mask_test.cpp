#include "base/core_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace base {
namespace {

TEST(CoreMask, ThreadsStartedByAThreadKeptToOneCoreStartOnTheCoresGiven) {
  const CoreMask all = CoreMask::OfThisThread();
  if (all.Count() < 2) GTEST_SKIP() << "needs two cores";
  ASSERT_TRUE(all.StartNewThreadsHere());
  const int core = all.List().back();
  std::vector<int> bound, child;
  std::thread([&] {
    ASSERT_TRUE(CoreMask::Only(core).ApplyToThisThread());
    bound = CoreMask::OfThisThread().List();
    std::thread([&] { child = CoreMask::OfThisThread().List(); }).join();
  }).join();
  EXPECT_EQ(bound, std::vector<int>{core});
  if (kNewThreadsStartWhereTold) EXPECT_EQ(child, all.List());
}

TEST(CoreMask, ACoreTheThreadMayNotUseIsRefusedAndChangesNothing) {
  const CoreMask before = CoreMask::OfThisThread();
  EXPECT_FALSE(CoreMask::Only(CPU_SETSIZE - 1).ApplyToThisThread());
  EXPECT_FALSE(CoreMask::Only(-1).ApplyToThisThread());
  EXPECT_EQ(CoreMask::OfThisThread().List(), before.List());
}

TEST(CoreMask, AThreadThatSharesItsWorkLeavesItsCoreUntilItReturns) {
  const CoreMask all = CoreMask::OfThisThread();
  if (all.Count() < 2) GTEST_SKIP() << "needs two cores";
  struct Step {
    const char* what;
    std::function<void()> run;
    size_t cores;  // after it
  };
  const Step steps[] = {
      {"kept", [] {}, 1},
      {"work done alone", [] { ParallelFor(4, 1, [](size_t) {}); }, 1},
      {"work shared", [] { ParallelFor(4, 4, [](size_t) {}); }, all.Count()},
      {"returned", [] { ReturnToCore(); }, 1},
      {"left", [] { LeaveCore(); }, all.Count()},
      {"left again", [] { LeaveCore(); }, all.Count()},
      {"returned again", [] { ReturnToCore(); }, 1},
  };
  std::thread([&] {
    ASSERT_TRUE(KeepThisThreadTo(all.List().front(), all));
    for (const Step& step : steps) {
      step.run();
      EXPECT_EQ(CoreMask::OfThisThread().Count(), step.cores) << step.what;
    }
    EXPECT_EQ(CoreMask::OfThisThread().List(), std::vector<int>{all.List().front()});
  }).join();
  // A thread that keeps to no core is left as it is.
  LeaveCore();
  ReturnToCore();
  EXPECT_EQ(CoreMask::OfThisThread().List(), all.List());
}

// The host may move a thread while it keeps to a core or has left it (`taskset -a -p` during a
// call): neither leaving nor returning undoes the move.
TEST(CoreMask, AMoveFromOutsideIsNotUndoneByLeavingOrReturning) {
  const CoreMask all = CoreMask::OfThisThread();
  if (all.Count() < 3) GTEST_SKIP() << "needs three cores";
  const std::vector<int> cores = all.List();
  const CoreMask host = CoreMask::Of(std::vector<int>(cores.begin() + 1, cores.end()));
  struct Case {
    const char* name;
    bool left_before_the_move;
  };
  for (const Case c : {Case{"kept to its core", false}, Case{"left its core", true}}) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      ASSERT_TRUE(KeepThisThreadTo(cores.front(), all));
      if (c.left_before_the_move) LeaveCore();
      // As the host does it, from outside the thread's own bookkeeping.
      ASSERT_TRUE(host.ApplyToThisThread());
      for (int i = 0; i < 2; ++i) {
        LeaveCore();
        EXPECT_EQ(CoreMask::OfThisThread(), host);
        ReturnToCore();
        EXPECT_EQ(CoreMask::OfThisThread(), host);
      }
      // Placed again, it keeps to a core of the host's.
      ASSERT_TRUE(KeepThisThreadTo(cores.back(), host));
      LeaveCore();
      EXPECT_EQ(CoreMask::OfThisThread(), host);
      ReturnToCore();
      EXPECT_EQ(CoreMask::OfThisThread().List(), std::vector<int>{cores.back()});
    }).join();
  }
  // Threads started from here on start on every core again.
  EXPECT_TRUE(all.StartNewThreadsHere());
}

}  // namespace
}  // namespace base
