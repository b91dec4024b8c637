#include "base/stack_trace.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// Two stacks taken at one call site, from a thread other than the one that prepared the
// unwinder (its cache is made on first use there): the unwinders agree past the first frame.
[[gnu::noinline]] void Compare(int depth, std::vector<void*>& ours, std::vector<void*>& theirs) {
  if (depth > 0) {
    Compare(depth - 1, ours, theirs);
    asm volatile("");  // no tail call: every level keeps its frame
    return;
  }
  ours.resize(80);
  theirs.resize(80);
  ours.resize(static_cast<size_t>(StackTrace(ours.data(), 80)));
  theirs.resize(static_cast<size_t>(::backtrace(theirs.data(), 80)));
}

TEST(StackTraceTest, AgreesWithTheCLibraryOnEveryThread) {
  PrepareStackTrace();
  PrepareStackTrace();  // once is enough; again does nothing
  for (int depth : {0, 5, 40, 100}) {
    SCOPED_TRACE(depth);
    std::vector<void*> ours, theirs;
    std::thread([&] { Compare(depth, ours, theirs); }).join();
    ASSERT_GT(ours.size(), 2u);
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(std::vector<void*>(ours.begin() + 1, ours.end()),
              std::vector<void*>(theirs.begin() + 1, theirs.end()));
    EXPECT_LE(ours.size(), 80u);
  }
  // Where the system has libunwind, it is the one in use.
  if (void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_TRUE(CachingStackTrace());
    dlclose(lib);
  }
}

}  // namespace
}  // namespace base
