// The Prometheus text exposition format, version 0.0.4: what the host reads from the answer
// of a metrics collection.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/metrics/registry.h"

namespace internal::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family: its HELP and TYPE lines, then one line per sample (histograms as
// cumulative buckets, sum and count). Fails on a name the format cannot carry.
base::Error WriteTextFamily(std::string& out, const MetricFamily& family);
// Every family, one after the other.
base::Result<std::string> WriteText(const std::vector<MetricFamily>& families);

// Gathers the registry and writes it.
base::Result<std::string> GatherText(const Registry& registry);

}  // namespace internal::metrics
