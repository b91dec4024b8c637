/*
 * Sets up the process's tracing from environment variables and shuts it down again.
 * getTracingConfig reads the settings through a lookup function passed in; SetupTracer then
 * installs either a no-op provider or a real one with its propagator and default tracer. These
 * live in global state, which is where ShutdownTracing finds the provider, so it belongs after
 * setup and after the last spans.
 */
#include "backend/setup.h"

#include "backend/request_context.h"
#include "backend/tracing/global.h"
#include "base/format.h"
#include "base/strings.h"
#include "build/buildinfo/buildinfo.h"
#include "internal/tracerprovider/tracer_provider.h"

namespace backend {

namespace {

constexpr std::string_view kFallbackRemoteServiceName = "orvane-plugin";
constexpr base::Duration kShutdownTimeout = std::chrono::seconds(5);

// Makes an unset variable look like an empty one. The address is read without this helper because
// there the difference matters.
std::string Get(const tracing::GetEnvFn& getenv, std::string_view name) {
  return getenv(name).value_or("");
}

}  // namespace

// SetupTracer hands this to the contextual tracer. A call without a tenant gets no attribute at
// all, not an empty one.
void SetTenantAttribute(const base::Context& ctx, tracing::Span& span) {
  std::string_view tenant = TenantIDFromContext(ctx);
  if (!tenant.empty()) span.SetAttribute({"tenant_id", tenant});
}

TracingConfig getTracingConfig(const tracing::GetEnvFn& getenv, const log::Logger& logger) {
  TracingConfig cfg;
  std::optional<std::string> address = getenv(kOTLPAddressEnv);
  // Without an address the defaults are returned and none of the other variables are read, so no
  // warning about them can appear.
  if (!address) return cfg;
  cfg.address = *address;
  cfg.propagation = Get(getenv, kOTLPPropagationEnv);
  cfg.samplerType = Get(getenv, kOTLPSamplerTypeEnv);
  cfg.samplerRemoteURL = Get(getenv, kOTLPSamplerRemoteURLEnv);
  std::string param = Get(getenv, kOTLPSamplerParamEnv);
  base::Result<double> parsed = base::ParseFloat(param);
  // A bad number does not stop setup: "0.25" gives 0.25, while "abc" logs a warning and gives 1.0.
  if (parsed.ok()) {
    cfg.samplerParam = *parsed;
  } else {
    logger.Warn("Could not parse sampler param to float, defaulting to 1.0", "samplerParam", param,
                "error", parsed.error());
    cfg.samplerParam = 1.0;
  }
  if (cfg.samplerType == "remote") {
    auto info = build::buildinfo::GetInfo();
    if (!info.ok()) {
      logger.Warn("Could not get build info for remote sampler service name", "error",
                  info.error());
    }
    // The fallback covers both a failed lookup and build info without a plugin ID. ok() is tested
    // first because info has no value to read after a failure.
    cfg.samplerRemoteServiceName = info.ok() && !info->PluginID.empty()
                                       ? info->PluginID
                                       : std::string(kFallbackRemoteServiceName);
  }
  return cfg;
}

base::Error SetupTracer(const std::string& pluginID, const tracing::Attributes& customAttributes) {
  return SetupTracer(pluginID, customAttributes, tracing::ProcessEnvironment(), log::Default());
}

base::Error SetupTracer(const std::string& pluginID, const tracing::Attributes& customAttributes,
                        const tracing::GetEnvFn& getenv, const log::Logger& logger) {
  TracingConfig cfg = getTracingConfig(getenv, logger);
  if (!cfg.IsEnabled()) {
    // The result is dereferenced unchecked, so this relies on "w3c" being a format
    // NewTextMapPropagator accepts. This path returns without calling InitDefaultTracer.
    tracing::SetTextMapPropagator(*internal::tracerprovider::NewTextMapPropagator("w3c"));
    tracing::SetTracerProvider(std::make_shared<tracing::NoopTracerProvider>());
    return {};
  }

  tracing::Attributes attributes{{"service.name", pluginID}};
  std::string version;
  auto info = build::buildinfo::GetInfo();
  if (info.ok()) {
    version = info->Version;
  } else {
    logger.Debug("Failed to get build info", "error", info.error());
  }
  // Empty means either that the lookup failed or that the build info has no version. The
  // environment variable is tried next, and if that is unset too, service.version is left out.
  if (version.empty()) {
    if (auto v = getenv(kPluginVersionEnv)) {
      attributes.push_back({"service.version", *v});
    }
  } else {
    attributes.push_back({"service.version", version});
  }
  attributes.insert(attributes.end(), customAttributes.begin(), customAttributes.end());

  internal::tracerprovider::SamplerOptions sampler{
      cfg.samplerType, cfg.samplerParam, cfg.samplerRemoteURL, cfg.samplerRemoteServiceName};
  auto provider = internal::tracerprovider::NewTracerProvider(
      cfg.address, sampler, tracing::BuildResource(attributes, getenv));
  if (!provider.ok()) return base::Errorf("new trace provider: %w", provider.error());
  // Created before any global is changed, so a bad propagation format leaves the installed
  // provider and propagator in place. The new provider is known only to this function at that
  // point and has to be shut down here; its own error is dropped in favour of the propagator's.
  auto propagator = internal::tracerprovider::NewTextMapPropagator(cfg.propagation);
  if (!propagator.ok()) {
    // The provider's background work stops with it.
    base::Error ignored = (*provider)->Shutdown(base::Context::Background());
    (void)ignored;
    return base::Errorf("new propagator format: %w", propagator.error());
  }
  tracing::SetTracerProvider(*provider);
  tracing::SetTextMapPropagator(*propagator);
  tracing::InitDefaultTracer(std::make_shared<tracing::ContextualTracer>(
      (*provider)->GetTracer(pluginID, ""), SetTenantAttribute));

  logger.Info("Tracing enabled");
  logger.Debug("Tracing configuration", "propagation", cfg.propagation, "samplerType",
               cfg.samplerType, "samplerParam", cfg.samplerParam, "samplerRemoteURL",
               cfg.samplerRemoteURL, "samplerRemoteServiceName", cfg.samplerRemoteServiceName);
  return {};
}

void ShutdownTracing(const log::Logger& logger) {
  std::shared_ptr<tracing::TracerProvider> provider = tracing::GetTracerProvider();
  // Only providers of these two types are shut down; one of another type is left to whoever
  // installed it. A null provider fails both casts and returns as well.
  bool ours = dynamic_cast<internal::tracerprovider::ProfilingTracerProvider*>(provider.get()) ||
              dynamic_cast<tracing::NoopTracerProvider*>(provider.get());
  if (!ours) return;
  logger.Debug("Closing tracing");
  // Starts from the background context, so the five-second timeout is the only limit on the
  // shutdown. A failure is logged, as there is no caller to return it to.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownTimeout);
  if (base::Error err = provider->Shutdown(ctx)) {
    logger.Error("error while shutting down tracer", "error", err);
  }
}

}  // namespace backend
