// The delta profiles: heap, blocking and lock contention as they changed since the previous
// fetch of the same profile. Each profiler keeps, for the life of the process, what it last
// reported per (stack, tag) and serialises its requests with its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profiling/pprof_builder.h"
#include "profiling/profile_map.h"
#include "profiling/records.h"
#include "profiling/symbols.h"

namespace profiling {

// The estimate of (count, size) that a heap sample taken once per rate bytes stands for.
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate);

// The time now, in nanoseconds since the Unix epoch.
int64_t UnixNanosNow();

// The sample and period types of each kind of profile, with the time now as its start.
// Heap: alloc_objects, alloc_space, inuse_objects, inuse_space; period = the sampling rate.
void StartHeapProfile(ProfileBuilder& b, int64_t rate);
// Blocking and lock contention: contentions and delay; period 1.
void StartContentionProfile(ProfileBuilder& b);
// One count per sample (task stacks, thread creation): the type is also the period type.
void StartCountProfile(ProfileBuilder& b, std::string_view type);

// Snapshots of the cumulative records: ask how many there are, make room for that many and 50
// more, and try again while they do not fit.
std::vector<MemRecord> SnapshotMemProfile(RecordSource& source);
enum class BlockKind { kBlock, kMutex };
std::vector<BlockRecord> SnapshotBlockProfile(RecordSource& source, BlockKind kind);

class DeltaProfilerBase {
 protected:
  DeltaProfilerBase(RecordSource& source, Symbols& symbols) : source_(source), symbols_(symbols) {}
  // Adds the start time, locations and mappings and compresses the message.
  std::string Compress(ProfileBuilder& builder);
  // The process mappings, read on the first profile and then reused.
  const std::vector<ProcessMapping>& Mappings();

  std::mutex mu_;
  RecordSource& source_;
  Symbols& symbols_;

 private:
  std::optional<GzipCompressor> compressor_;
  std::optional<std::vector<ProcessMapping>> mappings_;
};

class DeltaHeapProfiler : public DeltaProfilerBase {
 public:
  DeltaHeapProfiler(RecordSource& source, Symbols& symbols) : DeltaProfilerBase(source, symbols) {}
  // The gzip-compressed profile of the change since the previous call.
  std::string Profile();

  struct Prev {
    int64_t alloc_objects;
  };
  struct Acc {
    int64_t alloc_objects;
    int64_t inuse_objects;
  };
  const ProfileMap<Prev, Acc>& map() const { return map_; }

 private:
  ProfileMap<Prev, Acc> map_;
};

class DeltaBlockProfiler : public DeltaProfilerBase {
 public:
  DeltaBlockProfiler(RecordSource& source, Symbols& symbols, BlockKind kind)
      : DeltaProfilerBase(source, symbols), kind_(kind) {}
  std::string Profile();

  struct Prev {
    int64_t count;
    int64_t nanos;
  };
  struct Acc {
    int64_t count;
    int64_t cycles;
  };

 private:
  BlockKind kind_;
  ProfileMap<Prev, Acc> map_;
};

}  // namespace profiling
