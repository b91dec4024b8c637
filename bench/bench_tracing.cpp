// The cost of tracing on the query road: the real plugin executable, started the way the host
// starts it, answers QueryData for a loopback Cube stub (100 rows), in three modes side by side:
// tracing off, on with sampling 0 (const 0: spans are started but not recorded) and on with
// sampling 1 (every call recorded and exported to a loopback OTLP collector in this process).
// Each caller span is sent as a traceparent, as the host does. The modes run in interleaved
// rounds, each round starting with another mode, so that the machine's load falls on all of them
// alike; per mode it reports the median and 90th percentile of one call, the plugin process's
// CPU time per call (steadier on a busy machine), and the cost of tracing against "off"; a
// second process without tracing shows how far two processes of one mode differ (the noise
// floor). In this process it then measures the spans of one query alone and their export over
// OTLP/gRPC.
//
//   bench_tracing [--calls N] [--rounds N] [--rows N]
#include <grpcpp/client_context.h>
#include <grpcpp/server_builder.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/tracing/batch_span_processor.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sdk_tracer_provider.h"
#include "bench/cube_load_body.h"
#include "bench/cube_stub.h"
#include "bench/process_cpu.h"
#include "genproto/otlp/trace_service.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "internal/tracerprovider/profiling_tracer_provider.h"
#include "tools/testhost/dev_query.h"
#include "tools/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace collector = opentelemetry::proto::collector::trace::v1;

// Counts the spans it receives.
class CountingCollector final : public collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
    }
    ++exports;
    return grpc::Status::OK;
  }
  std::atomic<int64_t> spans{0};
  std::atomic<int64_t> exports{0};
};

struct Mode {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  // The caller's sampling decision, as its traceparent tells it.
  bool caller_sampled;
  std::unique_ptr<tools::testhost::Plugin> plugin = nullptr;
  std::unique_ptr<pluginv2::Data::Stub> data = nullptr;
  std::vector<double> micros = {};
  // The plugin process's CPU time over the measured rounds, export thread included.
  double cpu_seconds = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool Call(Mode& m, const pluginv2::QueryDataRequest& req, uint64_t n) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  char traceparent[64];
  std::snprintf(traceparent, sizeof traceparent, "00-%016llx%016llx-%016llx-%s",
                0x4bf92f3577b34da6ull, static_cast<unsigned long long>(n + 1),
                static_cast<unsigned long long>(n + 1), m.caller_sampled ? "01" : "00");
  ctx.AddMetadata("traceparent", traceparent);
  pluginv2::QueryDataResponse resp;
  auto start = Clock::now();
  grpc::Status status = m.data->QueryData(&ctx, req, &resp);
  auto took = Clock::now() - start;
  if (!status.ok() || !resp.responses().at("A").error().empty()) {
    std::fprintf(stderr, "%s: call failed: %s %s\n", m.name, status.error_message().c_str(),
                 status.ok() ? resp.responses().at("A").error().c_str() : "");
    return false;
  }
  m.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  return true;
}

namespace tr = backend::tracing;

