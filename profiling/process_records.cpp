/*
 * Hands the process's own heap and contention records to the profile code through RecordSource,
 * forwarding each call and keeping no records itself.
 */
#include <algorithm>

#include "base/mutex.h"
#include "profiling/heap_sampling.h"
#include "profiling/records.h"

namespace profiling {

namespace {

// Returns how many records exist, not how many were copied: with 10 records and room for 4, it
// fills 4 and returns 10, so a caller can retry with a larger buffer.
size_t CopyContention(base::ContentionKind kind, std::span<BlockRecord> out) {
  size_t n = 0;
  base::ForEachContentionRecord(
      kind, [&](int64_t count, int64_t ticks, std::span<const uintptr_t> stack) {
        if (n < out.size()) {
          BlockRecord& r = out[n];
          r.count = count;
          r.cycles = ticks;
          // Deeper stacks are cut to the fixed size of pcs.
          r.stack.depth = static_cast<int>(std::min<size_t>(stack.size(), kMaxStackDepth));
          std::copy_n(stack.begin(), r.stack.depth, r.stack.pcs);
        }
        ++n;
      });
  return n;
}

class Process : public RecordSource {
 public:
  size_t MemProfile(std::span<MemRecord> out) override { return heap_sampling::Records(out); }
  size_t BlockProfile(std::span<BlockRecord> out) override {
    return CopyContention(base::ContentionKind::kBlock, out);
  }
  size_t MutexProfile(std::span<BlockRecord> out) override {
    return CopyContention(base::ContentionKind::kMutex, out);
  }
  int64_t MemProfileRate() override { return heap_sampling::Rate(); }
  double CyclesPerSecond() override { return base::ContentionTicksPerSecond(); }
};

}  // namespace

RecordSource& ProcessRecords() {
  static Process process;
  return process;
}

}  // namespace profiling
