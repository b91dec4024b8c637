// The standard process metrics (CPU time, memory, file descriptors, start time), read from /proc
// at every collection.
#pragma once

#include <memory>

#include "internal/metrics/registry.h"

namespace internal::metrics {

std::shared_ptr<const Collector> NewProcessCollector();

}  // namespace internal::metrics
