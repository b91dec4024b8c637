/*
 * Measures waits on Mutex and CondVar and files them by call stack while profiling is on. A lock
 * that fails its first try goes through LockSlow, which registers the waiter and later samples its
 * own wait into the block records; an unlock that sees waiters goes through UnlockSlow, which
 * samples the waiting time it caused into the mutex records. Condition waits feed the block
 * records too. The two global rates switch this on, and records add up for the life of the
 * process.
 */
#include "base/mutex.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/stack_trace.h"

namespace base {

namespace {

constexpr int kMaxDepth = 64;

std::atomic<int64_t> g_block_rate{0};
std::atomic<int64_t> g_mutex_fraction{0};

int64_t Ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t Random() {
  thread_local uint64_t state = 0;
  // Xorshift never leaves zero, so the seed is forced to be odd. The state is per thread and needs
  // no lock.
  if (state == 0) state = static_cast<uint64_t>(Ticks()) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

struct Record {
  int64_t count = 0;
  int64_t ticks = 0;
  int depth = 0;
  uintptr_t pcs[kMaxDepth];
};

// The records of one kind. Its lock is a plain one: recording must not record itself.
class Records {
 public:
  // Stacks start at the lock operation: this function and the sampling decision are left out.
  [[gnu::noinline]] void Add(int64_t ticks) {
    void* frames[kMaxDepth + 2];
    int n = StackTrace(frames, kMaxDepth + 2);
    // With 66 frames captured, 2 are dropped and 64 kept; a trace of one frame gives depth 0.
    int first = std::min(n, 2);
    int depth = std::min(n - first, kMaxDepth);
    uint64_t h = 0;
    for (int i = 0; i < depth; ++i) h = h * 31 + reinterpret_cast<uintptr_t>(frames[first + i]);
    std::lock_guard lock(mu_);
    std::vector<size_t>& chain = index_[h];
    for (size_t i : chain) {
      Record& r = records_[i];
      // Different stacks can share a hash, so the frames themselves decide.
      if (r.depth == depth &&
          std::equal(r.pcs, r.pcs + depth, frames + first,
                     [](uintptr_t a, void* b) { return a == reinterpret_cast<uintptr_t>(b); })) {
        ++r.count;
        r.ticks += ticks;
        return;
      }
    }
    Record& r = records_.emplace_back();
    r.count = 1;
    r.ticks = ticks;
    r.depth = depth;
    for (int i = 0; i < depth; ++i) r.pcs[i] = reinterpret_cast<uintptr_t>(frames[first + i]);
    chain.push_back(records_.size() - 1);
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  void ForEach(const std::function<void(int64_t, int64_t, std::span<const uintptr_t>)>& f) {
    std::lock_guard lock(mu_);
    for (const Record& r : records_) {
      f(r.count, r.ticks, std::span<const uintptr_t>(r.pcs, static_cast<size_t>(r.depth)));
    }
  }

 private:
  std::mutex mu_;
  std::deque<Record> records_;
  std::unordered_map<uint64_t, std::vector<size_t>> index_;
};

Records& BlockRecords() {
  // Never deleted, so threads still running while the process exits can go on recording.
  static Records* records = new Records();
  return *records;
}
Records& MutexRecords() {
  static Records* records = new Records();
  return *records;
}

bool Contended() {
  return g_block_rate.load(std::memory_order_relaxed) > 0 ||
         g_mutex_fraction.load(std::memory_order_relaxed) > 0;
}

// After a call, keeps the caller's frame on the stack: the recorded stacks leave out a fixed
// number of frames, which a tail call would remove instead.
inline void KeepFrame() { asm volatile(""); }

[[gnu::noinline]] void MaybeRecordBlock(int64_t ticks) {
  int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0 || ticks <= 0) return;
  // A wait of at least rate is recorded for certain, a shorter one with probability ticks/rate: at
  // rate 1000, a wait of 250 passes when the remainder is below 250, one time in four.
  if (ticks >= rate || static_cast<int64_t>(Random() % static_cast<uint64_t>(rate)) < ticks) {
    BlockRecords().Add(ticks);
  }
  KeepFrame();
}

[[gnu::noinline]] void MaybeRecordContention(int64_t ticks) {
  int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0 || ticks <= 0) return;
  if (Random() % static_cast<uint64_t>(fraction) == 0) MutexRecords().Add(ticks);
  KeepFrame();
}

}  // namespace

[[gnu::noinline]] void Mutex::LockSlow() {
  if (!Contended()) {
    mu_.lock();
    return;
  }
  int64_t start = Ticks();
  {
    // Registering comes before blocking on mu_, so that the holder's unlock can find this waiter.
    std::lock_guard lock(account_);
    wait_start_sum_ += start;
    waiters_.fetch_add(1, std::memory_order_relaxed);
  }
  mu_.lock();
  int64_t end = Ticks();
  {
    std::lock_guard lock(account_);
    // Takes out what this waiter still has in the sum: its start, or the time of the last charge
    // if that came later.
    wait_start_sum_ -= std::max(start, charged_at_);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  MaybeRecordBlock(end - start);
  KeepFrame();
}

[[gnu::noinline]] void Mutex::UnlockSlow() {
  int64_t now = Ticks();
  int64_t delay = 0;
  {
    std::lock_guard lock(account_);
    int64_t n = waiters_.load(std::memory_order_relaxed);
    // The sum over waiters of now minus start. Waiters from 100 and 150 and an unlock at 200 give
    // 2 * 200 - 250 = 150; the sum then becomes 400, so the next holder is charged only for time
    // after 200.
    delay = n * now - wait_start_sum_;
    wait_start_sum_ = n * now;
    charged_at_ = now;
  }
  mu_.unlock();
  // Sampling walks the stack, so it is done after the release and uses nothing but the local
  // delay.
  MaybeRecordContention(delay);
  KeepFrame();
}

void CondVar::wait(std::unique_lock<Mutex>& lock) {
  int64_t start = BlockStart();
  // The caller already holds mu_, so inner adopts it. The release() below hands it back still
  // locked; without it, inner's destructor would unlock the mutex under the caller's lock.
  std::unique_lock<std::mutex> inner(lock.mutex()->mu_, std::adopt_lock);
  cv_.wait(inner);
  inner.release();
  BlockEnd(start);
}

int64_t CondVar::BlockStart() {
  return g_block_rate.load(std::memory_order_relaxed) > 0 ? Ticks() : 0;
}

void CondVar::BlockEnd(int64_t start) {
  // A wait that began with profiling off has no start time and is dropped, even if profiling came
  // on meanwhile.
  if (start == 0) return;
  MaybeRecordBlock(Ticks() - start);
  KeepFrame();
}

void SetBlockProfileRate(int64_t rate) {
  // Stack tracing is prepared before the store that turns sampling on. A negative rate counts as
  // 0, and turning off keeps the records.
  if (rate > 0) PrepareStackTrace();
  g_block_rate.store(std::max<int64_t>(rate, 0));
}
void SetMutexProfileFraction(int64_t fraction) {
  if (fraction > 0) PrepareStackTrace();
  g_mutex_fraction.store(std::max<int64_t>(fraction, 0));
}

size_t ContentionRecordCount(ContentionKind kind) {
  return (kind == ContentionKind::kBlock ? BlockRecords() : MutexRecords()).Count();
}

void ForEachContentionRecord(
    ContentionKind kind,
    const std::function<void(int64_t, int64_t, std::span<const uintptr_t>)>& f) {
  (kind == ContentionKind::kBlock ? BlockRecords() : MutexRecords()).ForEach(f);
}

// Ticks() counts nanoseconds; the two must change together.
double ContentionTicksPerSecond() { return 1e9; }

}  // namespace base
