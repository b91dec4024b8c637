/*
 * Exercises the samplers, the strategy parser, the propagator list and the profiling provider,
 * mostly through their descriptions and decisions. Rate limiter tests move a local clock by hand,
 * so refills are exact and nothing sleeps for them. Remote sampler tests talk to a real HTTP
 * server on the loopback interface and wait on the fetch counter before looking at the result.
 */
#include "internal/tracerprovider/tracer_provider.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "backend/tracing/memory_exporter_for_test.h"
#include "backend/tracing/propagation.h"
#include "internal/tracerprovider/profiler_labels.h"
#include "internal/tracerprovider/rate_limiter.h"
#include "internal/tracerprovider/remote_sampler.h"

namespace internal::tracerprovider {
namespace {

namespace tr = backend::tracing;

// Asks for a decision on a new root span. The trace ID is fresh on every call, so a ratio sampler
// gives a repeatable answer only at 0 or 1; the tests that call this with ratios keep to those
// two.
bool Sampled(tr::Sampler& s, std::string_view name = "op") {
  tr::SpanContext root;
  tr::TraceID id = tr::NewTraceID();
  tr::Attributes none;
  return s.ShouldSample({root, id, name, tr::SpanKind::kInternal, none}).decision ==
         tr::SamplingDecision::kRecordAndSample;
}

TEST(NewSamplerTest, TypesParametersAndErrors) {
  struct Case {
    SamplerOptions options;
    // Holding either the description or the error text lets one comparison serve both outcomes,
    // chosen by ok.
    std::string description;  // or the error text
    bool ok;
  } cases[] = {
      {{"", 1}, "AlwaysOnSampler", true},
      {{"const", 7}, "AlwaysOnSampler", true},
      {{"const", 0}, "AlwaysOffSampler", true},
      {{"const", -1}, "AlwaysOffSampler", true},
      {{"const", 0.5}, "invalid Param for const SamplerType - must be 0 or 1: 0.500000", false},
      {{"", 0.25}, "invalid Param for const SamplerType - must be 0 or 1: 0.250000", false},
      {{"probabilistic", 0.25}, "TraceIDRatioBased{0.25}", true},
      {{"rateLimiting", 0.5}, "RateLimitingSampler{0.5}", true},
      {{"rateLimiting", 100}, "RateLimitingSampler{100}", true},
      {{"b3", 1}, "invalid SamplerType type: b3", false},
  };
  for (const auto& c : cases) {
    auto sampler = NewSampler(c.options);
    // Must be an ASSERT: the next line dereferences the result or reads its error according to
    // c.ok, which is valid only when the two agree.
    ASSERT_EQ(sampler.ok(), c.ok) << c.options.type << " " << c.options.param;
    EXPECT_EQ(c.ok ? (*sampler)->Description() : sampler.error().Message(), c.description);
  }
}

TEST(NewTracerProviderTest, WrapsTheSamplerError) {
  // The exporter is created before the sampler, so the address has to be one it accepts; otherwise
  // its error would come back instead of the sampler's.
  auto provider = NewTracerProvider("127.0.0.1:4317", {"const", 0.5}, {});
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error().Message(),
            "new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000");
}

TEST(RateLimiterTest, HalfASpanPerSecondRefillsOneSpanEveryTwoSeconds) {
  tr::SystemTime now{std::chrono::seconds(1000)};
  // The clock captures now by reference, so each change to the variable is what the limiter reads
  // next. The variable is declared first and so outlives the limiter.
  RateLimiter limiter(0.5, [&] { return now; });
  EXPECT_EQ(limiter.Description(), "RateLimitingSampler{0.5}");
  EXPECT_TRUE(Sampled(limiter));
  EXPECT_FALSE(Sampled(limiter));
  // One second at 0.5 per second brings the balance from 0 to 0.5, still short of a whole span.
  // The refused call keeps that half, and the next second completes it.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(Sampled(limiter));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(Sampled(limiter));
  EXPECT_FALSE(Sampled(limiter));
  // The bucket never holds more than one span, however long it waits.
  now += std::chrono::hours(1);
  EXPECT_TRUE(Sampled(limiter));
  EXPECT_FALSE(Sampled(limiter));
  // A clock that steps back an hour does not run the bucket into debt: two seconds later it has
  // its span again.
  now -= std::chrono::hours(1);
  EXPECT_FALSE(Sampled(limiter));
  // The refused call above moved the limiter's last reading back along with the clock, so these
  // two seconds count in full: 2 * 0.5 = 1. Had the later reading been kept, elapsed time would
  // stay at zero for about an hour.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(Sampled(limiter));
}

TEST(RateLimiterTest, ABucketOfSeveralSpansAndTheParentsTraceState) {
  tr::SystemTime now{std::chrono::seconds(0)};
  RateLimiter limiter(3, [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Sampled(limiter)) << i;
  EXPECT_FALSE(Sampled(limiter));
  // 0.4 s at 3 per second adds 1.2 spans: one is taken, and the 0.2 left is not enough for
  // another.
  now += std::chrono::milliseconds(400);
  EXPECT_TRUE(Sampled(limiter));
  EXPECT_FALSE(Sampled(limiter));

  // Refills the bucket to its cap of 3, so the call below is granted. The limiter never looks at
  // the parent itself; the trace state reaches the result through the parameters it hands to
  // Decide.
  now += std::chrono::seconds(5);
  tr::SpanContext parent{tr::NewTraceID(), tr::NewSpanID(), 0, *tr::TraceState::Parse("k=v"), true};
  tr::Attributes none;
  EXPECT_EQ(limiter.ShouldSample({parent, parent.trace_id, "op", tr::SpanKind::kServer, none})
                .trace_state.String(),
            "k=v");
}

TEST(NewTextMapPropagatorTest, PiecesInOrder) {
  struct Case {
    const char* text;
    // The header names tell which propagators were chosen, and their order shows that the list's
    // order is kept.
    std::vector<std::string> fields;
  } cases[] = {
      {"", {"traceparent", "tracestate", "baggage"}},
      {",", {"traceparent", "tracestate", "baggage"}},
      {"w3c", {"traceparent", "tracestate"}},
      {"jaeger", {"uber-trace-id"}},
      {"w3c,jaeger", {"traceparent", "tracestate", "uber-trace-id"}},
      {"w3c,,jaeger", {"traceparent", "tracestate", "uber-trace-id"}},
      {"jaeger,w3c", {"uber-trace-id", "traceparent", "tracestate"}},
  };
  for (const auto& c : cases) {
    auto p = NewTextMapPropagator(c.text);
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ((*p)->Fields(), c.fields) << c.text;
  }
  auto b3 = NewTextMapPropagator("w3c,b3");
  ASSERT_FALSE(b3.ok());
  EXPECT_EQ(b3.error().Message(), "unsupported OpenTelemetry propagator: \"b3\"");

  // w3c,jaeger reads either format and writes both.
  auto both = *NewTextMapPropagator("w3c,jaeger");
  tr::MapCarrier jaeger(std::map<std::string, std::string>{
      {"uber-trace-id", "0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:1"}});
  // Only the Jaeger header is present, so the W3C propagator, first in the list, finds nothing and
  // must leave the context for the second to fill.
  base::Context ctx = both->Extract(base::Context::Background(), jaeger);
  tr::MapCarrier out;
  // No span is started in between, so both headers carry the extracted trace and span IDs. The
  // sampled flag, read as "1", is written as "01" in either format.
  both->Inject(ctx, out);
  EXPECT_EQ(out.entries().at("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(out.entries().at("uber-trace-id"),
            "0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:01");
}

TEST(StrategyTest, EachKindOfStrategy) {
  auto prob = SamplerFromStrategy(
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})");
  ASSERT_TRUE(prob.ok());
  EXPECT_EQ((*prob)->Description(), "TraceIDRatioBased{0.25}");
  // A numeric strategyType is accepted because the field is not read, and an empty
  // probabilisticSampling object still selects that kind, with its rate left at 0.
  auto legacy = SamplerFromStrategy(R"({"strategyType":0,"probabilisticSampling":{}})");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ((*legacy)->Description(), "TraceIDRatioBased{0}");
  auto rate = SamplerFromStrategy(
      R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":20}})");
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ((*rate)->Description(), "RateLimitingSampler{20}");

  // Carries probabilisticSampling next to operationSampling, to show that the latter wins: at the
  // ratio of 0.5 the twenty rounds below would almost surely fail. The lower bound of 0 creates no
  // limiter, so the operations with rate 0 are refused every time, with no first span let through.
  auto per_op = SamplerFromStrategy(R"({"strategyType":"PROBABILISTIC",
      "probabilisticSampling":{"samplingRate":0.5},
      "operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,
        "perOperationStrategies":[
          {"operation":"sdk.queryData","probabilisticSampling":{"samplingRate":1}},
          {"operation":"sdk.checkHealth","probabilisticSampling":{"samplingRate":0}}],
        "defaultUpperBoundTracesPerSecond":0}})");
  ASSERT_TRUE(per_op.ok());
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Sampled(**per_op, "sdk.queryData"));
    EXPECT_FALSE(Sampled(**per_op, "sdk.checkHealth"));
    EXPECT_FALSE(Sampled(**per_op, "other"));
  }

  // These fail at different steps: "" and "not json" do not parse, "[]" is not an object, and the
  // last two objects hold no strategy, since a null member reads as absent.
  for (const char* bad : {"", "[]", "{}", "{\"probabilisticSampling\":null}", "not json"}) {
    EXPECT_FALSE(SamplerFromStrategy(bad).ok()) << bad;
  }
  EXPECT_EQ(StrategyURL("http://h:5778/sampling", "my plugin"),
            "http://h:5778/sampling?service=my+plugin");
  // A URL that already has a query gets the service appended with '&' instead of a second '?'.
  EXPECT_EQ(StrategyURL("http://h/s?x=1", "p"), "http://h/s?x=1&service=p");
}

