// The CPU sampler: a process-wide SIGPROF interval timer (100 Hz by default) whose signal
// handler copies the interrupted thread's stack and profiler labels into a preallocated ring,
// which the profile request drains. The same handler answers requests for one thread's
// current stack, for the task-stack profile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tracerprovider/profiler_labels.h"
#include "profiling/records.h"

namespace profiling {

struct CpuSample {
  int64_t time_ns = 0;  // monotonic
  pid_t tid = 0;
  Stack stack;  // the leaf is the interrupted instruction plus one, like a return address
  internal::tracerprovider::ProfilerLabelsSnapshot labels;
};

// The labels that are set, as (key, value): span_name, span_id, trace_id.
using LabelList = std::vector<std::pair<std::string, std::string>>;
LabelList LabelsOf(const internal::tracerprovider::ProfilerLabelsSnapshot& labels);

class CpuSampler {
 public:
  static constexpr int kDefaultHz = 100;

  // The process's one sampler. Install() puts the signal handler in place (idempotent).
  static CpuSampler& Get();
  void Install();

  // Starts the timer; fails when sampling is already running.
  base::Error Start(int hz = kDefaultHz);
  void Stop();
  // Appends the samples taken since the last call.
  void Drain(std::vector<CpuSample>& out);
  // Samples lost because the ring was full.
  uint64_t lost() const;

  // The current stack of one thread of this process (nullopt when it did not answer).
  std::optional<Stack> ThreadStack(pid_t tid);

 private:
  CpuSampler() = default;
};

// The threads of this process.
std::vector<pid_t> ProcessThreads();
pid_t CurrentThreadID();

}  // namespace profiling
