// The process-wide metrics of data-source instances: how many are active, how many were made.
#pragma once

#include <memory>

#include "internal/metrics/metric.h"

namespace backend::instancemgmt {

struct InstanceMetrics {
  std::shared_ptr<internal::metrics::Gauge> ActiveInstances;
  std::shared_ptr<internal::metrics::Counter> CreatedInstances;
};

// Registered with the process-wide registry on first use.
const InstanceMetrics& DefaultInstanceMetrics();

}  // namespace backend::instancemgmt