// A local strategy endpoint whose answer the test changes.
class StrategyStub {
 public:
  StrategyStub() {
    // One request per connection, so that stopping does not wait for an idle client.
    server_.set_keep_alive_max_count(1);
    // Runs on the server's threads while the test changes the answer or reads the recorded names,
    // hence the lock here and in the accessors.
    server_.Get("/sampling", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      services_.push_back(req.get_param_value("service"));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding happens before the thread starts, so the port the system picked is already known
    // when URL() is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StrategyStub() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Services() {
    std::lock_guard<std::mutex> lock(mu_);
    return services_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // Until Answer is called the stub acts as a failing endpoint.
  int status_ = 500;
  std::string body_;
  std::vector<std::string> services_;
};

TEST(RemoteSamplerTest, FetchesAtCreationAndKeepsTheStrategyWhenAFetchFails) {
  // Declared before the sampler, so it is destroyed after it, once the sampler's thread has been
  // joined and sends no more requests.
  StrategyStub stub;
  stub.Answer(200,
              R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})");
  RemoteSamplerOptions options;
  options.service_name = "orvane-cube-datasource";
  options.url = stub.URL();
  options.initial_fraction = 0.5;
  // Long enough that the poller fetches only once during the test; later fetches are the explicit
  // Update calls, which makes the expected list of requests exact.
  options.poll_interval = std::chrono::hours(1);
  RemoteSampler sampler(options);
  // The first fetch runs on the sampler's own thread as soon as it exists.
  while (sampler.fetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The counter rises only after the new sampler is in place, so leaving the loop means that the
  // ratio of 0.25 has replaced the initial 0.5.
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.25}}");
  EXPECT_EQ(stub.Services(), std::vector<std::string>{"orvane-cube-datasource"});

