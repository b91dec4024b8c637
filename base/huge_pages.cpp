/*
 * Shrinks a buffer to the whole pages inside it and hands that range to madvise, ignoring failure
 * since both calls only save faults.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;

}  // namespace

void AdviseHugePages(const void* data, size_t size) {
  auto start = reinterpret_cast<uintptr_t>(data);
  // Start rounds up, end down, sparing neighbouring memory: 3 to 9 MiB becomes 4 to 8.
  uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void Prefault(const void* data, size_t size) {
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (start + size) & ~(kPage - 1);
  // Without a whole page inside, end - begin could wrap around.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace base
