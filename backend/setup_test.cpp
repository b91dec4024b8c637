#include "backend/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "backend/log/capture_sink_for_test.h"
#include "backend/request_context.h"
#include "backend/tracing/global.h"
#include "internal/tracerprovider/profiling_tracer_provider.h"

namespace backend {
namespace {

using ::testing::ElementsAre;

tracing::GetEnvFn Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class SetupTest : public ::testing::Test {
 protected:
  ~SetupTest() override {
    tracing::SetTracerProvider(std::make_shared<tracing::NoopTracerProvider>());
    tracing::InitDefaultTracer(nullptr);
  }
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::Logger logger{log::Options{log::Level::kDebug, "", sink}};
};

TEST_F(SetupTest, ReadingTheConfiguration) {
  TracingConfig unset = getTracingConfig(Env({{"OV_INSTANCE_OTLP_SAMPLER_PARAM", "x"}}), logger);
  EXPECT_FALSE(unset.IsEnabled());
  EXPECT_EQ(unset.samplerParam, 0);
  EXPECT_TRUE(sink->Lines().empty());

  // An empty address turns tracing off, but the variables are still read.
  TracingConfig empty = getTracingConfig(
      Env({{"OV_INSTANCE_OTLP_ADDRESS", ""}, {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "abc"}}), logger);
  EXPECT_FALSE(empty.IsEnabled());
  EXPECT_EQ(empty.samplerParam, 1.0);
  auto warns = sink->Records("Could not parse sampler param to float, defaulting to 1.0");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Find("@level")->as_string(), "warn");
  EXPECT_EQ(warns[0].Find("samplerParam")->as_string(), "abc");
  EXPECT_EQ(warns[0].Find("error")->as_string(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");

  // An unset parameter warns too.
  TracingConfig no_param = getTracingConfig(Env({{"OV_INSTANCE_OTLP_ADDRESS", "c:4317"}}), logger);
  EXPECT_EQ(no_param.samplerParam, 1.0);
  EXPECT_EQ(sink->Records("Could not parse sampler param to float, defaulting to 1.0").size(), 2u);

  TracingConfig full = getTracingConfig(Env({{"OV_INSTANCE_OTLP_ADDRESS", "c:4317"},
                                             {"OV_INSTANCE_OTLP_PROPAGATION", "w3c,jaeger"},
                                             {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                                             {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"},
                                             {"OV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://s"}}),
                                        logger);
  EXPECT_EQ(full.address, "c:4317");
  EXPECT_EQ(full.propagation, "w3c,jaeger");
  EXPECT_EQ(full.samplerType, "remote");
  EXPECT_EQ(full.samplerParam, 0.25);
  EXPECT_EQ(full.samplerRemoteURL, "http://s");
  EXPECT_EQ(full.samplerRemoteServiceName, "orvane-cube-datasource");
}

TEST_F(SetupTest, DisabledInstallsTheNoopProviderAndW3CTraceContext) {
  ASSERT_FALSE(SetupTracer("orvane-cube-datasource", {}, Env({}), logger));
  EXPECT_NE(dynamic_cast<tracing::NoopTracerProvider*>(tracing::GetTracerProvider().get()),
            nullptr);
  EXPECT_THAT(tracing::GetTextMapPropagator()->Fields(), ElementsAre("traceparent", "tracestate"));
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_FALSE(tracing::DefaultTracer()->Start(base::Context(), "x").span->IsRecording());
}

TEST_F(SetupTest, FailuresAndTheirTexts) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
        {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
        {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 "
       "or 1: 0.500000"},
      {{{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
        {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"},
        {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: sometimes"},
      {{{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
        {"OV_INSTANCE_OTLP_PROPAGATION", "w3c,b3"},
        {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}},
       "new propagator format: unsupported OpenTelemetry propagator: \"b3\""},
  };
  for (const auto& c : cases) {
    base::Error err = SetupTracer("orvane-cube-datasource", {}, Env(c.env), logger);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(dynamic_cast<internal::tracerprovider::ProfilingTracerProvider*>(
                  tracing::GetTracerProvider().get()),
              nullptr);
  }
}

TEST_F(SetupTest, EnabledLogsTheConfigurationAndShutsDown) {
  ASSERT_FALSE(SetupTracer("orvane-cube-datasource", {},
                           Env({{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"},
                                {"OV_INSTANCE_OTLP_PROPAGATION", "jaeger"},
                                {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"},
                                {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}}),
                           logger));
  EXPECT_NE(dynamic_cast<internal::tracerprovider::ProfilingTracerProvider*>(
                tracing::GetTracerProvider().get()),
            nullptr);
  EXPECT_THAT(tracing::GetTextMapPropagator()->Fields(), ElementsAre("uber-trace-id"));
  EXPECT_EQ(sink->LevelOf("Tracing enabled"), "info");
  auto config = sink->Records("Tracing configuration");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].Find("@level")->as_string(), "debug");
  EXPECT_EQ(config[0].Find("propagation")->as_string(), "jaeger");
  EXPECT_EQ(config[0].Find("samplerType")->as_string(), "probabilistic");
  EXPECT_EQ(config[0].Find("samplerParam")->as_number(), 1.0);
  EXPECT_EQ(config[0].Find("samplerRemoteURL")->as_string(), "");
  EXPECT_EQ(config[0].Find("samplerRemoteServiceName")->as_string(), "");

  EXPECT_TRUE(tracing::DefaultTracer()->Start(base::Context(), "x").span->IsRecording());

  // Nothing waits for export: the shutdown is clean.
  ShutdownTracing(logger);
  EXPECT_EQ(sink->LevelOf("Closing tracing"), "debug");
  EXPECT_TRUE(sink->Records("error while shutting down tracer").empty());
}

TEST_F(SetupTest, ShutdownGivesUpOnAnUnreachableCollectorAfterFiveSeconds) {
  ASSERT_FALSE(SetupTracer(
      "orvane-cube-datasource", {},
      Env({{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}}),
      logger));
  tracing::DefaultTracer()->Start(base::Context(), "undeliverable").span->End();
  auto start = base::SteadyClock::now();
  ShutdownTracing(logger);
  EXPECT_GE(base::SteadyClock::now() - start, std::chrono::seconds(5));
  auto errors = sink->Records("error while shutting down tracer");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Find("@level")->as_string(), "error");
  EXPECT_EQ(errors[0].Find("error")->as_string(), "context deadline exceeded");
}

}  // namespace
}  // namespace backend
