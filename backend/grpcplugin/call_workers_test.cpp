#include "backend/grpcplugin/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/core_mask.h"

namespace backend::grpcplugin {
namespace {

// Puts this thread back on its cores when a test that confined it ends.
class RestoreCoresAtEnd {
 public:
  explicit RestoreCoresAtEnd(const base::CoreMask& cores) : cores_(cores) {}
  ~RestoreCoresAtEnd() { cores_.ApplyToThisThread(); }

 private:
  const base::CoreMask cores_;
};

TEST(CallWorkers, WorkNeverWaitsForOtherWork) {
  // Each work waits until all have started: this only ends when every one got a thread at once.
  constexpr int kWorks = 24;
  CallWorkers workers;
  std::latch all_started(kWorks);
  std::latch all_done(kWorks);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kWorks; ++i) {
    workers.Run([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      all_started.arrive_and_wait();
      all_done.count_down();
    });
  }
  all_done.wait();
  EXPECT_EQ(threads.size(), static_cast<size_t>(kWorks));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(CallWorkers, TheThreadIdleTheShortestTakesTheNextWork) {
  CallWorkers workers;
  auto run_and_wait = [&](std::function<void()> work) {
    std::latch done(1);
    workers.Run([&] {
      work();
      done.count_down();
    });
    done.wait();
  };
  // Two threads, the second one started while the first was busy.
  std::latch first_running(1), release_first(1), first_done(1);
  std::thread::id first, second;
  workers.Run([&] {
    first = std::this_thread::get_id();
    first_running.count_down();
    release_first.wait();
    first_done.count_down();
  });
  first_running.wait();
  run_and_wait([&] { second = std::this_thread::get_id(); });
  release_first.count_down();
  first_done.wait();
  // The first finished last. A thread is idle again only a little after its work ends, so
  // each round waits for both to be idle before handing out work.
  for (int i = 0; i < 5; ++i) {
    while (workers.IdleThreads() != 2) std::this_thread::yield();
    std::thread::id ran;
    run_and_wait([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, first) << "round " << i;
  }
  EXPECT_EQ(workers.Threads(), 2u);
}

TEST(CallWorkers, IdleThreadsEndAndNewOnesStartWhenNeeded) {
  CallWorkers workers(std::chrono::milliseconds(20));
  for (int round = 0; round < 3; ++round) {
    std::latch done(3);
    std::latch together(3);
    for (int i = 0; i < 3; ++i) {
      workers.Run([&] {
        together.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
    while (workers.Threads() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(CallWorkers, EndingWaitsForTheWorkInHand) {
  std::atomic<int> finished{0};
  {
    CallWorkers workers;
    std::latch started(4);
    for (int i = 0; i < 4; ++i) {
      workers.Run([&] {
        started.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished.fetch_add(1);
      });
    }
    started.wait();
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(CallWorkers, EachThreadKeepsToACoreOfItsOwnAndWhatItStartsDoesNot) {
  const base::CoreMask process = base::CoreMask::OfThisThread();
  if (process.Count() < 2) GTEST_SKIP() << "needs two cores";
  const size_t n = std::min<size_t>(process.Count(), 4);
  struct Seen {
    std::vector<int> own, started, on_any_core;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<int> next;
  {
    CallWorkers workers;
    std::latch together(static_cast<std::ptrdiff_t>(n));
    for (size_t i = 0; i < n; ++i) {
      workers.Run([&] {
        Seen s;
        s.own = base::CoreMask::OfThisThread().List();
        std::thread([&] { s.started = base::CoreMask::OfThisThread().List(); }).join();
        base::LeaveCore();
        s.on_any_core = base::CoreMask::OfThisThread().List();
        // Held until all run, so that each took its core while the others held theirs.
        together.arrive_and_wait();
        std::lock_guard lock(mu);
        seen.push_back(s);
      });
    }
    // Having left its core in the work before, a thread is back on it for the next.
    while (workers.IdleThreads() != n) std::this_thread::yield();
    std::latch done(1);
    workers.Run([&] {
      next = base::CoreMask::OfThisThread().List();
      done.count_down();
    });
    done.wait();
  }
  ASSERT_EQ(seen.size(), n);
  std::set<int> cores;
  for (const Seen& s : seen) {
    ASSERT_EQ(s.own.size(), 1u);
    EXPECT_TRUE(process.Has(s.own[0]));
    cores.insert(s.own[0]);
    if (base::kNewThreadsStartWhereTold) EXPECT_EQ(s.started, process.List());
    EXPECT_EQ(s.on_any_core, process.List());
  }
  EXPECT_EQ(cores.size(), n);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(cores.count(next[0]), 1u);
}

// gRPC's threads must not queue behind the workers for a turn on every core: of every eight
// cores, the last one is left to them, and the works that run at once share the others.
TEST(CallWorkers, OfEveryEightCoresOneIsLeftToGRPCsThreads) {
  const base::CoreMask process = base::CoreMask::OfThisThread();
  const RestoreCoresAtEnd restore(process);
  const std::vector<int> all = process.List();
  bool ran = false;
  for (size_t count : {size_t{8}, size_t{16}}) {
    if (all.size() < count) continue;
    ran = true;
    SCOPED_TRACE(std::to_string(count) + " cores");
    const std::vector<int> cores(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    ASSERT_TRUE(base::CoreMask::Of(cores).ApplyToThisThread());
    const size_t kept = count - count / 8;
    std::mutex mu;
    std::multiset<int> own;
    {
      CallWorkers workers;
      // Held until all run, so that each took its core while the others held theirs.
      std::latch together(static_cast<std::ptrdiff_t>(count));
      for (size_t i = 0; i < count; ++i) {
        workers.Run([&] {
          const std::vector<int> mine = base::CoreMask::OfThisThread().List();
          together.arrive_and_wait();
          std::lock_guard lock(mu);
          own.insert(mine.size() == 1 ? mine[0] : -1);
        });
      }
    }
    ASSERT_EQ(own.size(), count);
    // Every core but the ones left over has a work, and no work has more than two.
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(own.count(cores[i]) > 0, i < kept) << "core " << cores[i];
      EXPECT_LE(own.count(cores[i]), 2u) << "core " << cores[i];
    }
    EXPECT_EQ(own.count(-1), 0u);
  }
  if (!ran) GTEST_SKIP() << "needs eight cores";
}

TEST(CallWorkers, AnIdleThreadWhoseCoreNoWorkHoldsGoesFirst) {
  const base::CoreMask process = base::CoreMask::OfThisThread();
  if (process.Count() < 2) GTEST_SKIP() << "needs two cores";
  // Workers started from here may use two cores, so three threads share them.
  const std::vector<int> two = {process.List()[0], process.List()[1]};
  ASSERT_TRUE(base::CoreMask::Of(two).ApplyToThisThread());
  const RestoreCoresAtEnd restore(process);

  CallWorkers workers;
  std::mutex mu;
  std::vector<int> first_cores(3, -1);
  // All made before any work reads them.
  std::vector<std::unique_ptr<std::latch>> release;
  for (int i = 0; i < 3; ++i) release.push_back(std::make_unique<std::latch>(1));
  std::latch running(3);
  for (int i = 0; i < 3; ++i) {
    workers.Run([&, i] {
      {
        std::lock_guard lock(mu);
        first_cores[static_cast<size_t>(i)] = base::CoreMask::OfThisThread().List().front();
      }
      running.count_down();
      release[static_cast<size_t>(i)]->wait();
    });
  }
  running.wait();
  // Two of the three share a core: let the third go idle first and those two after it, so the
  // two idle the shortest share a core.
  int alone = -1;
  for (int i = 0; i < 3; ++i) {
    if (std::count(first_cores.begin(), first_cores.end(), first_cores[static_cast<size_t>(i)]) ==
        1) {
      alone = i;
    }
  }
  ASSERT_NE(alone, -1);
  size_t idle = 0;
  for (int i : {alone, (alone + 1) % 3, (alone + 2) % 3}) {
    release[static_cast<size_t>(i)]->count_down();
    ++idle;
    while (workers.IdleThreads() != idle) std::this_thread::yield();
  }
  // Two works at once take the thread idle the shortest and the one on the other core.
  std::latch together(2), done(2);
  std::set<int> cores;
  for (int i = 0; i < 2; ++i) {
    workers.Run([&] {
      {
        std::lock_guard lock(mu);
        cores.insert(base::CoreMask::OfThisThread().List().front());
      }
      together.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(cores.size(), 2u);
  EXPECT_EQ(workers.Threads(), 3u);
}

TEST(CallWorkers, WhenTheHostChangesTheProcessCoresTheWorkersFollow) {
  const base::CoreMask process = base::CoreMask::OfThisThread();
  if (process.Count() < 3) GTEST_SKIP() << "needs three cores";
  const RestoreCoresAtEnd restore(process);
  CallWorkers workers;
  struct Seen {
    std::vector<int> own, started, on_any_core;
  };
  auto run = [&] {
    Seen s;
    std::latch done(1);
    workers.Run([&] {
      s.own = base::CoreMask::OfThisThread().List();
      std::thread([&] { s.started = base::CoreMask::OfThisThread().List(); }).join();
      base::LeaveCore();
      s.on_any_core = base::CoreMask::OfThisThread().List();
      done.count_down();
    });
    done.wait();
    while (workers.IdleThreads() != workers.Threads()) std::this_thread::yield();
    return s;
  };
  const std::vector<int> all = process.List();
  Seen first = run();
  ASSERT_EQ(first.own.size(), 1u);
  // Two cores the worker does not keep to now, then one, then all of them again.
  std::vector<int> others;
  for (int core : all) {
    if (core != first.own[0]) others.push_back(core);
  }
  const std::vector<std::vector<int>> confinements = {{others[0], others[1]}, {others[0]}, all};
  for (const std::vector<int>& cores : confinements) {
    ASSERT_TRUE(base::CoreMask::Of(cores).ApplyToThisThread());
    Seen s = run();
    const base::CoreMask allowed = base::CoreMask::Of(cores);
    ASSERT_EQ(s.own.size(), 1u) << cores.size() << " cores";
    EXPECT_TRUE(allowed.Has(s.own[0])) << s.own[0];
    if (base::kNewThreadsStartWhereTold) EXPECT_EQ(s.started, cores);
    EXPECT_EQ(s.on_any_core, cores);
  }
  EXPECT_EQ(workers.Threads(), 1u);
}

}  // namespace
}  // namespace backend::grpcplugin
