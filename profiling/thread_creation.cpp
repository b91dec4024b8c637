/*
 * Counts which call stacks create threads, by standing in for pthread_create. The wrapper passes
 * the call on and, when it succeeds while heap sampling is enabled, Add takes the stack and raises
 * its count or appends a new record. ForEach reads the same list under the same mutex.
 */
#include "profiling/thread_creation.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/stack_trace.h"
#include "profiling/heap_sampling.h"
#include "profiling/records.h"

namespace profiling::thread_creation {

namespace {

struct Record {
  int64_t count = 0;
  Stack stack;
};

// Never destroyed, so a thread created while statics are torn down can still be recorded.
std::mutex& Mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::deque<Record>& Records() {
  static auto* records = new std::deque<Record>();
  return *records;
}

void Add() {
  // Two slots beyond the depth make up for the frames dropped below, so a deep stack still fills
  // the record.
  void* frames[kMaxStackDepth + 2];
  int n = base::StackTrace(frames, kMaxStackDepth + 2);
  int first = std::min(n, 2);  // this function and pthread_create
  Stack stack;
  for (int i = first; i < n && stack.depth < kMaxStackDepth; ++i) {
    stack.pcs[stack.depth++] = reinterpret_cast<uintptr_t>(frames[i]);
  }
  std::lock_guard lock(Mu());
  for (Record& r : Records()) {
    if (r.stack.depth == stack.depth &&
        std::equal(r.stack.pcs, r.stack.pcs + stack.depth, stack.pcs)) {
      ++r.count;
      return;
    }
  }
  Records().push_back({1, stack});
}

}  // namespace

// f must not create a thread or call ForEach: the mutex is not recursive.
void ForEach(const std::function<void(int64_t, std::span<const uintptr_t>)>& f) {
  std::lock_guard lock(Mu());
  for (const Record& r : Records()) f(r.count, r.stack.view());
}

}  // namespace profiling::thread_creation

#if !defined(OV_SANITIZER_BUILD)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int rc = next(thread, attr, start, arg);
  // Recorded while profiling is on, like the allocations.
  if (rc == 0 && profiling::heap_sampling::Enabled()) profiling::thread_creation::Add();
  return rc;
}
#endif
