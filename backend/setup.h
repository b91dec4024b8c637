// Tracing set-up at start-up, from the host's environment variables: the process-wide tracer
// provider and propagator (no-op with W3C Trace Context when no collector address is given), the
// default tracer, and the shutdown that flushes the spans at the end.
#pragma once

#include <memory>
#include <string>

#include "backend/log/logger.h"
#include "backend/tracing/resource.h"
#include "backend/tracing/span.h"
#include "base/error.h"

namespace backend {

inline constexpr std::string_view kOTLPAddressEnv = "OV_INSTANCE_OTLP_ADDRESS";
inline constexpr std::string_view kOTLPPropagationEnv = "OV_INSTANCE_OTLP_PROPAGATION";
inline constexpr std::string_view kOTLPSamplerTypeEnv = "OV_INSTANCE_OTLP_SAMPLER_TYPE";
inline constexpr std::string_view kOTLPSamplerParamEnv = "OV_INSTANCE_OTLP_SAMPLER_PARAM";
inline constexpr std::string_view kOTLPSamplerRemoteURLEnv = "OV_INSTANCE_OTLP_SAMPLER_REMOTE_URL";
inline constexpr std::string_view kPluginVersionEnv = "OV_PLUGIN_VERSION";

struct TracingConfig {
  // Tracing is on exactly when this is not empty.
  std::string address;
  std::string propagation;
  std::string samplerType;
  double samplerParam = 0;
  std::string samplerRemoteURL;
  std::string samplerRemoteServiceName;

  bool IsEnabled() const { return !address.empty(); }
};

// The configuration the variables give; a sampler parameter that is not a number becomes 1.0
// with a warning.
TracingConfig getTracingConfig(const tracing::GetEnvFn& getenv, const log::Logger& logger);

// Sets "tenant_id" on a span when the request has a tenant: what the default tracer adds.
void SetTenantAttribute(const base::Context& ctx, tracing::Span& span);

// Installs the process-wide provider and propagator and the default tracer. Fails with
// "new trace provider: %w" or "new propagator format: %w".
base::Error SetupTracer(const std::string& pluginID, const tracing::Attributes& customAttributes);
base::Error SetupTracer(const std::string& pluginID, const tracing::Attributes& customAttributes,
                        const tracing::GetEnvFn& getenv, const log::Logger& logger);

// When the installed provider is one that tracing set-up makes: logs "Closing tracing" and shuts
// it down within 5 seconds, logging "error while shutting down tracer" on failure.
void ShutdownTracing(const log::Logger& logger);

}  // namespace backend
