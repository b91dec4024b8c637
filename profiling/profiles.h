// The on-demand profiles of the profiling endpoint, each a gzip-compressed pprof message:
// CPU, the named profiles (heap, allocations, task stacks, thread creation, blocking, lock
// contention) as cumulative totals, and the execution trace as Chrome trace-event JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiling/cpu_sampler.h"
#include "profiling/delta_profiler.h"
#include "profiling/records.h"
#include "profiling/symbols.h"

namespace profiling {

std::string CpuProfile(std::span<const CpuSample> samples, int hz, int64_t duration_ns,
                       Symbols& symbols);
// allocations: the same records with the allocated space as the default view.
std::string HeapProfile(RecordSource& source, Symbols& symbols, bool allocations);
std::string ContentionProfile(RecordSource& source, Symbols& symbols, BlockKind kind);
// Every thread's current stack, labelled with the thread's name.
std::string ThreadStacksProfile(Symbols& symbols);
// The same stacks as text, one block per thread: "thread <id> [<name>]:" and a line per frame.
std::string ThreadStacksText(Symbols& symbols);
std::string ThreadCreationProfile(Symbols& symbols);

// The samples as a timeline: per thread, one slice per sample named after its innermost
// function, and one slice per run of samples under the same span.
std::string TraceEvents(std::span<const CpuSample> samples, int hz, Symbols& symbols);

// The names, descriptions and current sizes of the named profiles, for the index page.
struct NamedProfile {
  std::string_view name;
  std::string_view description;
};
std::span<const NamedProfile> NamedProfiles();

}  // namespace profiling
