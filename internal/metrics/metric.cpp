/*
 * Implements the metric values, the sharded map from label values to series, and the collectors
 * that turn both into metric families. An update through WithLabelValues goes to
 * LabelledSeries::Get, which finds or creates the child, and the caller then changes that child's
 * atomics without a lock. Collect runs the other way: Family walks the shards with ForEach, copies
 * each child into a Metric and appends the family to the caller's list. Values may change during a
 * collection, so a family is not a snapshot of a single instant.
 */
#include "internal/metrics/metric.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "base/format.h"

namespace internal::metrics {

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  return buckets;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  // A negative count is clamped before the cast, which would otherwise turn it into a huge size.
  // The loop then adds nothing and the result is empty. With start 1, factor 2 and count 4 the
  // bounds are 1, 2, 4, 8.
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

void CounterValue::Add(double delta) {
  if (delta < 0) base::ThrowPanic("counter cannot decrease in value");
  // Relaxed order is enough: the addition itself is atomic, and no other data is published through
  // this value.
  v_.fetch_add(delta, std::memory_order_relaxed);
}

// Keeps the pointer and not a copy of the bounds, so the vector must outlive this object and keep
// its size. The extra slot at index size() counts values above the last bound.
HistogramValue::HistogramValue(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramValue::Observe(double v) {
  // Upper bounds are inclusive: an observation equal to a bound falls into that bucket.
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  // Each observation raises one slot; Snapshot does the accumulating. With the default bounds,
  // 0.03 and 0.05 both land in slot 3 (bound 0.05), and 12 lands in slot 11, the +Inf slot.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // Added separately from the slot, so a concurrent Snapshot may see the count of an observation
  // without its sum.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void HistogramValue::Snapshot(Metric& out) const {
  out.buckets.clear();
  out.buckets.reserve(bounds_->size());
  // Turns per-slot counts into running totals. With bounds 1 and 5 and observations 0.5, 3 and 9,
  // the slots hold 1, 1, 1, the buckets become 1 and 2, and the count is 3.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_->size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets.push_back(Bucket{(*bounds_)[i], cumulative});
  }
  cumulative += counts_[bounds_->size()].load(std::memory_order_relaxed);
  out.count = cumulative;
  out.sum = sum_.load(std::memory_order_relaxed);
}

base::Error Counter::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily fam{name_, opts_.Help, MetricType::kCounter, {}};
  fam.metrics.push_back(Metric{{}, Value(), {}, 0, 0});
  out.push_back(std::move(fam));
  return {};
}

base::Error Gauge::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily fam{name_, opts_.Help, MetricType::kGauge, {}};
  fam.metrics.push_back(Metric{{}, Value(), {}, 0, 0});
  out.push_back(std::move(fam));
  return {};
}

template <class Child>
size_t LabelledSeries<Child>::Hash::operator()(std::span<const std::string_view> v) const {
  // Must give the same result as the overload for stored keys, or lookups by view would miss
  // existing series. Multiplying before each step makes the order of the values matter.
  size_t h = 0;
  for (auto s : v) h = h * 1000003u ^ std::hash<std::string_view>()(s);
  return h;
}

template <class Child>
size_t LabelledSeries<Child>::Hash::operator()(const std::vector<std::string>& v) const {
  size_t h = 0;
  for (const auto& s : v) h = h * 1000003u ^ std::hash<std::string_view>()(s);
  return h;
}

