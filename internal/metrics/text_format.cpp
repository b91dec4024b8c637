/*
 * Writes gathered families as the Prometheus text exposition, appending everything to a single
 * string. GatherText takes the families from the registry, WriteText goes through them, and
 * WriteTextFamily writes the header lines and then the samples. Nothing is sorted here, so the
 * output follows the order of the input. The first error ends the writing and is returned in place
 * of the text.
 */
#include "internal/metrics/text_format.h"

#include "base/format.h"

namespace internal::metrics {

namespace {

// Label values stand between quotes, so a quote inside them needs a backslash; help text is
// unquoted and passes false to keep its quotes.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void AppendValue(std::string& out, double v) { base::AppendFloat(out, v, 'g', -1); }

void AppendLabels(std::string& out, const std::vector<LabelPair>& labels, const char* extra_name,
                  double extra_value) {
  // A sample without labels gets no braces at all, as in "aa_level 1".
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  if (extra_name != nullptr) {
    // The extra label follows the sample's own and is not sorted among them, giving
    // {m="GET",le="0.1"}. The comma is needed only if a label came before.
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    AppendValue(out, extra_value);
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, double value,
                  const char* extra_name = nullptr, double extra_value = 0) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

base::Error WriteTextFamily(std::string& out, const MetricFamily& family) {
  // Both checks run before anything is appended, so a refused family leaves the output as it was.
  if (!IsValidMetricName(family.name)) {
    return base::Errorf("%q is not a valid metric name", family.name);
  }
  if (family.metrics.empty()) return base::Errorf("MetricFamily has no metrics: %s", family.name);
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += MetricTypeText(family.type);
  out += '\n';
  for (const Metric& m : family.metrics) {
    if (family.type != MetricType::kHistogram) {
      AppendSample(out, family.name, "", m.labels, m.value);
      continue;
    }
    // The counts are already cumulative in the Metric, so they are written as they stand.
    for (const Bucket& b : m.buckets) {
      AppendSample(out, family.name, "_bucket", m.labels, static_cast<double>(b.cumulative_count),
                   "le", b.upper_bound);
    }
    // The list of buckets leaves +Inf implied, so it is written from the total count and equals
    // the _count line.
    AppendSample(out, family.name, "_bucket", m.labels, static_cast<double>(m.count), "le",
                 std::numeric_limits<double>::infinity());
    AppendSample(out, family.name, "_sum", m.labels, m.sum);
    AppendSample(out, family.name, "_count", m.labels, static_cast<double>(m.count));
  }
  return {};
}

base::Result<std::string> WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (base::Error err = WriteTextFamily(out, f)) return err;
  }
  return out;
}

base::Result<std::string> GatherText(const Registry& registry) {
  auto families = registry.Gather();
  if (!families.ok()) return families.error();
  return WriteText(*families);
}

}  // namespace internal::metrics
