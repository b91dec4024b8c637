#include "backend/instancemgmt/instance_metrics.h"

namespace backend::instancemgmt {

const InstanceMetrics& DefaultInstanceMetrics() {
  static const InstanceMetrics metrics = [] {
    InstanceMetrics m{
        std::make_shared<internal::metrics::Gauge>(internal::metrics::Opts{
            "plugins", "", "active_instances", "The number of active plugin instances"}),
        std::make_shared<internal::metrics::Counter>(
            internal::metrics::Opts{"plugins", "", "datasource_instances_total",
                                    "The total number of data source instances created"}),
    };
    internal::metrics::DefaultRegistry().MustRegister(m.ActiveInstances);
    internal::metrics::DefaultRegistry().MustRegister(m.CreatedInstances);
    return m;
  }();
  return metrics;
}

// Registered before serving starts, so that the first collection already shows both.
[[maybe_unused]] const InstanceMetrics& kRegisteredAtStart = DefaultInstanceMetrics();

}  // namespace backend::instancemgmt
