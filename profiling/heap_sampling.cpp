#include "profiling/heap_sampling.h"

#include <errno.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/stack_trace.h"
#include "profiling/profile_map.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace profiling::heap_sampling {

namespace {

constinit std::atomic<bool> g_enabled{false};
constinit std::atomic<int64_t> g_rate{kDefaultRate};
// Set once any allocation was sampled: until then releases skip the lookup.
constinit std::atomic<bool> g_sampled_any{false};
// A filter over the addresses of the sampled allocations that are still live: a clear bit
// proves an address was not sampled, so most releases never take the lock. Every release reads
// it, so it is bits (8 KiB, which stays in the processor's nearest caches; 16-bit counters there
// cost the query path 2% in cache misses); the counts behind them change under the lock only.
constexpr int kFilterBits = 16;
constexpr size_t kFilterSlots = size_t{1} << kFilterBits;
constinit std::atomic<uint64_t> g_filter[kFilterSlots / 64] = {};

constinit thread_local int64_t t_until_sample = 0;
constinit thread_local uint64_t t_random = 0;
// Inside the sampling code: allocations made there pass straight through.
constinit thread_local bool t_inside = false;

size_t FilterSlot(const void* p) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >>
                             (64 - kFilterBits));
}

bool MaybeSampled(const void* p) {
  size_t slot = FilterSlot(p);
  return (g_filter[slot / 64].load(std::memory_order_relaxed) >> (slot % 64) & 1) != 0;
}

struct Bucket {
  MemRecord record;
  uint64_t size;
};

struct Live {
  Bucket* bucket;
  size_t size;
};

// All state behind one plain lock, allocated on first use and never freed.
struct State {
  std::mutex mu;
  std::deque<Bucket> buckets;
  std::unordered_map<uint64_t, std::vector<Bucket*>> index;
  std::unordered_map<uintptr_t, Live> live;
  // The live sampled addresses per filter slot; a slot's bit is set while its count is not 0.
  uint16_t filter_counts[kFilterSlots] = {};

  void FilterAdd(const void* p) {
    size_t slot = FilterSlot(p);
    if (filter_counts[slot]++ == 0) {
      g_filter[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_relaxed);
    }
  }
  void FilterRemove(const void* p) {
    size_t slot = FilterSlot(p);
    if (--filter_counts[slot] == 0) {
      g_filter[slot / 64].fetch_and(~(uint64_t{1} << (slot % 64)), std::memory_order_relaxed);
    }
  }
};
State* g_state = nullptr;
std::once_flag g_state_once;

State& GetState() {
  std::call_once(g_state_once, [] { g_state = new State(); });
  return *g_state;
}

int64_t NextInterval() {
  if (t_random == 0) t_random = reinterpret_cast<uintptr_t>(&t_random) * 0x9E3779B97F4A7C15ull | 1;
  t_random ^= t_random << 13;
  t_random ^= t_random >> 7;
  t_random ^= t_random << 17;
  // Exponentially distributed intervals make every allocated byte equally likely to be sampled.
  double u = static_cast<double>((t_random >> 11) + 1) * 0x1.0p-53;
  return static_cast<int64_t>(-std::log(u) *
                              static_cast<double>(g_rate.load(std::memory_order_relaxed))) +
         1;
}

