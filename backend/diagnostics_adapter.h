// Serves the diagnostics service: health checks through the handler chain, metrics straight
// from the registry.
#pragma once

#include <memory>

#include "backend/diagnostics.h"
#include "backend/grpcplugin/servers.h"
#include "internal/metrics/registry.h"

namespace backend {

class DiagnosticsAdapter : public grpcplugin::DiagnosticsServer {
 public:
  DiagnosticsAdapter(const internal::metrics::Registry& gatherer,
                     std::shared_ptr<CheckHealthHandler> checkHealthHandler)
      : gatherer_(gatherer), checkHealthHandler_(std::move(checkHealthHandler)) {}

  base::Result<pluginv2::CheckHealthResponse> CheckHealth(
      const base::Context& ctx, const pluginv2::CheckHealthRequest& req) override;
  // Reads neither argument, so the reply depends only on what the registry holds at that moment.
  base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(
      const base::Context& ctx, const pluginv2::CollectMetricsRequest& req) override;

 private:
  // Held by reference, so the registry must outlive this adapter.
  const internal::metrics::Registry& gatherer_;
  // May be null, in which case CheckHealth answers OK by itself; sharing ownership keeps a given
  // handler alive as long as the adapter.
  std::shared_ptr<CheckHealthHandler> checkHealthHandler_;
};

}  // namespace backend