  stub.Answer(500, "backend failure");
  // An error converts to true, so EXPECT_TRUE here means that the update failed. The two failures
  // differ: first an HTTP status of 500, then a good status with JSON that names no strategy.
  EXPECT_TRUE(sampler.Update());
  stub.Answer(200, "{\"nothing\":1}");
  EXPECT_TRUE(sampler.Update());
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.25}}");

  stub.Answer(
      200, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})");
  EXPECT_FALSE(sampler.Update());
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{RateLimitingSampler{2}}");
}

TEST(RemoteSamplerTest, UsesTheInitialFractionUntilAStrategyArrives) {
  StrategyStub stub;  // answers 500
  RemoteSamplerOptions options;
  options.service_name = "p";
  options.url = stub.URL();
  // Zero makes the sampling check below certain; any ratio between 0 and 1 would depend on the
  // random trace ID.
  options.initial_fraction = 0;
  options.poll_interval = std::chrono::hours(1);
  RemoteSampler sampler(options);
  while (sampler.fetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0}}");
  EXPECT_FALSE(Sampled(sampler));

  RemoteSamplerOptions unreachable = options;
  unreachable.url = "http://127.0.0.1:1/sampling";
  RemoteSampler lost(unreachable);
  // May overlap the first fetch on the sampler's own thread. The update lock runs them one after
  // the other, and as both fail, the order does not change the outcome.
  EXPECT_TRUE(lost.Update());
  EXPECT_EQ(lost.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0}}");
}

