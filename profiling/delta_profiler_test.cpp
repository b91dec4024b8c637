#include "profiling/delta_profiler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "profiling/pprof_reader_for_test.h"

namespace profiling {
namespace {

using testing::ReadPprof;
using testing::ReadProfile;

Stack MakeStack(std::initializer_list<uintptr_t> pcs) {
  Stack s;
  for (uintptr_t pc : pcs) s.pcs[s.depth++] = pc;
  return s;
}

class FakeSource : public RecordSource {
 public:
  std::vector<MemRecord> mem;
  std::vector<BlockRecord> block, mutex;
  int64_t rate = 1;
  int calls = 0;
  // Records that appear between asking for the count and copying, to exercise the retry.
  size_t grow_by = 0;

  size_t MemProfile(std::span<MemRecord> out) override { return Copy(mem, out); }
  size_t BlockProfile(std::span<BlockRecord> out) override { return Copy(block, out); }
  size_t MutexProfile(std::span<BlockRecord> out) override { return Copy(mutex, out); }
  int64_t MemProfileRate() override { return rate; }
  double CyclesPerSecond() override { return 2e9; }

 private:
  template <class R>
  size_t Copy(std::vector<R>& records, std::span<R> out) {
    ++calls;
    if (grow_by > 0 && !out.empty()) {
      records.resize(records.size() + grow_by, records.back());
      grow_by = 0;
    }
    if (records.size() <= out.size()) std::copy(records.begin(), records.end(), out.begin());
    return records.size();
  }
};

// Addresses below 0x100 are the allocator's, all others belong to fn_<address>.
class FakeSymbols : public Symbols {
 public:
  std::vector<Frame> Frames(uint64_t pc) override {
    if (pc + 1 < 0x100) return {Frame{.function = "malloc", .system_name = {}, .file = {}}};
    return {Frame{.function = "fn_" + std::to_string(pc + 1), .system_name = {}, .file = {}}};
  }
  std::vector<ProcessMapping> Mappings() override {
    ++mapping_reads;
    return {{0, 1 << 20, 0, "/bin/fake", "abcd"}};
  }
  int mapping_reads = 0;
};

MemRecord Mem(int64_t alloc_objects, int64_t free_objects, int64_t size, Stack stack) {
  return {alloc_objects * size, free_objects * size, alloc_objects, free_objects, stack};
}

struct HeapFixture : ::testing::Test {
  FakeSource source;
  FakeSymbols symbols;
  DeltaHeapProfiler heap{source, symbols};
  ReadProfile Fetch() { return ReadPprof(heap.Profile()); }
};

TEST_F(HeapFixture, TypesMergingAndSecondFetchWithoutAllocations) {
  Stack a = MakeStack({0x1000, 0x2000});
  Stack b = MakeStack({0x10, 0x3000});  // innermost frame in the allocator
  source.mem = {Mem(4, 1, 16, a), Mem(6, 2, 16, a), Mem(3, 3, 64, b), MemRecord{.stack = a}};
  ReadProfile p = Fetch();
  using VT = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p.sample_types, (VT{{"alloc_objects", "count"},
                                {"alloc_space", "bytes"},
                                {"inuse_objects", "count"},
                                {"inuse_space", "bytes"}}));
  EXPECT_EQ(p.period_type, (std::pair<std::string, std::string>{"space", "bytes"}));
  EXPECT_EQ(p.period, 1);
  EXPECT_GT(p.time_nanos, 0);
  EXPECT_EQ(p.mappings, std::vector<std::string>{"/bin/fake"});
  EXPECT_EQ(p.build_ids, std::vector<std::string>{"abcd"});
  ASSERT_EQ(p.samples.size(), 2u);
  // Equal stack and block size: one sample with the sums.
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{10, 160, 7, 112}));
  EXPECT_EQ(p.Stack(p.samples[0]), (std::vector<std::string>{"fn_4096", "fn_8192"}));
  EXPECT_EQ(p.samples[0].Label("bytes"), "16");
  EXPECT_EQ(p.samples[1].values, (std::vector<int64_t>{3, 192, 0, 0}));
  EXPECT_EQ(p.Stack(p.samples[1]), std::vector<std::string>{"fn_12288"}) << "allocator trimmed";

  // Nothing allocated since: no allocation values, but what is in use is still reported.
  p = Fetch();
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{0, 0, 7, 112}));

  // New allocations and frees at a: only the new allocations, the current in-use count.
  source.mem[0] = Mem(9, 8, 16, a);
  p = Fetch();
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{5, 80, 5, 80}));
  EXPECT_EQ(symbols.mapping_reads, 1) << "mappings are read once";
}

