// Sampled allocation records: the process's allocation functions are interposed here, and
// about one allocation per sampling interval (512 KiB of allocated bytes on average) records
// its call stack with its size, and its later release. Sampling costs one relaxed load per
// call until Enable() runs.
#pragma once

#include <cstdint>
#include <span>

#include "profiling/records.h"

// Defined in builds with a sanitizer, which keep the sanitizer's own allocation and thread
// functions: GCC names the sanitizer with __SANITIZE_*__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OV_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OV_SANITIZER_BUILD 1
#endif
#endif

namespace profiling::heap_sampling {

inline constexpr int64_t kDefaultRate = 512 * 1024;

// Starts sampling (the interval is set once, before the first sample).
void Enable(int64_t rate = kDefaultRate);
// Stops sampling new allocations (releases of sampled ones are still recorded); for benchmarks.
void Disable();
bool Enabled();
int64_t Rate();
// Whether the allocation functions are interposed in this build (not under sanitizers).
bool Available();

// Copies the records into out when they fit and returns how many there are.
size_t Records(std::span<MemRecord> out);

}  // namespace profiling::heap_sampling
