// The profiler labels of the work the current thread is doing: the span name, span ID and trace
// ID of the traced request it serves (the tracer sets them when a span starts and restores the
// previous ones when it ends). A sampling profiler reads them to tag its samples, also from a
// signal handler on the sampled thread itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace internal::tracerprovider {

// Label texts are cut to these lengths; IDs always fit.
inline constexpr size_t kMaxSpanNameLabel = 127;
inline constexpr size_t kSpanIDLabelSize = 16;
inline constexpr size_t kTraceIDLabelSize = 32;

// A copy of one thread's labels as NUL-terminated texts; an empty text means the label is not set.
struct ProfilerLabelsSnapshot {
  char span_name[kMaxSpanNameLabel + 1] = {};
  char span_id[kSpanIDLabelSize + 1] = {};
  char trace_id[kTraceIDLabelSize + 1] = {};
};

// The labels as owned texts, for code outside signal handlers.
struct ProfilerLabels {
  std::string span_name;
  std::string span_id;
  std::string trace_id;

  bool empty() const { return span_name.empty() && span_id.empty() && trace_id.empty(); }
  bool operator==(const ProfilerLabels&) const = default;
};

// Copies the calling thread's labels into out. Async-signal-safe and allocation-free, so a
// profiler's signal handler may call it on the interrupted thread. Returns false (out all empty)
// when the thread has no labels, or when the signal interrupted the thread while it was changing
// them.
bool CurrentThreadProfilerLabels(ProfilerLabelsSnapshot& out) noexcept;

// The calling thread's labels.
ProfilerLabels CurrentThreadProfilerLabels();

// Replaces the calling thread's labels (empty ones clear them). For the tracer.
void SetCurrentThreadProfilerLabels(const ProfilerLabels& labels) noexcept;

}  // namespace internal::tracerprovider
