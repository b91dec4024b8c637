/*
 * Populates or discards the whole pages inside a memory range with madvise, split over several
 * threads when the range is large. Partial pages at either end are left alone, since they may hold
 * a neighbour's data.
 */
#include "base/pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/parallel.h"

namespace base {

namespace {

void InParts(void* data, size_t bytes, size_t bytes_per_thread, size_t max_threads, int advice) {
  constexpr uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end <= begin) return;
  const size_t parts =
      std::clamp<size_t>((end - begin) / std::max<size_t>(bytes_per_thread, 1), 1, max_threads);
  // Rounded up to whole pages so the parts cover everything: 5 pages in 4 parts give steps of 2,
  // and the last part starts past the end and does nothing.
  const uintptr_t step = ((end - begin) / parts + kPage - 1) & ~(kPage - 1);
  ParallelFor(parts, parts, [&](size_t i) {
    const uintptr_t from = begin + i * step;
    const uintptr_t to = std::min(end, from + step);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, advice);
  });
}

}  // namespace

void PopulatePages(void* data, size_t bytes, size_t bytes_per_thread, size_t max_threads) {
  InParts(data, bytes, bytes_per_thread, max_threads, MADV_POPULATE_WRITE);
}

void DiscardPages(void* data, size_t bytes, size_t bytes_per_thread, size_t max_threads) {
  InParts(data, bytes, bytes_per_thread, max_threads, MADV_DONTNEED);
}

}  // namespace base
