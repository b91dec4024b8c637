/*
 * Keeps the registered collectors and merges what they report into one checked and sorted list of
 * families. Register reserves the names a collector describes; Gather asks each collector for its
 * current state, joins families of the same name, then orders labels and samples and refuses
 * conflicts. The mutex covers the collector list and the name set, not the collecting itself. The
 * process-wide registry and its outgoing metrics live in one object that is built on first use.
 */
#include "internal/metrics/registry.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "internal/metrics/outgoing_http_metrics.h"
#include "internal/metrics/process_collector.h"

namespace internal::metrics {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Values are compared by position, so the labels must already be sorted by name. The comparison is
// textual: "10" sorts before "9".
bool LabelValuesLess(const Metric& a, const Metric& b) {
  size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

}  // namespace

std::string_view MetricTypeText(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  // A colon may appear in a metric name, even first, but not in a label name.
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  // Prometheus reserves label names with two leading underscores for internal use.
  if (name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsNameStart(c) || IsDigit(c); });
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    // Skipping empty parts avoids doubled underscores: "zz", "" and "requests_total" give
    // "zz_requests_total".
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

base::Error Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return base::NewError("collector cannot be nil");
  std::vector<std::string> names = collector->Describe();
  std::lock_guard lock(mu_);
  // Every name is checked before the first is inserted, so a refused collector leaves the registry
  // unchanged.
  for (const auto& n : names) {
    if (!IsValidMetricName(n)) return base::Errorf("%q is not a valid metric name", n);
    if (names_.count(n) > 0) {
      return base::Errorf("duplicate metrics collector registration attempted: %s", n);
    }
  }
  for (auto& n : names) names_.insert(std::move(n));
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> collector) {
  if (base::Error err = Register(std::move(collector))) base::ThrowPanic(err.Message());
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers keeps the collectors alive and lets Register proceed while a slow
    // collection runs.
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) {
    if (base::Error err = c->Collect(collected)) return err;
  }

  std::map<std::string, MetricFamily> by_name;
  for (auto& fam : collected) {
    if (fam.metrics.empty()) continue;
    // The first family seen under a name fixes its help and type; later ones with that name must
    // agree and only add their samples.
    auto [it, fresh] = by_name.try_emplace(fam.name);
    MetricFamily& dst = it->second;
    if (fresh) {
      dst.name = fam.name;
      dst.help = fam.help;
      dst.type = fam.type;
    } else if (dst.help != fam.help || dst.type != fam.type) {
      return base::Errorf("collected metric %s has help %q and type %s, but should have %q and %s",
                          fam.name, fam.help, MetricTypeText(fam.type), dst.help,
                          MetricTypeText(dst.type));
    }
    for (auto& m : fam.metrics) dst.metrics.push_back(std::move(m));
  }

  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, fam] : by_name) {
    for (auto& m : fam.metrics) {
      std::sort(m.labels.begin(), m.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      for (const auto& l : m.labels) {
        if (!IsValidLabelName(l.name)) {
          return base::Errorf("collected metric %s has invalid label name %q", name, l.name);
        }
      }
    }
    std::stable_sort(fam.metrics.begin(), fam.metrics.end(), LabelValuesLess);
    // When the samples of a family share their label names, sorting has put equal label sets side
    // by side, so comparing neighbours is enough.
    for (size_t i = 1; i < fam.metrics.size(); ++i) {
      if (fam.metrics[i].labels == fam.metrics[i - 1].labels) {
        return base::Errorf("collected metric %s was collected before with the same label values",
                            name);
      }
    }
    out.push_back(std::move(fam));
  }
  return out;
}

namespace {

// Both members are complete before the constructor body registers anything. Nothing called from
// here may reach Default(), since re-entering a static's initialisation is undefined behaviour.
struct DefaultState {
  Registry registry;
  OutgoingHTTPMetrics outgoing = OutgoingHTTPMetrics::New();

  DefaultState() {
    registry.MustRegister(NewProcessCollector());
    outgoing.RegisterWith(registry);
  }
};

// Never destroyed: request tasks may still record while the process exits.
DefaultState& Default() {
  static DefaultState* state = new DefaultState();
  return *state;
}

}  // namespace

Registry& DefaultRegistry() { return Default().registry; }

// Either accessor builds the whole state, so metrics recorded before the first use of
// DefaultRegistry() are still registered there.
const OutgoingHTTPMetrics& DefaultOutgoingHTTPMetrics() { return Default().outgoing; }

}  // namespace internal::metrics