TEST_F(HeapFixture, AllocatorOnlyStackKeepsItsFramesAndDifferentSizesStaySeparate) {
  Stack only_allocator = MakeStack({0x10, 0x20});
  Stack a = MakeStack({0x1000});
  source.mem = {Mem(1, 0, 8, only_allocator), Mem(1, 0, 8, a), Mem(1, 0, 32, a)};
  ReadProfile p = Fetch();
  ASSERT_EQ(p.samples.size(), 3u);
  EXPECT_EQ(p.Stack(p.samples[0]), (std::vector<std::string>{"malloc", "malloc"}));
  EXPECT_EQ(p.samples[1].Label("bytes"), "8");
  EXPECT_EQ(p.samples[2].Label("bytes"), "32");
}

TEST_F(HeapFixture, NegativeAllocationDeltaIsSkipped) {
  Stack a = MakeStack({0x1000});
  source.mem = {Mem(10, 0, 16, a)};
  Fetch();
  // A record that went backwards (cannot happen with real records, but must not report
  // negative values): skipped, and the previous value is kept.
  source.mem = {Mem(4, 0, 16, a)};
  EXPECT_TRUE(Fetch().samples.empty());
  // The skipped entry kept its accumulator (4), which joins the next fetch's 12.
  source.mem = {Mem(12, 0, 16, a)};
  ReadProfile p = Fetch();
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values[0], 16 - 10);
}

TEST_F(HeapFixture, ScaledWithTheSamplingRate) {
  source.rate = 512 * 1024;
  source.mem = {Mem(2, 1, 1024, MakeStack({0x1000}))};
  ReadProfile p = Fetch();
  ASSERT_EQ(p.samples.size(), 1u);
  double factor = 1 / (1 - std::exp(-1024.0 / (512 * 1024)));
  EXPECT_EQ(p.samples[0].values,
            (std::vector<int64_t>{
                static_cast<int64_t>(2 * factor), static_cast<int64_t>(2048 * factor),
                static_cast<int64_t>(1 * factor), static_cast<int64_t>(1024 * factor)}));
  EXPECT_EQ(p.period, 512 * 1024);
}

TEST_F(HeapFixture, SnapshotRetriesWhenRecordsGrow) {
  source.mem = {Mem(1, 0, 8, MakeStack({0x1000}))};
  source.grow_by = 80;  // more than the 50 spare records
  std::vector<MemRecord> records = SnapshotMemProfile(source);
  EXPECT_EQ(records.size(), 81u);
  EXPECT_EQ(source.calls, 3);
}

TEST(ScaleHeapSample, Formula) {
  struct Case {
    int64_t count, size, rate, want_count, want_size;
  } cases[] = {
      {0, 100, 512, 0, 0}, {3, 0, 512, 0, 0},    {3, 300, 1, 3, 300},
      {3, 300, 0, 3, 300}, {3, 300, -5, 3, 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleHeapSample(c.count, c.size, c.rate),
              (std::pair<int64_t, int64_t>{c.want_count, c.want_size}))
        << c.count << " " << c.size << " " << c.rate;
  }
  // Each sampled object of average size s stands for 1/(1-e^(-s/r)) objects.
  auto [count, size] = ScaleHeapSample(10, 10 * 4096, 512 * 1024);
  double factor = 1 / (1 - std::exp(-4096.0 / (512 * 1024)));
  EXPECT_EQ(count, static_cast<int64_t>(10 * factor));
  EXPECT_EQ(size, static_cast<int64_t>(10 * 4096 * factor));
}

