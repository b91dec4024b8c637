#include "base/core_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

}  // namespace
}  // namespace base
