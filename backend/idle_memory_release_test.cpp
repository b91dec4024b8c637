#include "backend/idle_memory_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace backend {
namespace {

using namespace std::chrono_literals;

class IdleMemoryReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.emplace(IdleMemoryRelease::Options{.quiet = 30ms, .release = [this] { ++released_; }});
  }
  // Waits until the memory has been given back n times in all (or a generous time has passed).
  void WaitForReleases(int n) {
    for (int i = 0; i < 500 && released_ < n; ++i) std::this_thread::sleep_for(10ms);
  }

  std::atomic<int> released_{0};
  std::optional<IdleMemoryRelease> release_;
};

TEST_F(IdleMemoryReleaseTest, GivesMemoryBackOnceAfterTheCallsAndNotWhileOneRuns) {
  // Nothing ran yet: nothing to give back.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released_, 0);

  { auto busy = release_->CallStarted(); }
  WaitForReleases(1);
  EXPECT_EQ(released_, 1);
  // Quiet without calls: once is enough.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released_, 1);

  {
    // A call that lasts longer than the quiet time holds it off, though another one ended.
    auto slow = release_->CallStarted();
    { auto quick = release_->CallStarted(); }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(released_, 1);
  }
  WaitForReleases(2);
  EXPECT_EQ(released_, 2);
}

TEST_F(IdleMemoryReleaseTest, APendingReleaseOutlivingItsOwnerDoesNothing) {
  { auto busy = release_->CallStarted(); }
  release_.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released_, 0);
}

}  // namespace
}  // namespace backend
