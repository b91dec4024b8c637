/*
 * Drives real allocations through the interposed functions at a mean interval of 64 bytes, then
 * looks for them first in the raw records and then in the finished heap profile. Sampling has to
 * be on before the allocations are made, and the kept blocks have to stay live until the profile
 * is read, since its in-use values are checked last.
 */
#include "profiling/heap_sampling.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "profiling/delta_profiler.h"
#include "profiling/pprof_reader_for_test.h"
#include "profiling/profiles.h"

namespace profiling {
namespace {

// Allocates through every interposed function with nearly every allocation sampled, checks
// each keeps its contract, and finds the allocations in the heap profile under this test.
[[gnu::noinline]] void AllocateThroughEveryFunction(std::vector<void*>& keep) {
  // Each round makes five direct allocations and four releases, counting the one inside realloc,
  // so 200 rounds give 1000 and 800. The bounds of 500 and 300 checked later leave room for random
  // misses.
  for (int i = 0; i < 200; ++i) {
    auto* m = static_cast<char*>(std::malloc(100));
    ASSERT_NE(m, nullptr);
    std::memset(m, 'x', 100);
    auto* grown = static_cast<char*>(std::realloc(m, 5000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::string(grown, 100), std::string(100, 'x')) << "realloc keeps the contents";
    auto* zeroed = static_cast<char*>(std::calloc(50, 8));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::string(zeroed, 400), std::string(400, '\0')) << "calloc zeroes";
    void* aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, 64, 300), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    void* big = aligned_alloc(8192, 8192);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 8192, 0u);
    EXPECT_GE(malloc_usable_size(grown), 5000u);
    keep.push_back(grown);
    std::free(zeroed);
    std::free(aligned);
    std::free(big);
  }
  void* none = nullptr;
  EXPECT_EQ(posix_memalign(&none, 3, 10), EINVAL);
  volatile size_t huge = SIZE_MAX;  // hidden from the compiler's size check
  // The interposed calloc returns this null before it computes n * size itself, so the wrapped
  // product never reaches the sampler.
  EXPECT_EQ(std::calloc(huge, 16), nullptr) << "an overflowing size fails";
}

TEST(HeapSampling, EveryAllocationFunctionKeepsItsContractWhileSampled) {
  if (!heap_sampling::Available()) GTEST_SKIP() << "allocation functions not interposed";
  // Enable takes a rate only while sampling is off, so an earlier Enable in this process would
  // make the next check fail.
  heap_sampling::Enable(64);
  ASSERT_EQ(heap_sampling::Rate(), 64);
  std::vector<void*> keep;
  // Room for all 200 pointers, so push_back does not reallocate during the rounds.
  keep.reserve(200);
  AllocateThroughEveryFunction(keep);

  std::vector<MemRecord> records = SnapshotMemProfile(ProcessRecords());
  int64_t allocated = 0, freed = 0;
  for (const MemRecord& r : records) {
    allocated += r.alloc_objects;
    freed += r.free_objects;
    EXPECT_LE(r.free_objects, r.alloc_objects);
    EXPECT_LE(r.free_bytes, r.alloc_bytes);
  }
  EXPECT_GT(allocated, 500);
  EXPECT_GT(freed, 300);

  testing::ReadProfile p =
      testing::ReadPprof(HeapProfile(ProcessRecords(), ProcessSymbols::Shared(), false));
  int64_t in_use_here = 0;
  for (const auto& s : p.samples) {
    std::vector<std::string> stack = p.Stack(s);
    if (stack.empty()) continue;
    EXPECT_FALSE(IsAllocatorFrame(stack.front()) && stack.size() > 1 &&
                 !IsAllocatorFrame(stack.back()))
        << "allocator frames are trimmed: " << stack.front();
    if (stack.front().find("AllocateThroughEveryFunction") != std::string::npos) {
      // Value 2 is inuse_objects, after alloc_objects and alloc_space.
      in_use_here += s.values[2];
    }
  }
  EXPECT_GT(in_use_here, 0) << "the kept blocks are in use under this test's function";
  for (void* k : keep) std::free(k);
}

}  // namespace
}  // namespace profiling
