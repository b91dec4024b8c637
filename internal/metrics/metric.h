// Counters, gauges and histograms, unlabelled or with labels. Updates are atomic and take no
// lock; finding the series of a label set takes a shared lock on one of several shards, so
// concurrent requests rarely meet.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/metrics/registry.h"

namespace internal::metrics {

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;

  std::string FQName() const { return BuildFQName(Namespace, Subsystem, Name); }
};

struct HistogramOpts : Opts {
  std::vector<double> Buckets;  // upper bounds, increasing; +Inf is implied
};

// The default buckets of latency histograms, in seconds.
const std::vector<double>& DefBuckets();
// count bounds: start, start*factor, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class CounterValue {
 public:
  void Inc() { Add(1); }
  // Counters only go up; a negative delta is a programming error.
  void Add(double delta);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class GaugeValue {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Sub(double delta) { Add(-delta); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class HistogramValue {
 public:
  explicit HistogramValue(const std::vector<double>* bounds);
  void Observe(double v);
  // Cumulative buckets; the count is the +Inf bucket, so the two always agree.
  void Snapshot(Metric& out) const;

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, plus +Inf
  std::atomic<double> sum_{0};
};

class Counter : public Collector, public CounterValue {
 public:
  explicit Counter(Opts opts) : opts_(std::move(opts)), name_(opts_.FQName()) {}
  std::vector<std::string> Describe() const override { return {name_}; }
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::string name_;
};

class Gauge : public Collector, public GaugeValue {
 public:
  explicit Gauge(Opts opts) : opts_(std::move(opts)), name_(opts_.FQName()) {}
  std::vector<std::string> Describe() const override { return {name_}; }
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  Opts opts_;
  std::string name_;
};

// The series of a labelled family, one per label-value combination, created on first use and
// kept for the life of the process.
template <class Child>
class LabelledSeries {
 public:
  LabelledSeries(size_t label_count) : label_count_(label_count) {}

  template <class Make>
  Child& Get(std::span<const std::string_view> values, Make make);
  template <class Fn>
  void ForEach(Fn fn) const;
  size_t label_count() const { return label_count_; }

 private:
  struct Key {
    std::vector<std::string> values;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::span<const std::string_view> v) const;
    size_t operator()(const std::vector<std::string>& v) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const {
      return (*this)(b, a);
    }
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
      return a == b;
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::vector<std::string>, std::unique_ptr<Child>, Hash, Eq> series;
  };
  static constexpr size_t kShards = 16;

  size_t label_count_;
  std::array<Shard, kShards> shards_;
};

// What the labelled families share: their options, full name, label names and series.
template <class Child, class Options = Opts>
class MetricVec : public Collector {
 public:
  // Invalid label names are a programming error.
  MetricVec(Options opts, std::vector<std::string> label_names);
  std::vector<std::string> Describe() const override { return {name_}; }

 protected:
  // The family with one metric per series, its labels set and the rest by fill(metric, child).
  template <class Fill>
  MetricFamily Family(MetricType type, Fill fill) const;

  Options opts_;
  std::string name_;
  std::vector<std::string> label_names_;
  LabelledSeries<Child> series_;
};

class CounterVec : public MetricVec<CounterValue> {
 public:
  using MetricVec::MetricVec;
  // Values in the order of the label names; a wrong count is a programming error.
  CounterValue& WithLabelValues(std::initializer_list<std::string_view> values);
  CounterValue& WithLabelValues(std::span<const std::string_view> values);
  base::Error Collect(std::vector<MetricFamily>& out) const override;
};

class GaugeVec : public MetricVec<GaugeValue> {
 public:
  using MetricVec::MetricVec;
  GaugeValue& WithLabelValues(std::initializer_list<std::string_view> values);
  base::Error Collect(std::vector<MetricFamily>& out) const override;
};

class HistogramVec : public MetricVec<HistogramValue, HistogramOpts> {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);
  HistogramValue& WithLabelValues(std::initializer_list<std::string_view> values);
  base::Error Collect(std::vector<MetricFamily>& out) const override;
};

}  // namespace internal::metrics