// Counts what it is given and sends nothing.
class DiscardingExporter final : public tr::SpanExporter {
 public:
  base::Error ExportSpans(const base::Context&, std::vector<tr::SpanData>& spans) override {
    exported += static_cast<int64_t>(spans.size());
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::atomic<int64_t> exported{0};
};

// The spans of one query in this process, as the plugin makes them: the server span under the
// caller's, the request's span, the load, one exchange with its header injection, the frame.
// Returns nanoseconds per query; the batch processor exports on its own thread meanwhile.
double SpansOfAQuery(tr::TracerProvider& provider, bool caller_sampled, int n) {
  auto tracer = provider.GetTracer("orvane-cube-datasource", "");
  tr::MapCarrier caller(std::map<std::string, std::string>{
      {"traceparent", std::string("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-") +
                          (caller_sampled ? "01" : "00")}});
  auto propagator = tr::TraceContextPropagator();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    base::Context remote = propagator->Extract(base::Context::Background(), caller);
    tr::StartedSpan server = tracer->Start(
        remote, "pluginv2.Data/QueryData",
        {tr::SpanKind::kServer,
         {{"rpc.system", "grpc"}, {"rpc.service", "pluginv2.Data"}, {"rpc.method", "QueryData"}}});
    tr::StartedSpan request = tracer->Start(
        server.ctx, "sdk.queryData",
        {tr::SpanKind::kInternal, {{"plugin_id", "orvane-cube-datasource"}, {"org_id", 1}}});
    request.span->SetAttribute({"datasource_name", "Cube"});
    request.span->SetAttribute({"datasource_uid", "cube"});
    tr::StartedSpan load = tracer->Start(request.ctx, "cube.load");
    tr::StartedSpan exchange = tracer->Start(
        load.ctx, "GET /cubejs-api/v1/load",
        {tr::SpanKind::kClient,
         {{"http.request.method", "GET"},
          {"url.full", "http://127.0.0.1:4000/cubejs-api/v1/load?query=%7B%22measures%22%7D"},
          {"server.address", "127.0.0.1"},
          {"server.port", 4000}}});
    tr::MapCarrier headers;
    propagator->Inject(exchange.ctx, headers);
    exchange.span->SetAttribute({"http.response.status_code", 200});
    exchange.span->End();
    load.span->End();
    tr::StartedSpan frame = tracer->Start(request.ctx, "cube.frame");
    frame.span->SetAttribute({"rows", int64_t{100}});
    frame.span->End();
    request.span->SetAttribute({"request_status", "ok"});
    request.span->SetAttribute({"status_source", "plugin"});
    request.span->End();
    server.span->SetAttribute({"rpc.grpc.status_code", int64_t{0}});
    server.span->End();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

void InProcessCost() {
  constexpr int kQueries = 200000;
  tr::NoopTracerProvider noop;
  auto recording = [](std::shared_ptr<DiscardingExporter>* out) {
    auto exporter = std::make_shared<DiscardingExporter>();
    *out = exporter;
    struct Shared final : tr::SpanExporter {
      explicit Shared(std::shared_ptr<DiscardingExporter> e) : e(std::move(e)) {}
      base::Error ExportSpans(const base::Context& c, std::vector<tr::SpanData>& s) override {
        return e->ExportSpans(c, s);
      }
      base::Error Shutdown(const base::Context& c) override { return e->Shutdown(c); }
      std::shared_ptr<DiscardingExporter> e;
    };
    return std::make_shared<internal::tracerprovider::ProfilingTracerProvider>(
        std::make_shared<tr::SdkTracerProvider>(
            tr::ParentBased(tr::NeverSample()),
            std::make_unique<tr::BatchSpanProcessor>(std::make_unique<Shared>(exporter)),
            tr::Resource{{{"service.name", "orvane-cube-datasource"}}}));
  };
  std::shared_ptr<DiscardingExporter> exported;
  auto provider = recording(&exported);
  SpansOfAQuery(*provider, true, 1000);  // warm-up
  double off = SpansOfAQuery(noop, true, kQueries);
  double unsampled = SpansOfAQuery(*provider, false, kQueries);
  double sampled = SpansOfAQuery(*provider, true, kQueries);
  (void)provider->Shutdown(base::Context::Background());
  std::printf("\nthe spans of one query in one process (%d queries, 5 spans each):\n", kQueries);
  std::printf("  tracing off (no-op provider)  %8.0f ns per query\n", off);
  std::printf("  on, caller not sampled        %8.0f ns per query\n", unsampled);
  std::printf(
      "  on, sampled and exported      %8.0f ns per query (%lld spans handed to export, "
      "the batch queue drops what does not fit)\n",
      sampled, static_cast<long long>(exported->exported.load()));
}

// Keeps the ended spans.
class Capture final : public tr::SpanProcessor {
 public:
  void OnEnd(tr::SpanData&& span) override { spans.push_back(std::move(span)); }
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::vector<tr::SpanData> spans;
};

// The export of sampled queries' spans over OTLP/gRPC to the collector, in batches of 500 (100
// queries): process CPU time per query, the collector's decoding in this process included.
void ExportCost(const std::string& address) {
  constexpr int kQueriesPerBatch = 100, kBatches = 100;
  auto capture = std::make_unique<Capture>();
  Capture* captured = capture.get();
  auto provider = std::make_shared<tr::SdkTracerProvider>(
      tr::AlwaysSample(), std::move(capture),
      tr::Resource{{{"service.name", "orvane-cube-datasource"}}});
  SpansOfAQuery(*provider, true, kQueriesPerBatch);
  auto exporter = tr::OTLPExporter::New(address);
  if (!exporter.ok()) return;
  std::vector<tr::SpanData> warm = captured->spans;
  (void)(*exporter)->ExportSpans(base::Context::Background(), warm);
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  double start = cpu();
  for (int i = 0; i < kBatches; ++i) {
    std::vector<tr::SpanData> batch = captured->spans;
    if (base::Error err = (*exporter)->ExportSpans(base::Context::Background(), batch)) {
      std::fprintf(stderr, "export: %s\n", err.Message().c_str());
      return;
    }
  }
  double per_query = (cpu() - start) / (kBatches * kQueriesPerBatch);
  std::printf(
      "  exported over OTLP/gRPC       %8.0f ns of CPU per query (batches of %zu spans; "
      "the loopback collector's decoding included)\n",
      per_query, captured->spans.size());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200, rounds = 10, rows = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
  }

  bench::CubeStub cube;
  if (!cube.Start()) {
    std::fprintf(stderr, "cannot serve the Cube stand-in on loopback\n");
    return 1;
  }
  cube.SetBody(std::make_shared<const std::string>(bench::MakeBody(rows)));

  CountingCollector counting;
  int collector_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &collector_port);
  builder.RegisterService(&counting);
  auto collector_server = builder.BuildAndStart();
  const std::string address = "127.0.0.1:" + std::to_string(collector_port);

