// Health checks of a configured data source and the collection of the plugin's metrics.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/result.h"

namespace backend {

enum class HealthStatus : int32_t {
  kUnknown = 0,
  kOk = 1,
  kError = 2,
};

// "UNKNOWN", "OK", "ERROR", or the decimal number of any other value.
std::string HealthStatusText(HealthStatus status);

struct CheckHealthRequest : HTTPHeaderOps<CheckHealthRequest> {
  backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
};

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::kUnknown;
  std::string Message;
  std::string JSONDetails;  // raw JSON, may be empty
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;  // text exposition format
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest& req) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) = 0;
};

}  // namespace backend