template <class Child>
bool LabelledSeries<Child>::Eq::operator()(std::span<const std::string_view> a,
                                           const std::vector<std::string>& b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class Child>
template <class Make>
Child& LabelledSeries<Child>::Get(std::span<const std::string_view> values, Make make) {
  // Checked before any lookup, so each stored key has exactly label_count_ values; Pairs relies on
  // this when it indexes them by label name.
  if (values.size() != label_count_) {
    base::ThrowPanic(
        base::Format("inconsistent label cardinality: expected %d label values but got %d",
                     label_count_, values.size()));
  }
  size_t h = Hash()(values);
  Shard& shard = shards_[h % kShards];
  {
    // The usual case, an existing series, needs just the shared lock. The reference outlives the
    // lock because the child sits on the heap behind a unique_ptr and no series is erased, even if
    // the map rehashes.
    std::shared_lock lock(shard.mu);
    auto it = shard.series.find(values);
    if (it != shard.series.end()) return *it->second;
  }
  std::unique_lock lock(shard.mu);
  // Another thread may have added the series between the release of the shared lock and this
  // exclusive one, so look again before creating it.
  auto it = shard.series.find(values);
  if (it != shard.series.end()) return *it->second;
  // The views belong to the caller and may end with the call, so the stored key owns copies of the
  // strings.
  std::vector<std::string> key(values.begin(), values.end());
  auto [inserted, ok] = shard.series.emplace(std::move(key), make());
  return *inserted->second;
}

template <class Child>
template <class Fn>
void LabelledSeries<Child>::ForEach(Fn fn) const {
  for (const Shard& shard : shards_) {
    // Locks one shard at a time and holds it while fn runs, so fn must not call Get on the same
    // series: creating an entry there would wait for this very lock. The order of visits is
    // unspecified.
    std::shared_lock lock(shard.mu);
    for (const auto& [values, child] : shard.series) fn(values, *child);
  }
}

namespace {

std::vector<LabelPair> Pairs(const std::vector<std::string>& names,
                             const std::vector<std::string>& values) {
  std::vector<LabelPair> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.push_back(LabelPair{names[i], values[i]});
  return out;
}

void CheckLabelNames(const std::string& metric, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!IsValidLabelName(n)) {
      base::ThrowPanic(base::Format("metric %s: %q is not a valid label name", metric, n));
    }
  }
}

}  // namespace

// The members are initialised in their declared order, which the list depends on: name_ reads
// opts_, and series_ takes its size from the label_names_ member after the argument was moved
// from.
template <class Child, class Options>
MetricVec<Child, Options>::MetricVec(Options opts, std::vector<std::string> label_names)
    : opts_(std::move(opts)),
      name_(opts_.FQName()),
      label_names_(std::move(label_names)),
      series_(label_names_.size()) {
  CheckLabelNames(name_, label_names_);
}

template <class Child, class Options>
template <class Fill>
MetricFamily MetricVec<Child, Options>::Family(MetricType type, Fill fill) const {
  MetricFamily fam{name_, opts_.Help, type, {}};
  series_.ForEach([&](const std::vector<std::string>& values, const Child& child) {
    Metric m;
    m.labels = Pairs(label_names_, values);
    fill(m, child);
    fam.metrics.push_back(std::move(m));
  });
  return fam;
}

CounterValue& CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
}

CounterValue& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.Get(values, [] { return std::make_unique<CounterValue>(); });
}

base::Error CounterVec::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      Family(MetricType::kCounter, [](Metric& m, const CounterValue& c) { m.value = c.Value(); }));
  return {};
}

GaugeValue& GaugeVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return series_.Get(std::span<const std::string_view>(values.begin(), values.size()),
                     [] { return std::make_unique<GaugeValue>(); });
}

base::Error GaugeVec::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      Family(MetricType::kGauge, [](Metric& m, const GaugeValue& g) { m.value = g.Value(); }));
  return {};
}

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : MetricVec(std::move(opts), std::move(label_names)) {
  // Bucket changes belong in this constructor. Each series later keeps a pointer to opts_.Buckets
  // and sizes its slots from it, so the list must not change once a series exists.
  if (opts_.Buckets.empty()) opts_.Buckets = DefBuckets();
  // Being sorted still allows equal neighbours, so the second test is needed: {1, 1, 2} passes the
  // first and is rejected by the second.
  if (!std::is_sorted(opts_.Buckets.begin(), opts_.Buckets.end()) ||
      std::adjacent_find(opts_.Buckets.begin(), opts_.Buckets.end()) != opts_.Buckets.end()) {
    base::ThrowPanic(base::Format("histogram %s: buckets must be strictly increasing", name_));
  }
  // The +Inf bucket is always written; a bound of +Inf in the list would repeat it.
  if (std::isinf(opts_.Buckets.back())) opts_.Buckets.pop_back();
}

HistogramValue& HistogramVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return series_.Get(std::span<const std::string_view>(values.begin(), values.size()),
                     [this] { return std::make_unique<HistogramValue>(&opts_.Buckets); });
}

base::Error HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      Family(MetricType::kHistogram, [](Metric& m, const HistogramValue& h) { h.Snapshot(m); }));
  return {};
}

// The templates are defined in this source file, so other sources can link against their
// constructors and methods just for the types instantiated here; a new child type needs its own
// lines. Get, ForEach and Family are member templates, which these lines do not instantiate, so
// they are used from within this file.
template class LabelledSeries<CounterValue>;
template class LabelledSeries<GaugeValue>;
template class LabelledSeries<HistogramValue>;
template class MetricVec<CounterValue>;
template class MetricVec<GaugeValue>;
template class MetricVec<HistogramValue, HistogramOpts>;

}  // namespace internal::metrics
