#include "backend/grpcplugin/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>

namespace backend::grpcplugin {
namespace {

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

}  // namespace
}  // namespace backend::grpcplugin