TEST(ProfilingTracerProviderTest, LabelsTheThreadAndMarksTheLocalRoot) {
  auto exporter = std::make_shared<tr::MemoryExporter>();
  ProfilingTracerProvider provider(tr::RecordingProvider(exporter));
  auto tracer = provider.GetTracer("p", "");
  // Labels belong to the thread, so whatever an earlier test left on it is cleared first; the last
  // label check expects to come back to this empty state.
  SetCurrentThreadProfilerLabels({});

  tr::StartedSpan root = tracer->Start(base::Context::Background(), "sdk.queryData");
  std::string root_id = root.span->GetSpanContext().span_id.Hex();
  std::string trace_id = root.span->GetSpanContext().trace_id.Hex();
  ProfilerLabels root_labels{"sdk.queryData", root_id, trace_id};
  EXPECT_EQ(CurrentThreadProfilerLabels(), root_labels);

  // A child keeps the root's name and ID (both scopes are the root span) and has no trace ID.
  tr::StartedSpan child = tracer->Start(root.ctx, "cube load");
  EXPECT_EQ(CurrentThreadProfilerLabels(), (ProfilerLabels{"sdk.queryData", root_id, ""}));
  // Spans end in the reverse order of their start, because End puts back the labels that were
  // current before the span: the child's restores the root's, and the root's restores none.
  child.span->End();
  EXPECT_EQ(CurrentThreadProfilerLabels(), root_labels);
  root.span->End();
  EXPECT_TRUE(CurrentThreadProfilerLabels().empty());

  auto root_data = exporter->Find("sdk.queryData");
  auto child_data = exporter->Find("cube load");
  // Both lookups must have found a span before the attributes are read through them.
  ASSERT_TRUE(root_data && child_data);
  // Only the local root carries the profile ID, and its value is the root's own span ID, the same
  // one the thread's labels held; the child must not have the attribute.
  const auto* id = tr::FindAttribute(root_data->attributes, kProfileIDAttribute);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::get<std::string>(*id), root_id);
  EXPECT_EQ(tr::FindAttribute(child_data->attributes, kProfileIDAttribute), nullptr);
}

}  // namespace
}  // namespace internal::tracerprovider
