/*
 * Checks the metrics code mostly from the outside: every test but the last builds its own
 * Registry, and the collectors it registers there are judged by the gathered families, by their
 * text or by the errors and panics they raise. The Text helper carries a registry through
 * GatherText to a string. The last test uses the process-wide registry, which keeps whatever is
 * recorded in it for the rest of the process, so its first promtool run must come before the
 * recording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "internal/metrics/metric.h"
#include "internal/metrics/outgoing_http_metrics.h"
#include "internal/metrics/process_collector.h"
#include "internal/metrics/promtool_for_test.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text_format.h"

namespace internal::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A failed gather marks the test as failed and yields an empty string, so the caller's own
// comparisons still run instead of reading a missing value.
std::string Text(const Registry& r) {
  auto text = GatherText(r);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

TEST(TextFormatTest, FamiliesSortedSamplesSortedAndEscaped) {
  Registry r;
  auto requests = std::make_shared<CounterVec>(
      Opts{"zz", "", "requests_total", "Help with \\ backslash and\nnewline \"quotes\""},
      std::vector<std::string>{"path", "code"});
  auto gauge = std::make_shared<Gauge>(Opts{"aa", "", "level", "A level"});
  // Registering zz before aa, and recording codes 200, 500, 100 in that order, means the expected
  // text matches only if gathering sorts both families and samples.
  r.MustRegister(requests);
  r.MustRegister(gauge);
  requests->WithLabelValues({"b", "200"}).Inc();
  // The value holds a backslash, a quote and a newline. All three are escaped in a label value,
  // whereas the quotes in the help text above stay as they are.
  requests->WithLabelValues({"a\\b\"c\nd", "500"}).Add(2.5);
  requests->WithLabelValues({"b", "100"}).Inc();
  gauge->Set(1234567);

  EXPECT_EQ(Text(r),
            "# HELP aa_level A level\n"
            "# TYPE aa_level gauge\n"
            "aa_level 1.234567e+06\n"
            "# HELP zz_requests_total Help with \\\\ backslash and\\nnewline \"quotes\"\n"
            "# TYPE zz_requests_total counter\n"
            // Labels within a sample by name, samples by value in label-name order.
            "zz_requests_total{code=\"100\",path=\"b\"} 1\n"
            "zz_requests_total{code=\"200\",path=\"b\"} 1\n"
            "zz_requests_total{code=\"500\",path=\"a\\\\b\\\"c\\nd\"} 2.5\n");
}

TEST(TextFormatTest, HistogramBucketsAreCumulative) {
  Registry r;
  auto h = std::make_shared<HistogramVec>(
      HistogramOpts{{"aa", "", "latency_seconds", "Latency"}, {0.1, 1, 2.5e6}},
      std::vector<std::string>{"m"});
  r.MustRegister(h);
  // 0.05 fits under 0.1, 0.5 under 1 and 5 under 2.5e6, so the running counts are 1, 2 and 3. The
  // +Inf bucket repeats 3, and the sum is 0.05 + 0.5 + 5 = 5.55.
  for (double v : {0.05, 0.5, 5.0}) h->WithLabelValues({"GET"}).Observe(v);
  // An observation on a bound falls into that bucket.
  EXPECT_EQ(Text(r),
            "# HELP aa_latency_seconds Latency\n"
            "# TYPE aa_latency_seconds histogram\n"
            "aa_latency_seconds_bucket{m=\"GET\",le=\"0.1\"} 1\n"
            "aa_latency_seconds_bucket{m=\"GET\",le=\"1\"} 2\n"
            "aa_latency_seconds_bucket{m=\"GET\",le=\"2.5e+06\"} 3\n"
            "aa_latency_seconds_bucket{m=\"GET\",le=\"+Inf\"} 3\n"
            "aa_latency_seconds_sum{m=\"GET\"} 5.55\n"
            "aa_latency_seconds_count{m=\"GET\"} 3\n");
  // The observed 1 equals the second bound, so a count of 1 at le="1" shows that upper bounds are
  // inclusive.
  h->WithLabelValues({"PUT"}).Observe(1);
  EXPECT_THAT(Text(r), HasSubstr("aa_latency_seconds_bucket{m=\"PUT\",le=\"1\"} 1\n"));
}

TEST(RegistryTest, RefusesDuplicatesAndInvalidNames) {
  Registry r;
  r.MustRegister(std::make_shared<Counter>(Opts{"a", "", "x_total", "h"}));
  // This is a separate object with the same options, so the clash comes from the family name and
  // not from the collector's identity.
  auto err = r.Register(std::make_shared<Counter>(Opts{"a", "", "x_total", "h"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("duplicate"));
  EXPECT_THROW(r.MustRegister(std::make_shared<Gauge>(Opts{"a", "", "x_total", "h"})), base::Panic);
  // An error converts to true, so this expects a refusal: a metric name cannot start with a digit.
  EXPECT_TRUE(r.Register(std::make_shared<Counter>(Opts{"", "", "9bad", "h"})));
  // The label name is refused by the constructor itself, before a registry is involved.
  EXPECT_THROW(CounterVec(Opts{"", "", "ok", "h"}, {"bad-label"}), base::Panic);
  // One label name is declared but two values are given, and the mismatch panics.
  EXPECT_THROW(std::make_shared<CounterVec>(Opts{"", "", "y", "h"}, std::vector<std::string>{"l"})
                   ->WithLabelValues({"a", "b"}),
               base::Panic);
  EXPECT_THROW(Counter(Opts{"", "", "z", "h"}).Add(-1), base::Panic);
}

TEST(RegistryTest, LabelledFamiliesWithoutSeriesAreAbsent) {
  Registry r;
  // All the families are registered but nothing is recorded, so Gather drops them as empty and
  // returns an empty list without an error.
  OutgoingHTTPMetrics::New().RegisterWith(r);
  auto families = r.Gather();
  ASSERT_TRUE(families.ok());
  EXPECT_TRUE(families->empty());
}

TEST(RegistryTest, ConcurrentUpdatesAreNotLost) {
  Registry r;
  auto c =
      std::make_shared<CounterVec>(Opts{"", "", "c_total", "h"}, std::vector<std::string>{"k"});
  auto h = std::make_shared<HistogramVec>(HistogramOpts{{"", "", "h_seconds", "h"}, {}},
                                          std::vector<std::string>{"k"});
  r.MustRegister(c);
  r.MustRegister(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Only four keys are shared by eight threads, so the threads contend for the same series,
        // and also race to create them in the first rounds.
        std::string key = std::to_string(i % 4);
        c->WithLabelValues({key}).Inc();
        h->WithLabelValues({key}).Observe(0.001 * t);
        // Gathering while other threads record puts collection and updates in competition; the
        // result itself is not needed.
        if (i % 1000 == 0) (void)r.Gather();
      }
    });
  }
  // The totals are exact only once every thread has ended: 8 threads of 10000 rounds make 80000
  // updates.
  for (auto& t : threads) t.join();
  double total = 0;
  for (const char* k : {"0", "1", "2", "3"}) total += c->WithLabelValues({k}).Value();
  EXPECT_EQ(total, 80000);
  auto families = r.Gather();
  ASSERT_TRUE(families.ok());
  uint64_t count = 0;
  for (const auto& f : *families) {
    if (f.name == "h_seconds") {
      for (const auto& m : f.metrics) count += m.count;
    }
  }
  EXPECT_EQ(count, 80000u);
}

TEST(ProcessCollectorTest, StandardProcessMetrics) {
  Registry r;
  r.MustRegister(NewProcessCollector());
  std::string text = Text(r);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds"}) {
    // The leading newline and trailing space pin the name to a sample line. In the HELP and TYPE
    // lines a space precedes the name, so they cannot match.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name + " ")) << name;
  }
  auto families = r.Gather();
  ASSERT_TRUE(families.ok());
  for (const auto& f : *families) {
    if (f.name == "process_resident_memory_bytes") {
      // A 10 MiB process spans only 2560 pages of 4 KiB, so a page count left unconverted would
      // fall below this floor.
      EXPECT_GT(f.metrics[0].value, 1e5);
    }
    if (f.name == "process_open_fds") {
      EXPECT_GE(f.metrics[0].value, 3);
    }
    if (f.name == "process_start_time_seconds") {
      double now = static_cast<double>(time(nullptr));
      // Boot time is read in whole seconds and the start in clock ticks, so the computed start may
      // be slightly off; one second of slack allows for that.
      EXPECT_LE(f.metrics[0].value, now + 1);
      EXPECT_GT(f.metrics[0].value, now - 3600);
    }
  }
}

TEST(DefaultRegistryTest, PassesPromtool) {
  auto& r = DefaultRegistry();
  auto before = Promtool(Text(r));
  EXPECT_EQ(before.first, 0) << before.second;
  DefaultOutgoingHTTPMetrics()
      .RequestTotal->WithLabelValues({"t", "200", "GET", "false", "e"})
      .Inc();
  DefaultOutgoingHTTPMetrics().ResponseSizeBytes->WithLabelValues({"t", "false", "e"}).Observe(300);
  std::string text = Text(r);
  EXPECT_THAT(text, HasSubstr("plugins_datasource_request_total{code=\"200\""));
  // The last of 27 bounds that double from 128 is 128 * 2^26 = 8589934592.
  EXPECT_THAT(text, HasSubstr("le=\"8.589934592e+09\""));
  // Recording into two families must not bring out the others: this gauge is registered but has no
  // series.
  EXPECT_THAT(text, Not(HasSubstr("plugins_datasource_request_in_flight")));
  auto after = Promtool(text);
  EXPECT_EQ(after.first, 0) << after.second;
}

}  // namespace
}  // namespace internal::metrics