[[gnu::noinline]] void RecordAllocation(void* p, size_t size) {
  if (t_inside) return;
  // A thread's first allocation only draws its first interval: sampling it would sample every
  // short-lived thread at its start.
  bool thread_start = t_random == 0;
  t_until_sample = NextInterval();
  if (thread_start) return;
  t_inside = true;
  void* frames[kMaxStackDepth + 2];
  int n = base::StackTrace(frames, kMaxStackDepth + 2);
  // This function is left out; the allocation functions themselves go when profiles are written.
  int first = n > 0 ? 1 : 0;
  int depth = std::min(n - first, kMaxStackDepth);
  auto pcs = std::span<const uintptr_t>(reinterpret_cast<const uintptr_t*>(frames + first),
                                        static_cast<size_t>(depth));
  uint64_t h = HashStack(pcs, size);
  State& state = GetState();
  {
    std::lock_guard lock(state.mu);
    Bucket* bucket = nullptr;
    std::vector<Bucket*>& chain = state.index[h];
    for (Bucket* b : chain) {
      if (b->size == size && b->record.stack.depth == depth &&
          std::equal(pcs.begin(), pcs.end(), b->record.stack.pcs)) {
        bucket = b;
        break;
      }
    }
    if (bucket == nullptr) {
      bucket = &state.buckets.emplace_back();
      bucket->size = size;
      bucket->record.stack.depth = depth;
      std::copy(pcs.begin(), pcs.end(), bucket->record.stack.pcs);
      chain.push_back(bucket);
    }
    bucket->record.alloc_objects += 1;
    bucket->record.alloc_bytes += static_cast<int64_t>(size);
    [[maybe_unused]] auto [slot, inserted] =
        state.live.insert_or_assign(reinterpret_cast<uintptr_t>(p), Live{bucket, size});
    if (inserted) state.FilterAdd(p);
    g_sampled_any.store(true, std::memory_order_relaxed);
  }
  t_inside = false;
}

[[gnu::noinline]] void RecordRelease(void* p) {
  if (t_inside) return;
  t_inside = true;
  State& state = GetState();
  {
    std::lock_guard lock(state.mu);
    auto it = state.live.find(reinterpret_cast<uintptr_t>(p));
    if (it != state.live.end()) {
      it->second.bucket->record.free_objects += 1;
      it->second.bucket->record.free_bytes += static_cast<int64_t>(it->second.size);
      state.live.erase(it);
      state.FilterRemove(p);
    }
  }
  t_inside = false;
}

inline void* Allocated(void* p, size_t size) {
  if (__builtin_expect(g_enabled.load(std::memory_order_relaxed), false) && p != nullptr) {
    t_until_sample -= static_cast<int64_t>(size);
    if (t_until_sample <= 0) RecordAllocation(p, size);
  }
  return p;
}

inline void Releasing(void* p) {
  if (__builtin_expect(g_sampled_any.load(std::memory_order_relaxed), false) && p != nullptr) {
    if (MaybeSampled(p)) RecordRelease(p);
  }
}

}  // namespace

void Enable(int64_t rate) {
  if (rate > 0 && !g_enabled.load()) g_rate.store(rate);
  // The unwinder loads its library on first use; that must not happen inside an allocation.
  base::PrepareStackTrace();
  GetState();
  g_enabled.store(true);
}

void Disable() { g_enabled.store(false); }

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }
int64_t Rate() { return g_rate.load(std::memory_order_relaxed); }

size_t Records(std::span<MemRecord> out) {
  State& state = GetState();
  bool was_inside = t_inside;
  t_inside = true;  // the copy must not sample itself
  size_t n;
  {
    std::lock_guard lock(state.mu);
    n = state.buckets.size();
    if (n <= out.size()) {
      size_t i = 0;
      for (const Bucket& b : state.buckets) out[i++] = b.record;
    }
  }
  t_inside = was_inside;
  return n;
}

#if defined(OV_SANITIZER_BUILD)
bool Available() { return false; }
#else
bool Available() { return true; }
#endif

}  // namespace profiling::heap_sampling

#if !defined(OV_SANITIZER_BUILD)
// The interposed allocation functions: the C library's allocator does the work.
using profiling::heap_sampling::Allocated;
using profiling::heap_sampling::Releasing;

extern "C" {

void* malloc(size_t size) { return Allocated(__libc_malloc(size), size); }

void free(void* p) {
  Releasing(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  return p ? Allocated(p, n * size) : p;
}

void* realloc(void* p, size_t size) {
  Releasing(p);
  return Allocated(__libc_realloc(p, size), size);
}

void* memalign(size_t alignment, size_t size) {
  return Allocated(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return Allocated(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = Allocated(p, size);
  return 0;
}

void* valloc(size_t size) { return Allocated(__libc_valloc(size), size); }
void* pvalloc(size_t size) { return Allocated(__libc_pvalloc(size), size); }

}  // extern "C"
#endif
