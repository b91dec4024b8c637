// Counts every handled request by endpoint, outcome and error source.
#pragma once

#include <memory>
#include <string_view>

#include "backend/handler_middleware.h"
#include "backend/request_status.h"
#include "internal/metrics/metric.h"

namespace backend {

// Passes itself to its base as a template argument, so the base can wrap calls in Intercept
// without a virtual function.
class MetricsMiddleware : public CallInterceptor<MetricsMiddleware> {
 public:
  MetricsMiddleware(std::shared_ptr<Handler> next,
                    std::shared_ptr<internal::metrics::CounterVec> requestCounter,
                    bool includePluginID)
      : CallInterceptor(std::move(next)),
        requestCounter_(std::move(requestCounter)),
        includePluginID_(includePluginID) {}

 private:
  // Intercept is private; the base needs this to reach it.
  friend CallInterceptor;

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext& pctx, Next&& next) {
    // Counting has to wait for the result: the status comes from it, and the error source may be
    // set during the call. The result itself is returned unchanged.
    auto result = next(ctx);
    Count(ctx, pctx, CallStatus(result));
    return result;
  }
  void Count(const base::Context& ctx, const PluginContext& pctx, RequestStatus status) const;

  // Shared with the factory's closure, so the counter outlives a single handler.
  std::shared_ptr<internal::metrics::CounterVec> requestCounter_;
  bool includePluginID_;
};

// Creates the request counter (<namespace>_plugin_request_total) and registers it.
std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(internal::metrics::Registry& registry,
                                                        std::string_view ns, bool includePluginID);

}  // namespace backend
