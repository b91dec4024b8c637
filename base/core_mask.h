// The cores a thread may run on, and a thread that keeps to one of them: a call worker does, so
// that the memory it takes again call after call is still in that core's caches when it does.
#pragma once

#include <sched.h>

#include <span>
#include <vector>

namespace base {

// Whether CoreMask::StartNewThreadsHere takes effect in this build.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kNewThreadsStartWhereTold = false;
#else
inline constexpr bool kNewThreadsStartWhereTold = true;
#endif

class CoreMask {
 public:
  CoreMask();  // no core
  // The cores the calling thread may run on now.
  static CoreMask OfThisThread();
  static CoreMask Only(int core);
  static CoreMask Of(std::span<const int> cores);

  size_t Count() const;
  bool Has(int core) const;
  bool operator==(const CoreMask& other) const;
  std::vector<int> List() const;

  // False when the system refuses, which leaves the thread where it was.
  bool ApplyToThisThread() const;
  // Threads started without attributes of their own (every std::thread) start on these cores
  // instead of on their starter's: a thread that keeps to one core would otherwise hand that
  // one core down to every thread it starts. Process-wide. Without effect under a thread
  // sanitizer, whose interception gives every thread started attributes of its own.
  bool StartNewThreadsHere() const;

 private:
  cpu_set_t set_;
};

// From now on the calling thread keeps to `core`, one of `process` (the cores it goes back to),
// and threads started from now on start on `process` rather than on its one core. False where
// the system refuses, which leaves the thread where it was.
bool KeepThisThreadTo(int core, const CoreMask& process);

// The calling thread keeps to no core any more and runs on `cores`, as the threads started from
// now on do.
void KeepToNoCore(const CoreMask& cores);

// For the rest of what it does now, the calling thread, if it keeps to a core, may run on any
// core of the process's again: before it starts threads to share its work with or to run beside
// it, which the scheduler could otherwise only place on its core, or before calls into libraries
// that may start threads of their own with its one core.
void LeaveCore();
// Back to the core it keeps to, after LeaveCore; nothing otherwise.
void ReturnToCore();
// Either one, where the thread's cores were changed from outside since it set them, leaves them
// as they are, and the thread keeps to no core from then on.

}  // namespace base
