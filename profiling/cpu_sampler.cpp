#include "profiling/cpu_sampler.h"

#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace profiling {

namespace {

constexpr size_t kRingSize = 4096;
enum SlotState : int { kEmpty, kWriting, kReady };

struct Slot {
  std::atomic<int> state{kEmpty};
  CpuSample sample;
};

// Allocated once by Install(), before the handler can run.
Slot* g_ring = nullptr;
std::atomic<bool> g_sampling{false};
std::atomic<uint64_t> g_head{0};
uint64_t g_tail = 0;  // the drainer's, under g_drain_mu
std::mutex g_drain_mu;
std::atomic<uint64_t> g_lost{0};

// One stack request at a time, answered by the handler on the target thread.
std::mutex g_dump_mu;
std::atomic<pid_t> g_dump_tid{0};
std::atomic<bool> g_dump_done{false};
Stack g_dump_stack;

std::once_flag g_install_once;

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The stack from the interrupted instruction outwards.
void CaptureStack(void* ucontext, Stack* out) {
  // The frames above the interrupted one: this handler, the signal trampoline and any wrapper a
  // runtime puts around backtrace (the sanitizers' adds one, and one frame more when this
  // function is not inlined).
  constexpr int kHandlerFrames = 8;
  void* frames[kMaxStackDepth + kHandlerFrames];
  int n = ::backtrace(frames, kMaxStackDepth + kHandlerFrames);
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  auto pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  auto pc = reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  void* pc = nullptr;  // past this handler and the signal trampoline instead
  (void)uc;
#endif
  int first = pc == nullptr ? std::min(n, 2) : n;
  for (int i = 0; i < n && i < kHandlerFrames; ++i) {
    if (frames[i] == pc) {
      first = i;
      break;
    }
  }
  out->depth = 0;
  if (first == n && pc != nullptr) {
    // The unwinder did not step through the signal frame: keep at least the interrupted pc.
    out->pcs[out->depth++] = reinterpret_cast<uintptr_t>(pc) + 1;
    return;
  }
  for (int i = first; i < n && out->depth < kMaxStackDepth; ++i) {
    uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
    out->pcs[out->depth++] = i == first ? address + 1 : address;
  }
}

void OnSignal(int, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (info->si_code == SI_TKILL) {
    if (g_dump_tid.load(std::memory_order_acquire) == tid) {
      CaptureStack(ucontext, &g_dump_stack);
      g_dump_done.store(true, std::memory_order_release);
    }
  } else if (g_sampling.load(std::memory_order_relaxed)) {
    uint64_t index = g_head.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = g_ring[index % kRingSize];
    int expected = kEmpty;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      slot.sample.time_ns = MonotonicNanos();
      slot.sample.tid = tid;
      CaptureStack(ucontext, &slot.sample.stack);
      internal::tracerprovider::CurrentThreadProfilerLabels(slot.sample.labels);
      slot.state.store(kReady, std::memory_order_release);
    } else {
      g_lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  errno = saved_errno;
}

}  // namespace

CpuSampler& CpuSampler::Get() {
  static CpuSampler sampler;
  return sampler;
}

void CpuSampler::Install() {
  std::call_once(g_install_once, [] {
    g_ring = new Slot[kRingSize];
    // The unwinder loads its library on first use, which a signal handler must not do.
    void* frames[2];
    ::backtrace(frames, 2);
    struct sigaction action = {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPROF, &action, nullptr);
  });
}

base::Error CpuSampler::Start(int hz) {
  Install();
  if (g_sampling.exchange(true)) return base::NewError("cpu profiling already in use");
  {
    std::lock_guard lock(g_drain_mu);
    g_tail = g_head.load();
  }
  itimerval timer = {};
  timer.it_interval.tv_usec = 1'000'000 / hz;
  timer.it_value = timer.it_interval;
  setitimer(ITIMER_PROF, &timer, nullptr);
  return {};
}

void CpuSampler::Stop() {
  itimerval timer = {};
  setitimer(ITIMER_PROF, &timer, nullptr);
  g_sampling.store(false);
}

void CpuSampler::Drain(std::vector<CpuSample>& out) {
  std::lock_guard lock(g_drain_mu);
  uint64_t head = g_head.load(std::memory_order_acquire);
  while (g_tail < head) {
    Slot& slot = g_ring[g_tail % kRingSize];
    int state = slot.state.load(std::memory_order_acquire);
    if (state == kWriting) break;  // the next drain takes it
    if (state == kReady) {
      out.push_back(slot.sample);
      slot.state.store(kEmpty, std::memory_order_release);
    }
    ++g_tail;
  }
}

uint64_t CpuSampler::lost() const { return g_lost.load(); }

std::optional<Stack> CpuSampler::ThreadStack(pid_t tid) {
  Install();
  std::lock_guard lock(g_dump_mu);
  g_dump_done.store(false);
  g_dump_tid.store(tid, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, SIGPROF) != 0) {
    g_dump_tid.store(0);
    return std::nullopt;
  }
  // A thread that is blocked in the kernel answers as soon as the signal is delivered.
  for (int i = 0; i < 2000 && !g_dump_done.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  g_dump_tid.store(0);
  if (!g_dump_done.load(std::memory_order_acquire)) return std::nullopt;
  return g_dump_stack;
}

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), closedir);
  if (!dir) return out;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  return out;
}

LabelList LabelsOf(const internal::tracerprovider::ProfilerLabelsSnapshot& labels) {
  LabelList out;
  if (labels.span_name[0] != '\0') out.emplace_back("span_name", labels.span_name);
  if (labels.span_id[0] != '\0') out.emplace_back("span_id", labels.span_id);
  if (labels.trace_id[0] != '\0') out.emplace_back("trace_id", labels.trace_id);
  return out;
}

pid_t CurrentThreadID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace profiling