TEST(BlockDelta, TypesDeltasAndUnchangedStacks) {
  FakeSource source;
  FakeSymbols symbols;
  DeltaBlockProfiler block(source, symbols, BlockKind::kBlock);
  DeltaBlockProfiler mutex(source, symbols, BlockKind::kMutex);
  Stack a = MakeStack({0x1000}), b = MakeStack({0x2000});
  // Two records of one stack merge; cycles at 2 GHz become half as many nanoseconds.
  source.block = {{2, 400, a}, {1, 1000, b}, {3, 600, a}};
  ReadProfile p = ReadPprof(block.Profile());
  using VT = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p.sample_types, (VT{{"contentions", "count"}, {"delay", "nanoseconds"}}));
  EXPECT_EQ(p.period_type, (std::pair<std::string, std::string>{"contentions", "count"}));
  EXPECT_EQ(p.period, 1);
  ASSERT_EQ(p.samples.size(), 2u);
  // Sorted by cycles, largest record first.
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{1, 500}));
  EXPECT_EQ(p.Stack(p.samples[0]), std::vector<std::string>{"fn_8192"});
  EXPECT_EQ(p.samples[1].values, (std::vector<int64_t>{5, 500}));
  EXPECT_TRUE(p.samples[1].labels.empty());

  // b did not change: no sample; a grew.
  source.block = {{1, 1000, b}, {6, 1400, a}};
  p = ReadPprof(block.Profile());
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{1, 200}));
  EXPECT_EQ(p.Stack(p.samples[0]), std::vector<std::string>{"fn_4096"});
}

TEST(BlockDelta, NegativeValueSkipsAndMutexIsSeparate) {
  FakeSource source;
  FakeSymbols symbols;
  DeltaBlockProfiler block(source, symbols, BlockKind::kBlock);
  DeltaBlockProfiler mutex(source, symbols, BlockKind::kMutex);
  Stack a = MakeStack({0x1000});
  source.block = {{5, 1000, a}};
  source.mutex = {{7, 2000, a}};
  ASSERT_EQ(ReadPprof(block.Profile()).samples.size(), 1u);
  ReadProfile m = ReadPprof(mutex.Profile());
  ASSERT_EQ(m.samples.size(), 1u);
  EXPECT_EQ(m.samples[0].values, (std::vector<int64_t>{7, 1000}));
  // Fewer events but more delay: one value negative, no sample; the previous values move on.
  source.block = {{4, 3000, a}};
  EXPECT_TRUE(ReadPprof(block.Profile()).samples.empty());
  source.block = {{6, 3000, a}};
  ReadProfile p = ReadPprof(block.Profile());
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{2, 0}));
}

TEST(ProfileMap, HashChainsMoveToFrontAndBlocks) {
  using Map = ProfileMap<int, int>;
  uintptr_t one[] = {1}, two[] = {2};
  // rotl(1*41, 8) + 256*41 == rotl(2*41, 8) + 0*41: one chain for both keys.
  ASSERT_EQ(HashStack(one, 256), HashStack(two, 0));
  EXPECT_EQ(HashStack({}, 0), 0u);
  uintptr_t three[] = {3, 5};
  EXPECT_EQ(HashStack(three, 7), RotateLeft8(RotateLeft8(3 * 41) + 5 * 41) + 7 * 41);

  Map map;
  Map::Entry* x = map.Lookup(one, 256);
  x->acc = 1;
  Map::Entry* y = map.Lookup(two, 0);
  uint64_t h = HashStack(two, 0);
  EXPECT_NE(x, y);
  EXPECT_EQ(map.ChainHead(h), y) << "new entries go to the front";
  EXPECT_EQ(map.Lookup(one, 256), x);
  EXPECT_EQ(map.ChainHead(h), x) << "found entry moves to the front";
  EXPECT_EQ(x->acc, 1);
  EXPECT_EQ(map.Lookup(one, 0)->acc, 0) << "the tag is part of the key";

  // 128 entries to a block; stack copies from blocks of 1024 addresses.
  Map big;
  std::vector<uintptr_t> stack(10);
  for (uintptr_t i = 0; i < 129; ++i) {
    stack[0] = i;
    big.Lookup(stack, 0);
  }
  EXPECT_EQ(big.size(), 129u);
  EXPECT_EQ(big.entry_blocks(), 2u);
  EXPECT_EQ(big.address_blocks(), 2u);  // 102 stacks of 10 fit in one block
  std::vector<uintptr_t> huge(3000, 9);
  EXPECT_EQ(big.Lookup(huge, 0)->stack.size(), 3000u);
}

}  // namespace
}  // namespace profiling
