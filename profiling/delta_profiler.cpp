#include "profiling/delta_profiler.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "profiling/location_writer.h"

namespace profiling {

namespace {

template <class Record, class Read>
std::vector<Record> Snapshot(Read read) {
  std::vector<Record> records;
  size_t n = read(std::span<Record>());
  while (true) {
    records.resize(n + 50);
    n = read(std::span<Record>(records));
    if (n <= records.size()) break;
  }
  records.resize(n);
  return records;
}

bool AllZero(const MemRecord& r) {
  return r.alloc_bytes == 0 && r.free_bytes == 0 && r.alloc_objects == 0 && r.free_objects == 0;
}

uint64_t BlockSize(const MemRecord& r) {
  return r.alloc_objects == 0 ? 0 : static_cast<uint64_t>(r.alloc_bytes / r.alloc_objects);
}

}  // namespace

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void StartHeapProfile(ProfileBuilder& b, int64_t rate) {
  b.SetPeriodType({"space", "bytes"}, rate);
  b.AddSampleType({"alloc_objects", "count"});
  b.AddSampleType({"alloc_space", "bytes"});
  b.AddSampleType({"inuse_objects", "count"});
  b.AddSampleType({"inuse_space", "bytes"});
  b.SetTimeNanos(UnixNanosNow());
}

void StartContentionProfile(ProfileBuilder& b) {
  b.SetPeriodType({"contentions", "count"}, 1);
  b.AddSampleType({"contentions", "count"});
  b.AddSampleType({"delay", "nanoseconds"});
  b.SetTimeNanos(UnixNanosNow());
}

void StartCountProfile(ProfileBuilder& b, std::string_view type) {
  b.AddSampleType({type, "count"});
  b.SetPeriodType({type, "count"}, 1);
  b.SetTimeNanos(UnixNanosNow());
}

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate) {
  if (count == 0 || size == 0) return {0, 0};
  if (rate <= 1) return {count, size};
  double avg = static_cast<double>(size) / static_cast<double>(count);
  double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(size) * scale)};
}

std::vector<MemRecord> SnapshotMemProfile(RecordSource& source) {
  return Snapshot<MemRecord>([&](std::span<MemRecord> out) { return source.MemProfile(out); });
}

std::vector<BlockRecord> SnapshotBlockProfile(RecordSource& source, BlockKind kind) {
  return Snapshot<BlockRecord>([&](std::span<BlockRecord> out) {
    return kind == BlockKind::kBlock ? source.BlockProfile(out) : source.MutexProfile(out);
  });
}

const std::vector<ProcessMapping>& DeltaProfilerBase::Mappings() {
  if (!mappings_) mappings_ = symbols_.Mappings();
  return *mappings_;
}

std::string DeltaProfilerBase::Compress(ProfileBuilder& builder) {
  if (!compressor_) compressor_.emplace(Z_BEST_SPEED);
  return compressor_->Compress(builder.Finish());
}

std::string DeltaHeapProfiler::Profile() {
  std::lock_guard lock(mu_);
  int64_t rate = source_.MemProfileRate();
  ProfileBuilder b;
  StartHeapProfile(b, rate);
  std::vector<MemRecord> records = SnapshotMemProfile(source_);
  LocationWriter locations(b, symbols_, Mappings());

  for (const MemRecord& r : records) {
    if (AllZero(r)) continue;
    auto* e = map_.Lookup(r.stack.view(), BlockSize(r));
    e->acc.alloc_objects += r.alloc_objects;
    e->acc.inuse_objects += r.alloc_objects - r.free_objects;
  }
  for (const MemRecord& r : records) {
    if (AllZero(r)) continue;
    uint64_t block_size = BlockSize(r);
    auto* e = map_.Lookup(r.stack.view(), block_size);
    if (e->acc.alloc_objects == 0 && e->acc.inuse_objects == 0) continue;
    int64_t delta = e->acc.alloc_objects - e->prev.alloc_objects;
    if (delta < 0) continue;
    e->prev.alloc_objects = e->acc.alloc_objects;
    auto size = static_cast<int64_t>(block_size);
    auto [alloc_objects, alloc_space] = ScaleHeapSample(delta, delta * size, rate);
    auto [inuse_objects, inuse_space] =
        ScaleHeapSample(e->acc.inuse_objects, e->acc.inuse_objects * size, rate);
    e->acc = {};
    if (alloc_objects == 0 && alloc_space == 0 && inuse_objects == 0 && inuse_space == 0) continue;
    int64_t values[] = {alloc_objects, alloc_space, inuse_objects, inuse_space};
    std::vector<uint64_t> ids = locations.Stack(r.stack.view(), /*trim_allocator=*/true);
    Label label{.key = "bytes", .str = {}, .num = size, .num_unit = {}};
    b.AddSample(ids, values,
                block_size != 0 ? std::span<const Label>(&label, 1) : std::span<const Label>());
  }
  return Compress(b);
}

std::string DeltaBlockProfiler::Profile() {
  std::lock_guard lock(mu_);
  ProfileBuilder b;
  StartContentionProfile(b);
  std::vector<BlockRecord> records = SnapshotBlockProfile(source_, kind_);
  std::sort(records.begin(), records.end(),
            [](const BlockRecord& a, const BlockRecord& b) { return a.cycles > b.cycles; });
  double cycles_per_nano = source_.CyclesPerSecond() / 1e9;

  LocationWriter locations(b, symbols_, Mappings());

  for (const BlockRecord& r : records) {
    auto* e = map_.Lookup(r.stack.view(), 0);
    e->acc.count += r.count;
    e->acc.cycles += r.cycles;
  }
  for (const BlockRecord& r : records) {
    auto* e = map_.Lookup(r.stack.view(), 0);
    if (e->acc.count == 0 && e->acc.cycles == 0) continue;
    Acc acc = e->acc;
    auto nanos = static_cast<int64_t>(static_cast<double>(acc.cycles) / cycles_per_nano);
    e->acc = {};
    int64_t values[] = {acc.count - e->prev.count, nanos - e->prev.nanos};
    e->prev = {acc.count, nanos};
    if (values[0] < 0 || values[1] < 0 || (values[0] == 0 && values[1] == 0)) continue;
    b.AddSample(locations.Stack(r.stack.view()), values);
  }
  return Compress(b);
}

}  // namespace profiling
