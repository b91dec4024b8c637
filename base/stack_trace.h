// Call stacks of the running thread for the profiles' records: the return addresses, innermost
// first, from libunwind's caching unwinder when the system has it, else from the C library's.
// A stack of 40 frames costs the C library's unwinder some 40 us in the plugin (each frame a
// binary search through the executable's cold unwind table); libunwind remembers how to step
// through every address it has seen, so repeated stacks cost a few.
#pragma once

#include <execinfo.h>

#include <atomic>

// Sanitizer builds keep the C library's unwinder: a sanitizer ends its own view of a thread
// before libunwind's per-thread cache is freed, and the release then crashes. GCC names the
// sanitizers with __SANITIZE_*__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OV_STACK_TRACE_LIBC_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OV_STACK_TRACE_LIBC_ONLY 1
#endif
#endif

namespace base {

namespace stack_trace_internal {
using Unwinder = int (*)(void** frames, int max);
extern std::atomic<Unwinder> g_unwinder;
}  // namespace stack_trace_internal

// Loads the caching unwinder once (later calls do nothing); before the first StackTrace from a
// place that must not load libraries, such as an allocation function or a signal handler.
void PrepareStackTrace();

// Like backtrace(3): fills frames with up to max return addresses, the first one in the
// caller, and returns how many. Inline, so that no frame of its own appears.
[[gnu::always_inline]] inline int StackTrace(void** frames, int max) {
  stack_trace_internal::Unwinder unwinder =
      stack_trace_internal::g_unwinder.load(std::memory_order_acquire);
  return unwinder != nullptr ? unwinder(frames, max) : ::backtrace(frames, max);
}

// Whether StackTrace uses libunwind (for tests and benchmarks).
bool CachingStackTrace();

// Whether two stacks taken at different call sites of one function agree: past the first frame
// (the call site), b may hold up to two more frames (a sanitizer's interceptor of backtrace,
// for one), and then the same return addresses as a, up to the shorter one's end.
bool SameCallers(void* const* a, int n, void* const* b, int m);

}  // namespace base
