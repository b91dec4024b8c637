// The cumulative records that the profiling sources keep per call stack, and the source that
// the profiles read them from (the process's own, or one injected by a test).
#pragma once

#include <cstdint>
#include <span>

namespace profiling {

// Deepest stack a record keeps.
inline constexpr int kMaxStackDepth = 64;

// Call stacks are return addresses, innermost first.
struct Stack {
  uintptr_t pcs[kMaxStackDepth];
  int depth = 0;
  std::span<const uintptr_t> view() const { return {pcs, static_cast<size_t>(depth)}; }
};

// Sampled allocations at one stack, cumulative since process start.
struct MemRecord {
  int64_t alloc_bytes = 0;
  int64_t free_bytes = 0;
  int64_t alloc_objects = 0;
  int64_t free_objects = 0;
  Stack stack;
};

// Sampled blocking or contention events at one stack, cumulative since process start.
struct BlockRecord {
  int64_t count = 0;
  int64_t cycles = 0;
  Stack stack;
};

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Each copies the records into out when they fit and returns how many there are.
  virtual size_t MemProfile(std::span<MemRecord> out) = 0;
  virtual size_t BlockProfile(std::span<BlockRecord> out) = 0;
  virtual size_t MutexProfile(std::span<BlockRecord> out) = 0;
  // Average bytes between two sampled allocations.
  virtual int64_t MemProfileRate() = 0;
  virtual double CyclesPerSecond() = 0;
};

// The process's own sources: the allocation sampling hook and the instrumented lock.
RecordSource& ProcessRecords();

}  // namespace profiling