  std::vector<Mode> modes;
  // The parent-based sampler follows the caller, so the caller's decision matches the mode's.
  modes.push_back({"off", {}, true});
  // A second process without tracing: how far two processes of the same mode differ on this
  // machine, the noise against which the others read.
  modes.push_back({"off (control)", {}, true});
  modes.push_back({"on, sampling 0",
                   {{"OV_INSTANCE_OTLP_ADDRESS", address},
                    {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                    {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0"}},
                   false});
  modes.push_back({"on, sampling 1",
                   {{"OV_INSTANCE_OTLP_ADDRESS", address},
                    {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                    {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}},
                   true});
  for (Mode& m : modes) {
    auto plugin = tools::testhost::Plugin::Start({.env = m.env});
    if (!plugin.ok()) {
      std::fprintf(stderr, "%s: %s\n", m.name, plugin.error().Message().c_str());
      return 1;
    }
    m.plugin = std::move(plugin).value();
    m.data = pluginv2::Data::NewStub(m.plugin->Channel());
  }

  pluginv2::QueryDataRequest req = tools::testhost::DevQueryRequest(
      cube.BaseURL(), R"({"measures":["orders.count","orders.totalAmount","orders.avgAmount"],)"
                      R"("dimensions":["orders.status"],"timeDimensions":[{"dimension":)"
                      R"("orders.createdAt","granularity":"day"}]})");

  uint64_t n = 0;
  for (Mode& m : modes) {
    for (int i = 0; i < 50; ++i) {
      if (!Call(m, req, n++)) return 1;
    }
    m.micros.clear();
    m.cpu_seconds = -bench::CpuSeconds(m.plugin->process().pid());
  }
  // Each round starts with another mode, so that no mode always follows the same one.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < modes.size(); ++k) {
      Mode& m = modes[(k + static_cast<size_t>(r)) % modes.size()];
      for (int i = 0; i < calls; ++i) {
        if (!Call(m, req, n++)) return 1;
      }
    }
  }
  for (Mode& m : modes) m.cpu_seconds += bench::CpuSeconds(m.plugin->process().pid());
  for (Mode& m : modes) {
    (void)m.plugin->Shutdown();
    m.plugin->Wait();
  }

  const double off = Percentile(modes[0].micros, 0.5);
  const double measured = static_cast<double>(calls) * rounds;
  const double off_cpu = modes[0].cpu_seconds * 1e6 / measured;
  std::printf("QueryData, %d rows, %d calls per mode in %d interleaved rounds\n", rows,
              calls * rounds, rounds);
  std::printf("%-16s %10s %10s %14s %12s %14s\n", "mode", "median us", "p90 us", "vs off (median)",
              "plugin cpu", "vs off (cpu)");
  for (const Mode& m : modes) {
    double median = Percentile(m.micros, 0.5);
    double cpu = m.cpu_seconds * 1e6 / measured;
    std::printf("%-16s %10.1f %10.1f %+11.1f us %9.1f us %+11.1f us\n", m.name, median,
                Percentile(m.micros, 0.9), median - off, cpu, cpu - off_cpu);
  }
  std::printf("spans received by the collector: %lld in %lld exports (%.2f per sampled call)\n",
              static_cast<long long>(counting.spans.load()),
              static_cast<long long>(counting.exports.load()),
              static_cast<double>(counting.spans.load()) / (calls * rounds + 50));
  InProcessCost();
  ExportCost(address);
  collector_server->Shutdown();
  return 0;
}
