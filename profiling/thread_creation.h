// Thread creation records: pthread_create is interposed so that the stack that created each
// thread is counted, for the thread-creation profile.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace profiling::thread_creation {

// Visits (count, stack of return addresses, innermost first) under the records' lock.
void ForEach(const std::function<void(int64_t count, std::span<const uintptr_t> stack)>& f);

}  // namespace profiling::thread_creation
