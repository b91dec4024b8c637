// One call's work split over a few threads: the calling thread takes part, and whatever no
// thread could be started for runs on it too, so the work never depends on getting threads.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// The processors this process's threads may run on, as the C library counts them, read once:
// every ask reads a file of the system's, too much for every call that sizes its threads.
unsigned Cores();

// Runs work(i) for every i in [0, count) on up to `threads` threads (this one included), each
// taking the next index from a shared counter, and returns when all are done. The first
// exception thrown is rethrown here once every thread has stopped; indices not yet taken by
// then are skipped.
void ParallelFor(size_t count, size_t threads, const std::function<void(size_t)>& work);

}  // namespace base
