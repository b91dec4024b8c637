// Call stacks of the running thread for the profiles' records: the return addresses, innermost
// first, from libunwind's caching unwinder when the system has it, else from the C library's.
// A stack of 40 frames costs the C library's unwinder some 40 us in the plugin (each frame a
// binary search through the executable's cold unwind table); libunwind remembers how to step
// through every address it has seen, so repeated stacks cost a few.
#pragma once

#include <execinfo.h>

#include <atomic>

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

}  // namespace base
