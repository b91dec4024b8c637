#include "base/stack_trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

namespace base {

namespace stack_trace_internal {
std::atomic<Unwinder> g_unwinder{nullptr};
}  // namespace stack_trace_internal

void PrepareStackTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The C library's unwinder loads its library on first use.
    void* frames[2];
    ::backtrace(frames, 2);
#if defined(OV_STACK_TRACE_LIBC_ONLY)
    return;
#endif
    // Opened locally: libunwind also defines the C++ runtime's _Unwind_* functions and
    // backtrace, which must stay the C++ runtime's and the C library's for everyone else.
    void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    auto unwinder = reinterpret_cast<stack_trace_internal::Unwinder>(dlsym(lib, "unw_backtrace"));
    if (unwinder == nullptr) return;
    // Its first call on a thread sets up that thread's cache: done here for this one, and the
    // result is checked against the C library's before it replaces it.
    void* ours[8];
    void* theirs[8];
    int n = unwinder(ours, 8);
    int m = ::backtrace(theirs, 8);
    if (!SameCallers(ours, n, theirs, m)) return;
    stack_trace_internal::g_unwinder.store(unwinder, std::memory_order_release);
  });
}

bool SameCallers(void* const* a, int n, void* const* b, int m) {
  if (n < 2) return false;
  for (int k = 1; k <= 3 && k < m; ++k) {
    if (b[k] != a[1]) continue;
    int common = std::min(n - 1, m - k);
    return std::equal(a + 1, a + 1 + common, b + k);
  }
  return false;
}

bool CachingStackTrace() {
  return stack_trace_internal::g_unwinder.load(std::memory_order_acquire) != nullptr;
}

}  // namespace base
