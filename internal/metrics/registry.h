// The metric registry: collectors register once, and gathering turns everything they hold into
// metric families, sorted for the text exposition. One process-wide registry serves the host's
// metrics collection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace internal::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };
// The type's name as the text exposition writes it: "counter", "gauge", "histogram", "untyped".
std::string_view MetricTypeText(MetricType t);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One sample (a counter or gauge value) or one histogram of a family.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  std::vector<Bucket> buckets;  // histograms: increasing bounds, +Inf implied
  double sum = 0;
  uint64_t count = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces; used to refuse double registration.
  virtual std::vector<std::string> Describe() const = 0;
  // Appends the current state. Families without a sample may be left out or left empty.
  virtual base::Error Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails when a family name is already registered or is not a valid metric name.
  base::Error Register(std::shared_ptr<const Collector> collector);
  // Registration that cannot fail in a correct program: a duplicate is a programming error.
  void MustRegister(std::shared_ptr<const Collector> collector);

  // Every family with at least one sample, in ascending name order, samples in ascending order
  // of their label values, labels of a sample sorted by name.
  base::Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string, std::less<>> names_;
};

// The process-wide registry, holding the standard process metrics from the start.
Registry& DefaultRegistry();

// Joins the non-empty parts with underscores: ("orvane", "plugin", "request_total").
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace internal::metrics
