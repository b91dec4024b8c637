/*
 * Keeps one set of span labels per thread and copies it out in a way that a signal handler on the
 * same thread can use. The setter makes the version odd, rewrites the fixed-size texts and makes
 * it even again; the reader discards its copy when the version was odd or has changed. The fences
 * only keep the compiler from moving the copies across the version steps, which is enough within
 * one thread.
 */
#include "internal/tracerprovider/profiler_labels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace internal::tracerprovider {

namespace {

// One writer (the thread itself) and readers on the same thread (a signal handler interrupting
// it) or the thread's own code: an odd version marks an update in progress.
struct ThreadLabels {
  std::atomic<unsigned> version{0};
  ProfilerLabelsSnapshot labels;
};

thread_local ThreadLabels current;

// dst must have cap + 1 bytes, the last for the terminator. The cut counts bytes, so it can split
// a multibyte character.
void CopyText(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(cap, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

bool CurrentThreadProfilerLabels(ProfilerLabelsSnapshot& out) noexcept {
  unsigned before = current.version.load(std::memory_order_acquire);
  out = ProfilerLabelsSnapshot{};
  if (before & 1u) return false;
  std::atomic_signal_fence(std::memory_order_acquire);
  out = current.labels;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (current.version.load(std::memory_order_acquire) != before) {
    out = ProfilerLabelsSnapshot{};
    return false;
  }
  return out.span_name[0] != '\0' || out.span_id[0] != '\0' || out.trace_id[0] != '\0';
}

ProfilerLabels CurrentThreadProfilerLabels() {
  ProfilerLabelsSnapshot snap;
  CurrentThreadProfilerLabels(snap);
  return {snap.span_name, snap.span_id, snap.trace_id};
}

void SetCurrentThreadProfilerLabels(const ProfilerLabels& labels) noexcept {
  current.version.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_signal_fence(std::memory_order_release);
  CopyText(current.labels.span_name, kMaxSpanNameLabel, labels.span_name);
  CopyText(current.labels.span_id, kSpanIDLabelSize, labels.span_id);
  CopyText(current.labels.trace_id, kTraceIDLabelSize, labels.trace_id);
  std::atomic_signal_fence(std::memory_order_release);
  current.version.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace internal::tracerprovider
