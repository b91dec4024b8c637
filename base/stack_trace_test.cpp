#include "base/stack_trace.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  // A sanitizer build has the C library's unwinder alone, and its backtrace is a wrapper whose
  // own frame comes first in both stacks: the comparison starts past it.
#if defined(OV_STACK_TRACE_LIBC_ONLY)
  EXPECT_FALSE(CachingStackTrace());
  constexpr int kWrapper = 1;
#else
  constexpr int kWrapper = 0;
#endif
  for (int depth : {0, 5, 40, 100}) {
    SCOPED_TRACE(depth);
    std::vector<void*> ours, theirs;
    std::thread([&] { Compare(depth, ours, theirs); }).join();
    ASSERT_GT(ours.size(), static_cast<size_t>(std::min(depth, 70)));
    EXPECT_LE(ours.size(), 80u);
    EXPECT_TRUE(SameCallers(ours.data() + kWrapper, static_cast<int>(ours.size()) - kWrapper,
                            theirs.data() + kWrapper, static_cast<int>(theirs.size()) - kWrapper));
    if (ours.size() < 80) {
      // Only a sanitizer's frames at the start may differ.
      EXPECT_GE(theirs.size(), ours.size());
      EXPECT_LE(theirs.size(), ours.size() + 2);
    }
  }
#if !defined(OV_STACK_TRACE_LIBC_ONLY)
  // Where the system has libunwind, it is the one in use.
  if (void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_TRUE(CachingStackTrace());
    dlclose(lib);
  }
#endif
}

TEST(StackTraceTest, SameCallersAlignsAndComparesTheCommonPart) {
  void* a[] = {(void*)0x1, (void*)0x10, (void*)0x20, (void*)0x30};
  struct Case {
    const char* name;
    std::vector<void*> b;
    bool same;
  } cases[] = {
      {"equal past the call site", {(void*)0x2, (void*)0x10, (void*)0x20, (void*)0x30}, true},
      {"one frame more first", {(void*)0x2, (void*)0x9, (void*)0x10, (void*)0x20}, true},
      {"shorter, cut at a maximum", {(void*)0x2, (void*)0x10, (void*)0x20}, true},
      {"another caller", {(void*)0x2, (void*)0x10, (void*)0x21, (void*)0x30}, false},
      {"our caller missing", {(void*)0x2, (void*)0x20, (void*)0x30}, false},
      {"too many frames first",
       {(void*)0x2, (void*)0x3, (void*)0x4, (void*)0x5, (void*)0x10},
       false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameCallers(a, 4, c.b.data(), static_cast<int>(c.b.size())), c.same) << c.name;
  }
  EXPECT_FALSE(SameCallers(a, 1, a, 4)) << "a stack of the call site alone proves nothing";
}

}  // namespace
}  // namespace base
